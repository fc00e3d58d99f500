/*
 * Tests the rotating logger: file names and index parsing, level words, the line layout, switching
 * files by size and by day, reopening a removed file, picking the index on restart, and
 * re-initialising the process-wide logger while threads log. A FakeClock fixes the wall time, so
 * file names and stamps can be predicted. Most tests use their own temporary directory and read
 * the files back after Close.
 */
#include "log/logger.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "temp_dir.h"

namespace agent::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// 2024-03-02 15:04:05 UTC (tests run with TZ=UTC).
const common::WallTime kMarch2 = common::WallTime(std::chrono::seconds(1709391845));

// Breaks a wall time into local fields, the form LogName and TodayLogPrefix take; with TZ=UTC,
// kMarch2 gives 2024, month 3, day 2.
std::tm Day(common::WallTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// A name is dir/prefix, then YYYYMMDD, then the unpadded index, then the suffix: index 12 on March
// 2 gives "agent2024030212.log".
TEST(LogNameTest, NamesCarryPrefixDateIndexAndSuffix) {
  EXPECT_EQ(LogName("/data/agent/log", "agent", ".log", 0, Day(kMarch2)),
            "/data/agent/log/agent202403020.log");
  EXPECT_EQ(LogName("/d", "agent", ".log", 12, Day(kMarch2)), "/d/agent2024030212.log");
  EXPECT_EQ(TodayLogPrefix("/d", "agent", Day(kMarch2)), "/d/agent20240302");
}

TEST(ParseIdxTest, Table) {
  struct Case {
    const char* name;
    const char* dir;
    int64_t want;  // -1: an error
  } cases[] = {
      {"/d/agent202403020.log", "/d", 0},
      {"/d/agent2024030212.log", "/d", 12},
      {"agent202403027.log", "", 7},
      {"/d/agent20240302.log", "/d", -1},            // no index
      {"/d/agent20240302x.log", "/d", -1},           // not decimal
      {"/other/agent202403021.log", "/d", -1},       // outside the directory
      {"/d/agent202403029999999999.log", "/d", -1},  // beyond 32 bits
  };
  // A want below zero means ParseIdx must fail; any other want must be parsed exactly.
  for (const auto& c : cases) {
    auto got = ParseIdx(c.name, c.dir, "agent", ".log");
    if (c.want < 0) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(LevelTest, WordsMapToLevels) {
  struct Case {
    const char* word;
    int level;
  } cases[] = {{"DEBUG", 1}, {"debug", 1}, {"INFO", 2}, {"info", 2}, {"WARN", 3},  {"warn", 3},
               {"ERROR", 4}, {"error", 4}, {"Info", 2}, {"Warn", 2}, {"FATAL", 2}, {"", 2}};
  // Only all-upper or all-lower words are matched, so "Warn", "FATAL" and the empty word all fall
  // back to 2, the info level.
  for (const auto& c : cases) EXPECT_EQ(LevelFromWord(c.word), c.level) << c.word;
}

class RotateTest : public ::testing::Test {
 protected:
  // size_mb is the per-file limit in MiB; the fixture's fake clock drives names and stamps.
  std::shared_ptr<Logger> Open(int64_t size_mb = 50) {
    auto lg = Logger::NewRotate(dir_.path(), "agent", ".log", size_mb, &clock_);
    EXPECT_TRUE(lg.ok()) << lg.status();
    return *lg;
  }
  std::string Name(int64_t idx, common::WallTime t) {
    return LogName(dir_.path(), "agent", ".log", idx, Day(t));
  }
  testing::TempDir dir_;
  testing::FakeClock clock_{kMarch2};
};

TEST_F(RotateTest, LineLayout) {
  auto lg = Open();
  clock_.SetWall(kMarch2 + 4us);
  lg->Output(kLevelInfo, "[main] logger init succeed");
  lg->Output(kLevelWarn, "ends with newline\n");
  lg->Output(kLevelError, "");
  clock_.SetWall(kMarch2 + 123456us);
  lg->Output(kLevelDebug, common::Sprintln("a", 1));
  lg->Close();
  // Fractions print as unpadded microseconds, so 4us is ".4" and 123456us is ".123456". A message
  // ending in a line feed gets no second one, and an empty message gets none, so the next stamp
  // follows "[ERROR]" directly.
  EXPECT_EQ(testing::ReadFile(Name(0, kMarch2)),
            "[2024-03-02 15:04:05.4] [INFO][main] logger init succeed\n"
            "[2024-03-02 15:04:05.4] [WARN]ends with newline\n"
            "[2024-03-02 15:04:05.4] [ERROR]"
            "[2024-03-02 15:04:05.123456] [DEBUG]a 1\n");
  EXPECT_EQ(lg->Prefix(), "agent");
  // Only one line was written at info level.
  EXPECT_EQ(lg->LevelStat(kLevelInfo), 1);
}

TEST_F(RotateTest, LevelsFilterLines) {
  struct Case {
    const char* word;
    // "Warn" is read as info (see LevelFromWord), so that case drops only debug.
    std::vector<bool> written;  // debug, info, warn, error
  } cases[] = {{"DEBUG", {true, true, true, true}},
               {"info", {false, true, true, true}},
               {"warn", {false, false, true, true}},
               {"Warn", {false, true, true, true}},
               {"ERROR", {false, false, false, true}}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto lg = *Logger::NewRotate(dir.path(), "agent", ".log", 50, &clock_);
    lg->SetOutputLevelString(c.word);
    const char* words[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"};
    for (int level = kLevelDebug; level <= kLevelError; ++level) lg->Output(level, "x");
    lg->Close();
    std::string text = testing::ReadFile(LogName(dir.path(), "agent", ".log", 0, Day(kMarch2)));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(text.find(words[i]) != std::string::npos, c.written[i])
          << c.word << " " << words[i];
    }
  }
}

TEST_F(RotateTest, SwitchesToNextIndexAtTheSizeLimitCheckedEveryHundredLines) {
  auto lg = Open(1);
  const std::string big(11 * 1024, 'x');  // 99 lines pass 1 MiB
  for (int i = 1; i <= 150; ++i) lg->Output(kLevelInfo, std::to_string(i) + " " + big);
  lg->Close();
  std::string first = testing::ReadFile(Name(0, kMarch2));
  std::string second = testing::ReadFile(Name(1, kMarch2));
  EXPECT_THAT(first, HasSubstr("] [INFO]99 x"));
  EXPECT_THAT(first, Not(HasSubstr("] [INFO]100 x")));
  EXPECT_THAT(second, HasSubstr("] [INFO]100 x"));
  EXPECT_THAT(second, HasSubstr("] [INFO]150 x"));
}

TEST_F(RotateTest, ReopensTheFileByNameWhenItWasRemoved) {
  auto lg = Open();
  lg->Output(kLevelInfo, "before");
  // The flush puts "before" on disk in the file that is then removed.
  lg->Flush();
  // After the removal, the logger must create a new file at the same name; "before" went with the
  // removed one.
  ASSERT_EQ(std::remove(Name(0, kMarch2).c_str()), 0);
  lg->Output(kLevelInfo, "after");
  lg->Close();
  std::string text = testing::ReadFile(Name(0, kMarch2));
  EXPECT_THAT(text, HasSubstr("after"));
  EXPECT_THAT(text, Not(HasSubstr("before")));
}

TEST_F(RotateTest, DayChangeKeepsTheIndex) {
  dir_.Write("agent202403025.log", "old\n");
  // kMarch2 plus 8h54m is 23:58:05; an existing index 5 file for that day is resumed.
  clock_.SetWall(kMarch2 + std::chrono::hours(8) + 54min);  // 23:58:05
  auto lg = Open();
  lg->Output(kLevelInfo, "late");
  lg->Flush();
  // Plus 9h is 00:04:05 on March 3: the new day's file keeps index 5 instead of starting again at
  // 0.
  clock_.SetWall(kMarch2 + std::chrono::hours(9));  // 00:04:05 the next day
  lg->Output(kLevelInfo, "early");
  lg->Close();
  EXPECT_THAT(testing::ReadFile(dir_.Join("agent202403025.log")), HasSubstr("late"));
  EXPECT_THAT(testing::ReadFile(dir_.Join("agent202403035.log")), HasSubstr("early"));
}

void SetMtime(const std::string& path, time_t t) {
  // Sets both access and modification time to t, the order that the restart cases rely on.
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// On restart, the day's file with the newest mtime is reused while its size is at most the limit;
// a file one byte over moves to the next index. Files without an index or from another day do not
// count.
TEST_F(RotateTest, RestartResumesTheDaysNewestFileOrTheNextIndexWhenItIsFull) {
  const int64_t limit = 1 << 20;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;  // name, size; later = newer mtime
    int64_t want_idx;
  } cases[] = {
      {"none", {}, 0},
      {"newer of two", {{"agent202403021.log", 10}, {"agent202403020.log", 10}}, 0},
      {"exactly at the limit", {{"agent202403023.log", limit}}, 3},
      {"one byte over", {{"agent202403023.log", limit + 1}}, 4},
      {"no index in the name", {{"agent20240302.log", 10}}, 0},
      {"other day ignored", {{"agent202403019.log", 10}}, 0},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // Files in a case get mtimes t, t+1 and so on, so a later entry in the list is newer.
    time_t t = 1709000000;
    for (const auto& [name, size] : c.files) {
      std::string p = dir.Write(name, "");
      // The size is set without writing any content.
      std::filesystem::resize_file(p, static_cast<uintmax_t>(size));
      SetMtime(p, t++);
    }
    auto lg = Logger::NewRotate(dir.path(), "agent", ".log", 1, &clock_);
    ASSERT_TRUE(lg.ok()) << c.name;
    EXPECT_EQ((*lg)->rotate_logger()->idx(), c.want_idx) << c.name;
    (*lg)->Close();
  }
}

TEST_F(RotateTest, UncreatableDirectoryIsAnError) {
  std::string file = dir_.Write("plain", "x");
  // The directory cannot be created under a regular file, so NewRotate must return an error.
  auto lg = Logger::NewRotate(file + "/sub", "agent", ".log", 1, &clock_);
  EXPECT_FALSE(lg.ok());
}

// Re-initialising while producers log neither blocks them for good nor loses a line.
TEST(GloggerTest, ReinitialisationLosesNoLine) {
  testing::TempDir dir;
  testing::FakeClock clock(kMarch2);
  InitLogger(dir.path(), "agent", ".log", 50, "INFO", &clock);
  constexpr int kPerThread = 3000;
  // Producers wait here until both exist, so their logging overlaps the twenty re-initialisations.
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) INFOF("p%d-%d", t, i);
    });
  }
  go = true;
  // Each call uses the same directory, prefix and fake date, so every line must end up in the one
  // index 0 file.
  for (int i = 0; i < 20; ++i) InitLogger(dir.path(), "agent", ".log", 50, "INFO", &clock);
  for (auto& p : producers) p.join();
  Glogger()->Close();
  std::string text = testing::ReadFile(LogName(dir.path(), "agent", ".log", 0, Day(kMarch2)));
  // One line feed per logged line shows that no line was lost or doubled.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kPerThread);
  // Each producer's lines stay in order across the re-initialisations.
  for (int t = 0; t < 2; ++t) {
    size_t pos = 0;
    for (int i = 0; i < kPerThread; ++i) {
      // The "]" and the line feed bracket the number, so "p0-1" cannot match "p0-10".
      std::string needle = "]p" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      size_t at = text.find(needle, pos);
      ASSERT_NE(at, std::string::npos) << needle;
      // Each search starts at the previous hit, so lines found out of order fail the assertion.
      pos = at;
    }
  }
  // Hand the process-wide logger back to the test runner's directory.
  InitLogger(std::filesystem::temp_directory_path().string() + "/agent_test_log_" +
                 std::to_string(::getpid()),
             "agent", ".log", 50, "DEBUG");
}

}  // namespace
}  // namespace agent::log
