#include "delivery/spool.h"

#include <filesystem>
#include <fstream>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "temp_dir.h"

namespace agent::delivery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const int64_t kT0 = 1700000000;

MetricValues Batch(int n, int from = 0) {
  MetricValues v;
  for (int i = 0; i < n; ++i) {
    auto* mv = v.Add();
    mv->set_metric("m");
    mv->set_value(from + i);
    mv->set_timestamp(kT0);
  }
  return v;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWall(common::WallTime(std::chrono::seconds(kT0)));
    clock_.set_auto_advance(true);  // pauses pass at once
    config::GlobalConfig cfg;
    cfg.resend.splittime = 60;
    cfg.resend.retentiontime = 3600;
    cfg.resend.datadir = dir_.Join("spool");
    config_.Replace(cfg);
  }
  std::string Dir() { return dir_.Join("spool"); }
  void At(int64_t t) { clock_.SetWall(common::WallTime(std::chrono::seconds(t))); }
  std::unique_ptr<Spool> NewSpool() {
    return std::make_unique<Spool>(config_, clock_, random_, stats_,
                                   [this](MetricValues* v, bool gray, int retry, std::stop_token) {
                                     return Send(v, gray, retry);
                                   });
  }
  absl::Status Send(MetricValues* v, bool gray, int retry) {
    sent_.push_back({static_cast<int>(v->size()), gray});
    for (const auto& mv : *v) values_.push_back(mv.value());
    if (on_send_) return on_send_();
    return absl::OkStatus();
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  common::RealRandom random_;
  config::ConfigStore config_;
  TransferStats stats_;
  std::vector<std::pair<int, bool>> sent_;  // chunk size, gray
  std::vector<double> values_;
  std::function<absl::Status()> on_send_;
};

TEST_F(SpoolTest, FilesAreNamedByTheirSecondAndTakeBatchesForTheSplitTime) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2));
  At(kT0 + 30);
  spool->startToStore(Dir(), Batch(3));
  At(kT0 + 61);
  spool->startToStore(Dir(), Batch(1));
  EXPECT_EQ(Files(Dir()),
            (std::vector<std::string>{std::to_string(kT0), std::to_string(kT0 + 61)}));
  std::string first = testing::ReadFile(Dir() + "/" + std::to_string(kT0));
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5);
  EXPECT_THAT(first, ::testing::StartsWith(R"({"Metric":"m","Timestamp":1700000000})"
                                           "\n"));

  // After a restart the newest file is reused while it is young enough.
  At(kT0 + 70);
  auto restarted = NewSpool();
  restarted->startToStore(Dir(), Batch(1));
  EXPECT_EQ(Files(Dir()).size(), 2u);

  // Ages: older than the split time is eligible, older than the retention is deleted unread, and
  // a file being written is never eligible.
  config_.Update([](config::GlobalConfig& c) { c.resend.retentiontime = 100; });
  restarted->ModifyFileState(std::to_string(kT0 + 61), Lock);
  EXPECT_TRUE(restarted->getFileNameArr(kT0 + 125, Dir()).empty());
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{std::to_string(kT0 + 61)});
  restarted->ModifyFileState(std::to_string(kT0 + 61), UnLock);
  EXPECT_EQ(restarted->getFileNameArr(kT0 + 125, Dir()), std::vector<int64_t>{kT0 + 61});
  EXPECT_TRUE(restarted->getFileNameArr(kT0 + 100, Dir()).empty());  // 39 s old: too young
}

TEST_F(SpoolTest, NoSpoolFileIsEverNamedZero) {
  fs::create_directories(Dir());
  std::ofstream(Dir() + "/notes.txt") << "x";  // no numeric name: no file can be chosen
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(1));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{std::to_string(kT0), "notes.txt"}));
}

TEST_F(SpoolTest, RefillSendsChunksOfAThousandThenDeletesTheFile) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2500));
  std::ofstream(Dir() + "/" + std::to_string(kT0), std::ios::app)
      << "not json\n{\"Value\":\"x\"}\n";
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(sent_, (std::vector<std::pair<int, bool>>{{1000, false}, {1000, false}, {500, false}}));
  EXPECT_EQ(spool->UnmarshalFailedNum(), 2);
  EXPECT_TRUE(Files(Dir()).empty());
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(values_[static_cast<size_t>(i)], i);
}

TEST_F(SpoolTest, NewestFirstAndThePassStopsAtTheFirstFileThatFails) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(1, 100));
  At(kT0 + 61);
  spool->startToStore(Dir(), Batch(1, 200));
  At(kT0 + 200);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(values_, (std::vector<double>{200, 100}));  // newest first

  // Now every send fails: the pass retries until a newer file becomes eligible, then stops
  // without touching the older one.
  At(kT0 + 250);                              // the pass above moved the clock on by its pauses
  spool->startToStore(Dir(), Batch(1, 300));  // a file at kT0 + 250
  At(kT0 + 280);
  spool->startToStore(Dir(), Batch(1, 400));  // the same file
  At(kT0 + 400);
  values_.clear();
  int failures = 0;
  on_send_ = [&] {
    if (++failures == 10) {
      std::ofstream(Dir() + "/" + std::to_string(kT0 + 251)) << R"({"Value":500})"
                                                                "\n";
    }
    return absl::UnavailableError("down");
  };
  ASSERT_EQ(Files(Dir()), std::vector<std::string>{std::to_string(kT0 + 250)});
  EXPECT_FALSE(spool->FillPass(Dir(), {}));
  for (double v : values_) EXPECT_TRUE(v == 300 || v == 400) << v;
  EXPECT_EQ(Files(Dir()).size(), 2u);
  EXPECT_GE(stats_.TransferRetryNum, 2);
}

TEST_F(SpoolTest, APathContainingGrayGoesToTheGrayServers) {
  config_.Update([&](config::GlobalConfig& c) { c.resend.datadir = dir_.Join("grayfiles"); });
  auto spool = NewSpool();
  spool->startToStore(dir_.Join("grayfiles"), Batch(3));
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(dir_.Join("grayfiles"), {}));
  EXPECT_EQ(sent_, (std::vector<std::pair<int, bool>>{{3, true}}));
}

TEST_F(SpoolTest, ATornLastLineDoesNotSwallowTheNextSample) {
  fs::create_directories(Dir());
  std::string path = Dir() + "/" + std::to_string(kT0);
  std::ofstream(path) << R"({"Metric":"m","Value":1})"
                         "\n"
                         R"({"Metric":"m","Va)";  // crash mid-line
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2, 10));
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(values_, (std::vector<double>{1, 10, 11}));
  EXPECT_EQ(spool->UnmarshalFailedNum(), 1);
}

TEST_F(SpoolTest, AnUnreadableFileIsPassedOverAndLeftForRetention) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(1, 7));
  fs::create_directories(Dir() + "/" + std::to_string(kT0 + 5));  // newer, and not readable
  At(kT0 + 100);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(values_, std::vector<double>{7});
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{std::to_string(kT0 + 5)});
}

TEST(SpoolDirTest, EmptySettingsNeverMeanTheFileSystemRoot) {
  config::ResenderConfig none;
  EXPECT_EQ(SpoolDir(none), "spool");
  EXPECT_EQ(GraySpoolDir(none), "spool_gray");  // and it still goes to the gray servers
  none.datadir = "/var/spool/agent";
  EXPECT_EQ(SpoolDir(none), "/var/spool/agent");
}

}  // namespace
}  // namespace agent::delivery
