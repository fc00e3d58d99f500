// The follower on real files in a temporary directory, driven by Poll so that no test waits.
#include "klog/file_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::klog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

struct Seen {
  std::vector<std::pair<int64_t, std::string>> lines;
  size_t Poll(FileFollower& f) {
    return f.Poll([&](const FollowedLine& l) { lines.emplace_back(l.number, l.text); });
  }
  std::vector<std::pair<int64_t, std::string>> Take() { return std::exchange(lines, {}); }
};

using L = std::pair<int64_t, std::string>;

TEST(FileFollowerTest, DeliversNumberedLinesFollowsAppendsAndWaitsForTheLineFeed) {
  TempDir dir;
  const std::string path = dir.Write("messages", "one\ntwo\n");
  FileFollower f(path);
  Seen seen;
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{1, "one"}, L{2, "two"}));
  // A line written in two pieces is one line, delivered once its feed arrives.
  Append(path, "thr");
  EXPECT_EQ(seen.Poll(f), 0u);
  Append(path, "ee\n\nfour\n");
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{3, "three"}, L{4, ""}, L{5, "four"}));
  EXPECT_EQ(seen.Poll(f), 0u);
}

TEST(FileFollowerTest, ReopensAndNumbersFromOneAfterRenameDeleteAndTruncation) {
  TempDir dir;
  const std::string path = dir.Write("messages", "a\nb\n");
  FileFollower f(path);
  Seen seen;
  seen.Poll(f);
  seen.Take();

  // Rotation by rename: what reached the old file before it went is read first.
  Append(path, "c\n");
  ASSERT_EQ(std::rename(path.c_str(), dir.Join("messages.1").c_str()), 0);
  dir.Write("messages", "new1\nnew2\n");
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{3, "c"}, L{1, "new1"}, L{2, "new2"}));

  // Deletion: nothing to read until the file is created anew.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  seen.Poll(f);
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(seen.Poll(f), 0u);
  dir.Write("messages", "again\n");
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{1, "again"}));

  // Truncation in place.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  seen.Poll(f);
  Append(path, "x\n");
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{1, "x"}));
  EXPECT_EQ(f.reopens(), 3);
}

TEST(FileFollowerTest, WaitsForAMissingFileAndDirectory) {
  TempDir dir;
  const std::string path = dir.Join("var/log/messages");
  FileFollower f(path);
  Seen seen;
  EXPECT_EQ(seen.Poll(f), 0u);
  ASSERT_EQ(::mkdir(dir.Join("var").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("var/log").c_str(), 0755), 0);
  dir.Write("var/log/messages", "first\n");
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{1, "first"}));
}

// A FIFO at the path would block a plain open for ever (and shutdown with it): it is refused at
// once, one error line per try, and waited on like a missing file, so a stop ends Run at once.
TEST(FileFollowerTest, RefusesAFifoWithoutBlockingAndFollowsTheFileThatReplacesIt) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  testing::LogCapture logs;
  FileFollower f(path);
  Seen seen;
  EXPECT_EQ(seen.Poll(f), 0u);
  EXPECT_EQ(seen.Poll(f), 0u);
  EXPECT_FALSE(f.is_open());
  const std::string text = logs.Text();
  size_t refusals = 0;
  for (size_t at = text.find("is not a regular file"); at != std::string::npos;
       at = text.find("is not a regular file", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << text;

  std::stop_source stop;
  std::thread t([&] { f.Run([](const FollowedLine&) {}, stop.get_token()); });
  stop.request_stop();
  t.join();

  ASSERT_EQ(::unlink(path.c_str()), 0);
  dir.Write("messages", "one\n");
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{1, "one"}));
}

// A stop request ends a read between two chunks: a large log at its first open does not hold
// shutdown until it is read through.
TEST(FileFollowerTest, AStopRequestEndsTheRead) {
  TempDir dir;
  const std::string path = dir.Write("messages", "one\ntwo\n");
  FileFollower f(path);
  std::stop_source stopped;
  stopped.request_stop();
  Seen seen;
  EXPECT_EQ(f.Poll([&](const FollowedLine& l) { seen.lines.emplace_back(l.number, l.text); },
                   stopped.get_token()),
            0u);
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{1, "one"}, L{2, "two"}));
}

TEST(FileFollowerTest, CutsAnOverlongLineAndCountsIt) {
  TempDir dir;
  const std::string path =
      dir.Write("messages", std::string(25, 'x') + "\nshort\n" + std::string(10, 'y'));
  FileFollower f(path, 8);
  Seen seen;
  seen.Poll(f);
  Append(path, std::string(10, 'y') + "\n");
  seen.Poll(f);
  EXPECT_THAT(seen.Take(), ElementsAre(L{1, "xxxxxxxx"}, L{2, "short"}, L{3, "yyyyyyyy"}));
  EXPECT_EQ(f.cut_lines(), 2);
}

TEST(FileFollowerTest, RunWakesOnAppendsAndEndsOnStop) {
  TempDir dir;
  const std::string path = dir.Write("messages", "");
  FileFollower f(path);
  EXPECT_TRUE(f.uses_inotify());
  std::mutex mu;
  std::vector<std::string> got;
  std::stop_source stop;
  std::thread t([&] {
    f.Run(
        [&](const FollowedLine& l) {
          std::lock_guard lock(mu);
          got.push_back(l.text);
        },
        stop.get_token());
  });
  Append(path, "hello\n");
  EXPECT_TRUE(agent::testing::PollUntil([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  })) << "waiting for the appended line";
  stop.request_stop();
  t.join();
  EXPECT_THAT(got, ElementsAre("hello"));
}

}  // namespace
}  // namespace agent::klog
