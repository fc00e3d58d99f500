// The kernel-line parser, the record file and offset rules, the keyword matcher and the collector.
#include "klog/kernel_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "proto/kestrel3.pb.h"
#include "temp_dir.h"

namespace agent::klog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

int64_t Local(int year, int mon, int day, int h, int m, int s) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

TEST(AnalysisKlogStringTest, PicksKernelLinesAndTheirMessage) {
  struct Case {
    std::string line;
    std::optional<std::string> message;
    int64_t stamp = 0;
  };
  const Case cases[] = {
      // One-digit day (two blanks), bracketed kernel time dropped.
      {"Jan  2 03:04:05 host kernel: [12345.678901] Out of memory: Killed process 42",
       "Out of memory: Killed process 42", Local(2024, 1, 2, 3, 4, 5)},
      // Two-digit day, no kernel time: the message starts with its first word.
      {"Dec 12 23:59:59 host kernel: EXT4-fs error (device sda1)", "EXT4-fs error (device sda1)",
       Local(2024, 12, 12, 23, 59, 59)},
      // A one-digit hour still reads; a bracket that is not a seconds value stays in the message.
      {"Mar 10 7:00:00 host kernel: [abc] x", "[abc] x", Local(2024, 3, 10, 7, 0, 0)},
      // Leap day in the given year.
      {"Feb 29 00:00:00 host kernel: [1.0] y", "y", Local(2024, 2, 29, 0, 0, 0)},
      // Another program's tag.
      {"Jan 12 03:04:05 host sshd[99]: Out of memory", std::nullopt},
      {"Jan 12 03:04:05 host kernelx: Out of memory", std::nullopt},
      // Unreadable time stamps.
      {"Foo 12 03:04:05 host kernel: [1.0] x", std::nullopt},
      {"Jan 32 03:04:05 host kernel: [1.0] x", std::nullopt},
      {"Jan 12 03:4:05 host kernel: [1.0] x", std::nullopt},
      {"Jan 12 24:00:00 host kernel: [1.0] x", std::nullopt},
      {"2024-01-12T03:04:05+00:00 host kernel: [1.0] x y z", std::nullopt},
      // Too few fields, and no field at the kernel-time position.
      {"Jan 12 03:04:05 host kernel:", std::nullopt},
      {"Jan  2 03:04:05 host kernel:", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<klogInfo> got = analysisKlogString(c.line, 2024);
    ASSERT_EQ(got.has_value(), c.message.has_value());
    if (!got) continue;
    EXPECT_EQ(got->message, *c.message);
    EXPECT_EQ(got->facility, "kernel");
    EXPECT_EQ(got->timeStamp, c.stamp);
  }
  EXPECT_FALSE(formatTime("Feb", "29", "00:00:00", 2023).ok());
}

kestrel3::KernelLogConfResponse Rules(std::vector<std::pair<std::string, std::string>> name_short) {
  kestrel3::KernelLogConfResponse r;
  for (auto& [name, short_name] : name_short) {
    auto* k = r.add_klogconfs();
    k->set_name(name);
    k->set_shortname(short_name);
  }
  return r;
}

// A watcher over `messages` in a temporary directory, its record file beside it.
struct Fixture {
  TempDir dir;
  config::KlogConfCache rules;
  std::atomic<bool> inited{true};
  agent::testing::FakeClock clock{std::chrono::system_clock::now()};
  metrics::GaugeVec warn{{.Name = "kernel_log"}, {"type"}};
  std::string log = dir.Join("messages");
  KernelLogWatcher watcher{rules, inited, clock, warn, log, 3};

  // `cap`: the hits kept per rule between two collections.
  explicit Fixture(int64_t cap = 3) : watcher{rules, inited, clock, warn, log, cap} {
    rules.UpdateKlogConfCache(Rules({{"Out of memory", "oom"}, {"I/O error", "io"}}));
    watcher.SetLogDir(dir.path());
  }
  std::string Record() const { return testing::ReadFile(dir.Join("kernel.record")); }
  // Follows the log once from its start, as the watcher does after an (re)open.
  void Follow(FileFollower& f) {
    f.set_on_open([&] { watcher.PositionOffset(); });
    watcher.Follow(f);
  }
  // (rule short name, value) of a collection.
  std::vector<std::pair<std::string, double>> Collect() {
    std::vector<std::pair<std::string, double>> out;
    model::CollectResult got = watcher.KernelLog();
    if (!got) return out;
    for (auto& v : *got) {
      EXPECT_EQ(v->metric(), "sys.host.kernel.log");
      out.emplace_back(v->tags(), v->value());
    }
    return out;
  }
};

std::string Kernel(int i, const std::string& msg = "Out of memory") {
  return "Jan 12 03:04:05 host kernel: [1.5] " + msg + " #" + std::to_string(i);
}

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += Kernel(i) + "\n";
  return s;
}

using V = std::pair<std::string, double>;

// Restarted with the record at line 100 of 120: lines 1 to 100, each an "I/O error" hit, are
// not handled again, and 101 to 120 are handled once each (a cap above 20 keeps every hit).
TEST(KernelLogWatcherTest, RestartAfterLine100Of120HandlesOnly101To120) {
  Fixture fx(1000);
  std::string text;
  for (int i = 1; i <= 100; ++i) text += Kernel(i, "I/O error") + "\n";
  fx.dir.Write("messages", text + Lines(101, 120));
  fx.dir.Write("kernel.record", Kernel(100, "I/O error"));
  FileFollower f(fx.log);
  fx.Follow(f);
  EXPECT_EQ(fx.watcher.offset(), 100);
  EXPECT_EQ(fx.Record(), Kernel(120));
  std::vector<V> want(20, V{"type=oom", 1});
  want.push_back(V{"type=io", 0});
  EXPECT_EQ(fx.Collect(), want);
}

// Without a heartbeat server there are no rules: the watcher looks for them less and less often
// instead of every 3 seconds for ever, and starts once they come.
TEST(KernelLogWatcherTest, WaitsForItsRulesWithLooksThatThinOut) {
  Fixture f;
  f.inited = false;
  std::stop_source stop;
  testing::LogCapture logs;
  std::thread watcher([&] { f.watcher.CollectKernelLog(f.dir.path(), stop.get_token()); });
  for (size_t n = 1; n <= 7; ++n) {
    f.clock.WaitForSleeps(n);
    if (n == 7) f.inited = true;
    f.clock.Advance(std::chrono::seconds(60));
  }
  // Following the log now.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logs.Contains("Klog Config init finished") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop.request_stop();
  watcher.join();
  const std::vector<common::Duration> sleeps = f.clock.sleeps();
  using std::chrono::seconds;
  const std::vector<common::Duration> want = {seconds(3),  seconds(6),  seconds(12), seconds(24),
                                              seconds(48), seconds(60), seconds(60)};
  EXPECT_EQ(std::vector<common::Duration>(sleeps.begin(), sleeps.begin() + 7), want);
  EXPECT_TRUE(logs.Contains("Klog Config init finished,start to collect!")) << logs.Text();
}

TEST(KernelLogWatcherTest, OffsetRulesAtOpen) {
  struct Case {
    std::string name;
    std::string log;
    std::optional<std::string> record;  // absent: no record file
    int64_t offset;
  };
  const Case cases[] = {
      // Two identical handled lines: the search finds the first copy.
      {"identical lines", Kernel(1) + "\n" + Kernel(7) + "\n" + Kernel(7) + "\n" + Kernel(9) + "\n",
       Kernel(7), 2},
      {"record not found", Lines(1, 5), Kernel(99), 5},
      {"record not found, one line", Lines(1, 1), Kernel(99), 0},
      {"no record, one line", Lines(1, 1), std::nullopt, 1},
      {"no record", Lines(1, 4), std::nullopt, 4},
      {"empty record finds an empty line", Kernel(1) + "\n\n" + Kernel(2) + "\n", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.dir.Write("messages", c.log);
    if (c.record) fx.dir.Write("kernel.record", *c.record);
    FileFollower f(fx.log);
    fx.Follow(f);
    EXPECT_EQ(fx.watcher.offset(), c.offset);
  }
}

TEST(KernelLogWatcherTest, RotationByRenameRepositionsFromTheRecord) {
  Fixture fx;
  fx.dir.Write("messages", Lines(1, 3));
  FileFollower f(fx.log);
  fx.Follow(f);  // first start without a record: all three skipped
  EXPECT_THAT(fx.Collect(), ElementsAre(V{"type=oom", 0}, V{"type=io", 0}));
  std::ofstream(fx.log, std::ios::app) << Kernel(4, "I/O error") << "\n";
  fx.Follow(f);
  EXPECT_EQ(fx.Record(), Kernel(4, "I/O error"));
  ASSERT_EQ(std::rename(fx.log.c_str(), fx.dir.Join("messages.1").c_str()), 0);
  // The new file holds two lines written since: the record is not in it, so both are skipped.
  fx.dir.Write("messages", Kernel(5) + "\n" + Kernel(6) + "\n");
  fx.Follow(f);
  std::ofstream(fx.log, std::ios::app) << Kernel(7) << "\n";
  fx.Follow(f);
  EXPECT_EQ(fx.Record(), Kernel(7));
  EXPECT_THAT(fx.Collect(), ElementsAre(V{"type=oom", 1}, V{"type=io", 1}));
  EXPECT_EQ(fx.warn.WithLabelValues({"io"}).Value(), 1);
  EXPECT_THAT(fx.Collect(), ElementsAre(V{"type=oom", 0}, V{"type=io", 0}));
  EXPECT_EQ(fx.warn.WithLabelValues({"io"}).Value(), 0);
}

TEST(KernelLogWatcherTest, OtherLinesLeaveTheRecordAlone) {
  Fixture fx;
  fx.dir.Write("messages", "");
  fx.dir.Write("kernel.record", "old");
  FileFollower f(fx.log);
  fx.Follow(f);  // opened while empty: everything written after it is handled
  std::ofstream(fx.log, std::ios::app)
      << "Jan 12 03:04:05 host sshd[1]: Out of memory\n"
      << "Jan 12 03:04:05 host kernel: Out of memory, unreadable\n";
  fx.Follow(f);
  // Only the kernel line is recorded; its first word stands where a kernel time may.
  EXPECT_EQ(fx.Record(), "Jan 12 03:04:05 host kernel: Out of memory, unreadable");
  std::ofstream(fx.log, std::ios::app) << "Foo 12 03:04:05 host kernel: [1.0] Out of memory\n";
  fx.Follow(f);
  EXPECT_EQ(fx.Record(), "Jan 12 03:04:05 host kernel: Out of memory, unreadable");
  EXPECT_FALSE(std::filesystem::exists(fx.dir.Join("kernel.record.tmp")));
}

TEST(KernelLogCollectorTest, HitsPerRuleFirstRuleWinsQuietRulesGiveZero) {
  Fixture fx;
  fx.rules.UpdateKlogConfCache(Rules(
      {{"(unclosed", "bad"}, {"Out of memory", "oom"}, {"memory", "mem"}, {"I/O error", "io"}}));
  fx.dir.Write("messages", "");
  FileFollower f(fx.log);
  fx.Follow(f);
  std::ofstream(fx.log, std::ios::app) << Lines(1, 3);  // match both "Out of memory" and "memory"
  fx.Follow(f);
  EXPECT_EQ(fx.watcher.errorKeywordMatch("low memory"), "memory");
  EXPECT_EQ(fx.watcher.errorKeywordMatch("(unclosed"), std::nullopt);
  EXPECT_THAT(fx.Collect(), ElementsAre(V{"type=bad", 0}, V{"type=oom", 1}, V{"type=oom", 1},
                                        V{"type=oom", 1}, V{"type=mem", 0}, V{"type=io", 0}));
  EXPECT_EQ(fx.warn.WithLabelValues({"oom"}).Value(), 1);
  EXPECT_EQ(fx.warn.WithLabelValues({"mem"}).Value(), 0);
  EXPECT_THAT(fx.Collect(),
              ElementsAre(V{"type=bad", 0}, V{"type=oom", 0}, V{"type=mem", 0}, V{"type=io", 0}));
  EXPECT_EQ(fx.warn.WithLabelValues({"oom"}).Value(), 0);
}

TEST(KernelLogCollectorTest, AFloodIsCappedPerRuleAndHitsOfGoneRulesAreDropped) {
  KernelLogAlarm alarm(2);
  for (int i = 0; i < 5; ++i) alarm.appendData("a");
  alarm.appendData("b");
  auto hits = alarm.Take();
  EXPECT_EQ(hits["a"].kept, 2);
  EXPECT_EQ(hits["a"].dropped, 3);
  EXPECT_EQ(hits["b"].kept, 1);
  EXPECT_THAT(alarm.Take(), IsEmpty());

  Fixture fx;
  fx.dir.Write("messages", "");
  FileFollower f(fx.log);
  fx.Follow(f);
  std::ofstream(fx.log, std::ios::app) << Lines(1, 2);
  fx.Follow(f);
  fx.rules.UpdateKlogConfCache(Rules({{"I/O error", "io"}}));
  EXPECT_THAT(fx.Collect(), ElementsAre(V{"type=io", 0}));
}

TEST(RecordFileTest, ReadWriteAndScans) {
  TempDir dir;
  const std::string rec = dir.Join("kernel.record");
  EXPECT_FALSE(readOrWriteData("", 0, rec).ok());
  ASSERT_TRUE(readOrWriteData("line one", 1, rec).ok());
  EXPECT_EQ(*readOrWriteData("", 0, rec), "line one");
  ASSERT_TRUE(readOrWriteData("2", 1, rec).ok());
  EXPECT_EQ(*readOrWriteData("", 0, rec), "2");
  EXPECT_FALSE(readOrWriteData("x", 1, dir.Join("missing/kernel.record")).ok());

  const std::string log = dir.Write("log", "a\nb\n\nb\nlast-without-feed");
  EXPECT_EQ(filescaneof(log), 5);
  EXPECT_EQ(filescanline(log, "b"), 2);
  EXPECT_EQ(filescanline(log, "\nb\n"), 2);
  EXPECT_EQ(filescanline(log, ""), 3);
  EXPECT_EQ(filescanline(log, "last-without-feed"), 5);
  EXPECT_EQ(filescanline(log, "zz"), 0);
  EXPECT_EQ(filescaneof(dir.Join("none")), 0);
  // A line over the scan limit ends the scan with the count reached.
  const std::string big = dir.Write("big", "a\nb\n" + std::string(70000, 'x') + "\nc\n");
  EXPECT_EQ(filescaneof(big), 2);
  EXPECT_EQ(filescanline(big, "c"), 0);
  // A FIFO is not scanned (its open would block); a stop request ends a scan.
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(filescaneof(fifo), 0);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(filescaneof(log, stopped.get_token()), 0);
}

// The record holds a kernel line: readable by the agent's user only, and written through a new
// file, so a link planted at the temporary name never leads the write elsewhere.
TEST(RecordFileTest, TheRecordIsPrivateAndALinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const std::string rec = dir.Write("kernel.record", "old");
  ASSERT_EQ(::chmod(rec.c_str(), 0644), 0);
  const std::string victim = dir.Write("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (rec + ".tmp").c_str()), 0);
  ASSERT_TRUE(readOrWriteData("Jan 12 03:04:05 h kernel: secret", 1, rec).ok());
  EXPECT_EQ(testing::ReadFile(victim), "keep");
  EXPECT_EQ(testing::ReadFile(rec), "Jan 12 03:04:05 h kernel: secret");
  struct stat st {};
  ASSERT_EQ(::lstat(rec.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rec + ".tmp")));
}

}  // namespace
}  // namespace agent::klog
