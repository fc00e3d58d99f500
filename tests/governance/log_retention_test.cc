/*
 * Exercises log pruning: LogFileOrder turns a file name into a date and an index, and
 * LogRetention::cleanLog deletes prefixed files from a temporary directory by count, by age and
 * around the file being written. Configure must run before each pass, since cleanLog reads its
 * limits from the ConfigStore when it runs. The periodic CleanLog runs on its own thread, paced by
 * the fake clock.
 */
#include "governance/log_retention.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fake_clock.h"
#include "log_capture.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::governance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The eight characters after the prefix are the date and the digits right after them the index, 0
// when none follow; fewer than eight date characters give no order. "agent2026121514.log" yields
// {"20261215", 14}; "agent2026.log" yields nothing.
TEST(LogFileOrderTest, Table) {
  struct Case {
    std::string name, prefix;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  using P = std::pair<std::string, int64_t>;
  for (const Case& c :
       {Case{"agent202612150.log", "agent", P{"20261215", 0}},
        Case{"agent2026121514.log", "agent", P{"20261215", 14}},
        Case{"agent20261215123.log.1", "agent", P{"20261215", 123}},
        Case{"agent20261215x.log", "agent", P{"20261215", 0}},
        Case{"agent20261215.log", "agent", P{"20261215", 0}},
        Case{"trellis_202612167.log", "trellis_", P{"20261216", 7}},
        Case{"agent2026.log", "agent", std::nullopt}, Case{"agent", "agent", std::nullopt}}) {
    EXPECT_EQ(LogFileOrder(c.name, c.prefix), c.want) << c.name;
  }
}

class LogRetentionTest : public ::testing::Test {
 protected:
  LogRetentionTest() {
    // The test's own files are fresh: let the fake clock read real time.
    clock_.SetWall(std::chrono::system_clock::now());
  }
  // Replaces the whole config, so anything set earlier by Update is lost; retention is in seconds,
  // a day by default.
  void Configure(int64_t size, int64_t total, int64_t retention = 86400,
                 std::string prefix = "agent") {
    config::GlobalConfig cfg;
    cfg.log.logdir = dir_.path();
    cfg.log.logprefix = prefix;
    cfg.log.logsize = size;
    cfg.log.logtotalsize = total;
    cfg.log.logretention = retention;
    config_.Replace(cfg);
  }
  void Files(int from, int to) {
    for (int i = from; i <= to; ++i) dir_.Write("agent20261215" + std::to_string(i) + ".log", "x");
  }
  std::set<std::string> Left() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }
  // Keeps only prefix "agent" files dated 20261215, so files of another date or prefix are checked
  // through Left instead.
  std::set<int> IndicesLeft() {
    std::set<int> out;
    for (const auto& n : Left()) {
      if (auto o = LogFileOrder(n, "agent"); o && o->first == "20261215")
        out.insert(static_cast<int>(o->second));
    }
    return out;
  }

  TempDir dir_;
  config::ConfigStore config_;
  testing::FakeClock clock_;
  LogRetention retention_{config_, clock_};
};

// The number of files kept is total/size plus one: 500/50 is 10, so 11 of 15 stay (indices 4 to
// 14), and a total of 0 keeps only the newest.
TEST_F(LogRetentionTest, FileCountLimitByIndex) {
  struct Case {
    int files;  // indices 0 .. files-1
    int64_t size, total;
    std::set<int> left;
  };
  const Case cases[] = {
      {15, 50, 500, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {10, 50, 500, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},         // exactly at the limit
      {5, 50, 0, {4}},                                       // only the newest index stays
      {15, 0, 500, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},  // size 0 counts as 50
  };
  for (const Case& c : cases) {
    // The cases share one directory, so it is emptied before each.
    for (auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    Files(0, c.files - 1);
    dir_.Write("fatal.log", "trail");
    dir_.Write("other202612150.log", "x");
    dir_.Write("agent.log", "x");  // too short to carry an index: stays
    Configure(c.size, c.total);
    retention_.cleanLog();
    EXPECT_EQ(IndicesLeft(), c.left) << c.files << " files, " << c.total << "/" << c.size;
    auto left = Left();
    EXPECT_TRUE(left.count("fatal.log") && left.count("other202612150.log") &&
                left.count("agent.log"));
  }
}

TEST_F(LogRetentionTest, NewestByDateThenIndexAndNeverTheFileBeingWritten) {
  // A restart on a later day writes index 0 of that day: it is the newest file, not the oldest.
  Files(0, 14);
  // Index 0 of the 16th sorts after every index of the 15th, so it is one of the 11 kept and index
  // 4 goes with 0 to 3.
  dir_.Write("agent202612160.log", "x");
  Configure(50, 500);  // 10 + 1 files stay
  retention_.cleanLog();
  EXPECT_EQ(IndicesLeft(), (std::set<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_TRUE(Left().count("agent202612160.log"));

  // The file being written stays even when the limit leaves room for nothing, and even when its
  // name would sort first (a clock set back).
  for (auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
  Files(0, 4);
  const std::string writing = dir_.Write("agent202601010.log", "x");
  // The third argument returns the path being written; Configure after construction still applies
  // because limits are read at cleanLog time. With room for one file, that place goes to the
  // written file, and all five dated files go.
  LogRetention with_logger(config_, clock_, [&] { return writing; });
  Configure(50, 0);
  with_logger.cleanLog();
  EXPECT_EQ(Left(), (std::set<std::string>{"agent202601010.log"}));
}

TEST_F(LogRetentionTest, AgeRetentionIsAtLeastAnHour) {
  testing::LogCapture logs;
  Configure(50, 500, 60);
  Files(0, 2);
  // Ages come from modification times; the fake clock reads real time here, so these offsets are
  // the ages cleanLog sees: 2h is past the one-hour floor, 30min is not.
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir_.Join("agent202612150.log"), now - 2h);
  fs::last_write_time(dir_.Join("agent202612151.log"), now - 30min);
  dir_.Write("fatal.log", "trail");
  fs::last_write_time(dir_.Join("fatal.log"), now - 48h);
  retention_.cleanLog();
  EXPECT_EQ(IndicesLeft(), (std::set<int>{1, 2}));
  EXPECT_TRUE(Left().count("fatal.log"));
  EXPECT_EQ(config_.Get()->log.logretention, 60);  // held to the hour, the record left alone
  EXPECT_TRUE(
      logs.Contains("[cron][CleanLog] remove log " + dir_.Join("agent202612150.log") + " success"));
}

TEST_F(LogRetentionTest, EmptyPrefixOrMissingDirectory) {
  testing::LogCapture logs;
  Files(0, 14);
  // A total of 0 would keep one file, yet with an empty prefix all 15 stay.
  Configure(50, 0, 60, "");
  retention_.cleanLog();
  EXPECT_EQ(IndicesLeft().size(), 15u);
  EXPECT_EQ(config_.Get()->log.logretention, 60);  // an empty prefix does nothing at all
  // Update changes only these two fields and keeps the earlier limits.
  config_.Update([&](config::GlobalConfig& c) {
    c.log.logprefix = "agent";
    c.log.logdir = dir_.Join("missing");
  });
  retention_.cleanLog();
  EXPECT_TRUE(logs.Contains("[cron][CleanLog] read log dir failed:"));
}

TEST_F(LogRetentionTest, TaskRunsAtOnceThenEveryTenMinutes) {
  Configure(50, 0);
  Files(0, 1);
  std::stop_source stop;
  std::thread task([&] { retention_.CleanLog(stop.get_token()); });
  // Returns once the task sleeps, so the first pass has ended: with a total of 0 only index 1 is
  // left.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(IndicesLeft(), (std::set<int>{1}));
  Files(2, 3);
  clock_.Advance(599s);
  EXPECT_EQ(IndicesLeft().size(), 3u);
  clock_.Advance(1s);
  // The wake-up pass runs on the task thread, hence polling; it leaves only the newest, index 3.
  ASSERT_TRUE(testing::PollUntil([&] { return IndicesLeft() == std::set<int>{3}; }, 5s));
  stop.request_stop();
  task.join();
  EXPECT_EQ(clock_.sleeps().front(), std::chrono::seconds(600));
}

}  // namespace
}  // namespace agent::governance
