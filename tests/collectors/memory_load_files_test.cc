/*
 * Tests the MemoryLoadFiles collector, which reads meminfo, loadavg, file-nr, file-max and
 * limits.conf under a host root and turns them into untagged samples, gauge values and registry
 * series. The HostTest fixture points one collector at the host_basic fixture tree. The table
 * tests instead write each case's files into a fresh TempDir and build their own HostPaths,
 * Gauges, Registry and collector, so no state carries over between cases. Parsing helpers are also
 * checked on their own. Failures are checked by an absent result plus a log line.
 */
#include "collectors/memory_load_files.h"

#include <gtest/gtest.h>

#include "common/host_paths.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using testing::FixturePath;
using testing::LogCapture;
using testing::TempDir;

// Flattens a result to metric name to value and expects every sample to be untagged; a repeated
// metric name keeps its last value. It reads through *got, so it is only meant for results that
// hold a value.
std::map<std::string, double> ByName(const model::CollectResult& got) {
  std::map<std::string, double> out;
  for (const auto& mv : *got) {
    EXPECT_EQ(mv->tags(), "");
    out[mv->metric()] = mv->value();
  }
  return out;
}

TEST(MemInfoTest, ParseRules) {
  Mem m = ParseMemInfo(
      "MemTotal:       1000 kB\n"
      "MemFree:        100 kB\n"
      "MemAvailable:   x kB\n"  // not a number: skipped
      "Buffers:        10\n"    // no unit word: skipped
      "Cached:         20 kB\n"
      "Cached:         30 kB\n"  // the last of a repeated key wins
      "SwapTotal:      50 kB\n"
      "SwapFree:       60 kB\n"  // more free than total: none used, not a wrapped difference
      "Shmem:          7 kB\n\n");
  EXPECT_EQ(m.MemTotal, 1000u);
  EXPECT_EQ(m.MemFree, 100u);
  // The skipped lines leave their fields at the zero they started with, not a partial parse.
  EXPECT_EQ(m.MemAvailable, 0u);
  EXPECT_EQ(m.Buffers, 0u);
  EXPECT_EQ(m.Cached, 30u);
  // SwapUsed is derived as SwapTotal minus SwapFree; with 50 total and 60 free it stays 0.
  EXPECT_EQ(m.SwapUsed, 0u);
}

class HostTest : public ::testing::Test {
 protected:
  // The members below are declared in this order so that paths_, gauges_ and registry_ exist
  // before c_ is built with references to them.
  explicit HostTest(std::string root = FixturePath("host_basic")) : paths_(root) {}
  common::HostPaths paths_;
  metrics::Gauges gauges_;
  metrics::Registry registry_;
  MemoryLoadFiles c_{paths_, gauges_, registry_};
};

TEST_F(HostTest, MemoryFromTheFixtureAndOneTimeRegistration) {
  // Registration is lazy: no memory series exist until the first MemMetrics call.
  EXPECT_EQ(registry_.Render().find("memory"), std::string::npos);
  auto got = ByName(c_.MemMetrics());
  // From the fixture meminfo: used is 24683548 - 24274148 = 409400, and free percent 24274148 /
  // 24683548 = 98.34 is sent at one decimal as 98.3, with used at 1.7.
  const double total = 24683548, avail = 24274148;
  // Four amounts (used, free, swap used, swap free) and their four percents.
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got["sys.host.memory.used"], total - avail);
  EXPECT_EQ(got["sys.host.memory.free"], avail);  // MemAvailable, not MemFree
  // 2097148 - 1048574 = 1048574, exactly half of the swap, hence 50 and 50 below.
  EXPECT_EQ(got["sys.host.memory.swap.used"], 2097148 - 1048574);
  EXPECT_EQ(got["sys.host.memory.swap.free"], 1048574);
  EXPECT_EQ(got["sys.host.memory.free.percent"], 98.3);
  EXPECT_EQ(got["sys.host.memory.used.percent"], 1.7);
  EXPECT_EQ(got["sys.host.memory.swap.free.percent"], 50);
  EXPECT_EQ(got["sys.host.memory.swap.used.percent"], 50);
  std::string text = registry_.Render();
  // Registry names replace the dots with underscores, and the value matches the used sample.
  EXPECT_NE(text.find("sys_host_memory_used 409400\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_memory_free_percent 98.3\n"), std::string::npos);
  // A second run does not try to register again (the registry would refuse it).
  LogCapture logs;
  EXPECT_TRUE(c_.MemMetrics().has_value());
  EXPECT_FALSE(logs.Contains("register"));
}

TEST(MemoryTest, FallbacksAndEdgeValues) {
  struct Case {
    std::string meminfo;
    double free, used, free_pct, used_pct, swap_free_pct;
    // Defaults to 0, so only the last case, with real swap in use, sets it.
    double swap_used = 0;
  };
  // In the last case there is no MemAvailable, so free is 300 + 80 + 90 = 470, which is capped at
  // the 400 total; swap used is 80 - 20 = 60 and swap free is 20 / 80 = 25 percent.
  const Case cases[] = {
      // No MemAvailable: free + buffers + cached. Used 149 of 400 is exactly 37.25 -> 37.2.
      {"MemTotal: 400 kB\nMemFree: 200 kB\nBuffers: 20 kB\nCached: 31 kB\nSwapTotal: 0 kB\n", 251,
       149, 62.8, 37.2, 0},
      // MemAvailable of 0 falls back too; a host without swap reports zeros.
      {"MemTotal: 400 kB\nMemFree: 100 kB\nMemAvailable: 0 kB\nBuffers: 0 kB\nCached: 0 kB\n", 100,
       300, 25, 75, 0},
      // MemTotal 0: both percents 0, and nothing used rather than a wrapped difference.
      {"MemFree: 5 kB\n", 5, 0, 0, 0, 0},
      // More available than the total (a file synthesised for a container), more swap free
      // than there is: nothing used, all of it free, free 100 percent.
      {"MemTotal: 400 kB\nMemAvailable: 500 kB\nSwapTotal: 50 kB\nSwapFree: 60 kB\n", 400, 0, 100,
       0, 100},
      {"MemTotal: 400 kB\nMemFree: 300 kB\nBuffers: 80 kB\nCached: 90 kB\nSwapTotal: 80 kB\n"
       "SwapFree: 20 kB\n",
       400, 0, 100, 0, 25, 60},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("proc/meminfo", c.meminfo);
    common::HostPaths paths(dir.path());
    metrics::Gauges gauges;
    metrics::Registry registry;
    MemoryLoadFiles m(paths, gauges, registry);
    auto got = ByName(m.MemMetrics());
    EXPECT_EQ(got["sys.host.memory.free"], c.free) << c.meminfo;
    EXPECT_EQ(got["sys.host.memory.used"], c.used) << c.meminfo;
    EXPECT_EQ(got["sys.host.memory.free.percent"], c.free_pct) << c.meminfo;
    EXPECT_EQ(got["sys.host.memory.used.percent"], c.used_pct) << c.meminfo;
    EXPECT_EQ(got["sys.host.memory.swap.free.percent"], c.swap_free_pct) << c.meminfo;
    EXPECT_EQ(got["sys.host.memory.swap.used"], c.swap_used) << c.meminfo;
    // Swap used percent is the complement of swap free percent, except that a host with no swap
    // reports 0 for both.
    EXPECT_EQ(got["sys.host.memory.swap.used.percent"],
              c.swap_free_pct == 0 ? 0 : 100 - c.swap_free_pct)
        << c.meminfo;
    // The gauge receives the same used value as the sample.
    EXPECT_EQ(gauges.ProMemUsed.Value(), c.used) << c.meminfo;
  }
}

// Only the first three words matter, and they must be numbers; fewer than three words, or a word
// that does not parse, is an error.
TEST(LoadAvgTest, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    Loadavg want;
  };
  const Case cases[] = {
      {"0.15 0.10 0.05 1/118 27209\n", true, {0.15, 0.1, 0.05}},
      {"  1 2 3", true, {1, 2, 3}},
      {"0.1 0.2\n", false, {}},
      {"", false, {}},
      {"0.1 x 0.3 1/2 3", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseLoadAvg(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    // A failed parse has no values to compare.
    if (!c.ok) continue;
    EXPECT_EQ(got->Avg1min, c.want.Avg1min);
    EXPECT_EQ(got->Avg5min, c.want.Avg5min);
    EXPECT_EQ(got->Avg15min, c.want.Avg15min);
  }
}

TEST_F(HostTest, LoadAndOpenFilesFromTheFixture) {
  auto load = ByName(c_.LoadAvgMetrics());
  EXPECT_EQ(load["sys.host.loadavg1min"], 0.1);  // 0.15 is stored below the tie
  EXPECT_EQ(load["sys.host.loadavg5min"], 0.1);
  EXPECT_EQ(load["sys.host.loadavg15min"], 0.1);    // 0.05 lies above it
  EXPECT_EQ(gauges_.ProLoadAvg1Min.Value(), 0.15);  // gauges keep what was read

  // The commented line and the one for root never match; the first "*" line wins over file-max.
  auto files = ByName(c_.OpenFileNum());
  EXPECT_EQ(files["sys.host.open.file.used"], 3000);
  EXPECT_EQ(files["sys.host.open.file.max"], 65535);
  EXPECT_EQ(files["sys.host.open.file.used.percent"], 0);  // 0.046, a fraction, rounded
  EXPECT_EQ(gauges_.ProOpenFileUsedPercent.Value(), 3000.0 / 65535);
}

// want_max of 1000 in the first three cases shows that commented lines, lines for a named user,
// lines with an extra word and soft limits are all ignored, and that a larger "*" hard limit loses
// to file-max.
TEST(OpenFilesTest, LimitsAndFailures) {
  struct Case {
    std::string file_nr, file_max, limits;  // "-" leaves the file out
    double want_max;                        // < 0: the collector returns absent
    std::string log;
  };
  const Case cases[] = {
      {"10 0 100\n", "1000\n", "#*\thard\tnofile\t50\nroot hard nofile 20\n", 1000, ""},
      {"10 0 100\n", "1000\n", "* hard nofile 50 extra\n* soft nofile 40\n", 1000, ""},
      {"10 0 100\n", "1000\n", "*  hard  nofile  5000\n", 1000, ""},  // the smaller one
      {"10 0 100\n", "1000\n", "* hard nofile unlimited\n", -1,
       "[funcs][OpenFileNum] open file max local ParseFloat error: parsing \"unlimited\": "
       "invalid syntax"},
      {"10 0 100\n", "1000\n", "-", -1,
       "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: "},
      {"", "1000\n", "", -1,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode"},
      {"\n", "1000\n", "", -1, "[funcs][OpenFileNum] open file used ParseFloat error: "},
      {"x 0 1\n", "1000\n", "", -1, "[funcs][OpenFileNum] open file used ParseFloat error: "},
      {"10 0 100\n", "-", "", -1, "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: "},
      {"10 0 100\n", "max\n", "", -1,
       "[funcs][OpenFileNum] open file max global ParseFloat error: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // "-" leaves a file out, so the read-failure paths are exercised; an empty string still writes
    // an empty file.
    if (c.file_nr != "-") dir.Write("proc/sys/fs/file-nr", c.file_nr);
    if (c.file_max != "-") dir.Write("proc/sys/fs/file-max", c.file_max);
    if (c.limits != "-") dir.Write("etc/security/limits.conf", c.limits);
    common::HostPaths paths(dir.path());
    metrics::Gauges gauges;
    metrics::Registry registry;
    MemoryLoadFiles m(paths, gauges, registry);
    LogCapture logs;
    auto got = m.OpenFileNum();
    // A negative want_max marks a case where the collector returns absent and only the log
    // explains why.
    if (c.want_max < 0) {
      EXPECT_FALSE(got.has_value()) << c.limits;
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.limits;
    EXPECT_EQ(ByName(got)["sys.host.open.file.max"], c.want_max) << c.limits;
  }
}

// file-nr gives 10 used handles in every case. The fraction is used over the smaller of file-max
// and the "*" hard limit: 10 / 1000 = 0.01, and 10 / 4 = 2.5 is capped at 1. A limit of zero or
// below drops the percent sample but keeps the used one.
TEST(OpenFilesTest, TheUsedFractionStaysWithinZeroAndOne) {
  struct Case {
    std::string file_max, limits;
    double want;  // < 0: no fraction is sent
  };
  const Case cases[] = {
      {"1000\n", "", 0.01},
      {"1000\n", "* hard nofile 4\n", 1},  // the host's handles past a per-process limit
      {"0\n", "", -1},
      {"1000\n", "* hard nofile 0\n", -1},
      {"1000\n", "* hard nofile -5\n", -1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("proc/sys/fs/file-nr", "10 0 100\n");
    dir.Write("proc/sys/fs/file-max", c.file_max);
    dir.Write("etc/security/limits.conf", c.limits);
    common::HostPaths paths(dir.path());
    metrics::Gauges gauges;
    metrics::Registry registry;
    MemoryLoadFiles m(paths, gauges, registry);
    auto got = m.OpenFileNum();
    ASSERT_TRUE(got.has_value()) << c.file_max << c.limits;
    auto values = ByName(got);
    EXPECT_EQ(values["sys.host.open.file.used"], 10) << c.file_max << c.limits;
    if (c.want < 0) {
      EXPECT_EQ(values.count("sys.host.open.file.used.percent"), 0u) << c.file_max << c.limits;
    } else {
      EXPECT_EQ(gauges.ProOpenFileUsedPercent.Value(), c.want) << c.file_max << c.limits;
    }
  }
}

TEST(OpenFilesTest, LimitUnableIsRecognisedByIdentityAndModesAreChecked) {
  TempDir dir;
  std::string path = dir.Write("limits.conf", "# nothing here\n");
  // Mode 1 reads the limits file; a file with no usable "*" hard nofile line returns the
  // LimitUnable status.
  auto got = getSysOpenFileStat(path, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status(), LimitUnable());
  // The same text from elsewhere is not the same error.
  EXPECT_NE(absl::NotFoundError(LimitUnable().message()), LimitUnable());
  EXPECT_EQ(getSysOpenFileStat(path, 2).status().message(), "bad mode");
  // Mode 0 returns the words of the first line, split on blanks and tabs; later lines are not
  // read.
  auto first = getSysOpenFileStat(dir.Write("nr", "1\t2 3\nignored\n"), 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace agent::collectors
