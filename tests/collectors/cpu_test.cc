#include "collectors/cpu.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "common/host_paths.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "samples.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using testing::FixturePath;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

TEST(ProcStatParseTest, FixtureFile) {
  ProcStat ps = ParseProcStat(ReadFile(FixturePath("host_basic/proc/stat")));
  ASSERT_EQ(ps.Cpus.size(), 3u);  // "cpu  ..." with two blanks still names "cpu"
  const CpuUsage& all = ps.Cpus.at("cpu");
  EXPECT_EQ(all.User, 496468u);
  EXPECT_EQ(all.System, 174654u);
  EXPECT_EQ(all.Idle, 1155095u);
  EXPECT_EQ(all.Iowait, 1841u);
  EXPECT_EQ(all.SoftIrq, 1804u);
  EXPECT_EQ(all.Total, 496468u + 174654 + 1155095 + 1841 + 1804);
  EXPECT_EQ(ps.Ctxt, 9329111u);
  EXPECT_EQ(ps.Processes, 27209u);
  EXPECT_EQ(ps.ProcsRunning, 2u);
  EXPECT_EQ(ps.ProcsBlocked, 0u);
}

TEST(ProcStatParseTest, LineRules) {
  LogCapture logs;
  ProcStat ps = ParseProcStat(
      "cpu0 1 2 3 4 5 6 7 8 9 10 11\n"  // guest_nice and later columns: Total only
      "cpu1 1 x 3\n"                    // a bad word: the line is left out
      "cpu2 5 6 7 8\n"                  // an old kernel: missing counters stay 0
      "cpu2 1 1\n"                      // a later line of the same name replaces it
      "cpu\n"                           // fewer than two words
      "cp 1 2\n"
      "ctxt notanumber\n"
      "processes 99999999999999999999999\n"
      "procs_running\n");
  const CpuUsage& c0 = ps.Cpus.at("cpu0");
  EXPECT_EQ(c0.Guest, 9u);
  EXPECT_EQ(c0.Total, 66u);
  EXPECT_EQ(ps.Cpus.count("cpu1"), 0u);
  EXPECT_EQ(ps.Cpus.at("cpu2"), (CpuUsage{1, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(ps.Cpus.count("cpu"), 0u);
  EXPECT_EQ(ps.Cpus.count("cp"), 0u);
  EXPECT_EQ(ps.Ctxt, 0u);
  EXPECT_EQ(ps.Processes, UINT64_MAX);
  EXPECT_TRUE(
      logs.Contains("[funcs][parseCpuFields] ParseUint failed: parsing \"x\": invalid syntax"));
}

// Counters in the order of a /proc/stat line: user nice system idle iowait irq softirq steal.
using Counters = std::vector<uint64_t>;

std::string StatText(const std::map<std::string, Counters>& cpus) {
  std::string out;
  for (const auto& [name, c] : cpus) {
    out += name;
    for (uint64_t v : c) out += " " + std::to_string(v);
    out += "\n";
  }
  return out + "ctxt 1\n";
}

class CpuTest : public ::testing::Test {
 protected:
  void Read(const std::map<std::string, Counters>& cpus) {
    dir_.Write("proc/stat", StatText(cpus));
    ASSERT_TRUE(cpu_.UpdateCpuStat().ok());
  }
  Samples Collect(size_t* count = nullptr) {
    auto got = cpu_.CpuMetrics();
    EXPECT_TRUE(got.has_value());
    if (!got) return {};
    if (count) *count = got->size();
    return ByName(*got);
  }

  TempDir dir_;
  common::HostPaths paths_{dir_.path()};
  metrics::Gauges gauges_;
  metrics::Registry registry_;
  Cpu cpu_{paths_, gauges_};
};

TEST_F(CpuTest, PercentagesBetweenTheTwoNewestReadings) {
  auto empty = cpu_.CpuMetrics();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());  // no reading yet
  Read({{"cpu", {100, 0, 100, 800, 0, 0, 0, 0}}, {"cpu0", {0, 0, 0, 0, 0, 0, 0, 0}}});
  EXPECT_FALSE(cpu_.CpuPrepared());
  EXPECT_TRUE(cpu_.CpuMetrics()->empty());
  // Over the window: cpu spent 30 user, 10 nice, 20 system, 25 idle, 5 iowait, 1 irq, 4 softirq,
  // 5 steal (100 ticks); cpu0 spent 50 of 100 ticks in soft interrupts.
  Read({{"cpu", {130, 10, 120, 825, 5, 1, 4, 5}}, {"cpu0", {25, 0, 0, 25, 0, 0, 50, 0}}});
  ASSERT_TRUE(cpu_.CpuPrepared());
  size_t n = 0;
  auto got = Collect(&n);
  EXPECT_EQ(n, 10u * 2 + 4);
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu"], 75);
  EXPECT_EQ(got["sys.host.cpu.idle"]["cpu=cpu"], 25);
  EXPECT_EQ(got["sys.host.cpu.user"]["cpu=cpu"], 30);
  EXPECT_EQ(got["sys.host.cpu.nice"]["cpu=cpu"], 10);
  EXPECT_EQ(got["sys.host.cpu.system"]["cpu=cpu"], 20);
  EXPECT_EQ(got["sys.host.cpu.iowait"]["cpu=cpu"], 5);
  EXPECT_EQ(got["sys.host.cpu.irq"]["cpu=cpu"], 1);
  EXPECT_EQ(got["sys.host.cpu.softirq"]["cpu=cpu"], 4);
  EXPECT_EQ(got["sys.host.cpu.steal"]["cpu=cpu"], 5);
  EXPECT_EQ(got["sys.host.cpu.guest"]["cpu=cpu"], 0);
  EXPECT_EQ(got["sys.host.cpu.softirq"]["cpu=cpu0"], 50);
  // Exactly 50 counts; the whole-host line never does.
  EXPECT_EQ(got["sys.host.cpu.softirq.higher50"][""], 1);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher70"][""], 0);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher90"][""], 0);

  // The gauges carry the unrounded values under the cpu name.
  ASSERT_TRUE(gauges_.RegisterAtStart(registry_).ok());
  std::string text = registry_.Render();
  EXPECT_NE(text.find("sys_host_cpu_usage{cpu=\"cpu\"} 75\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_cpu_softirq{cpu=\"cpu0\"} 50\n"), std::string::npos);
  EXPECT_EQ(text.find("softirq_higher"), std::string::npos);  // never registered
}

TEST_F(CpuTest, SoftIrqThresholdsAndOrderOfOneRow) {
  Read({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"cpu0", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"cpu1", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"cpu2", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"cpu3", {0, 0, 0, 0, 0, 0, 0, 0}}});
  Read({{"cpu", {0, 0, 0, 0, 0, 0, 100, 0}},
        {"cpu0", {30, 0, 0, 0, 0, 0, 70, 0}},
        {"cpu1", {15, 0, 0, 0, 0, 0, 85, 0}},
        {"cpu2", {10, 0, 0, 0, 0, 0, 90, 0}},
        {"cpu3", {51, 0, 0, 0, 0, 0, 49, 0}}});
  auto got = cpu_.CpuMetrics();
  ASSERT_EQ(got->size(), 54u);
  // One row: usage, iowait, irq, softirq, idle, user, nice, system, steal, guest; counts last.
  const char* row[] = {"usage", "iowait", "irq",    "softirq", "idle",
                       "user",  "nice",   "system", "steal",   "guest"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ((*got)[i]->metric(), std::string("sys.host.cpu.") + row[i]);
    EXPECT_EQ((*got)[i]->tags(), (*got)[0]->tags());
  }
  const double counts[] = {3, 3, 2, 1};  // >=50, >=70, >=85, >=90
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*got)[50 + i]->tags(), "");
    EXPECT_EQ((*got)[50 + i]->value(), counts[i]) << (*got)[50 + i]->metric();
  }
}

TEST_F(CpuTest, StalledCountersNanFirstThenRepeatTheLastMovingWindow) {
  LogCapture logs;
  Read({{"cpu", {10, 0, 0, 10, 0, 0, 0, 0}}, {"cpu0", {10, 0, 0, 10, 0, 0, 0, 0}}});
  Read({{"cpu", {10, 0, 0, 10, 0, 0, 0, 0}}, {"cpu0", {20, 0, 0, 20, 0, 0, 0, 0}}});
  // Second reading: "cpu" did not move and there is no earlier window to repeat.
  auto got = Collect();
  EXPECT_EQ(got["sys.host.cpu.usage"].count("cpu=cpu"), 0u);
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu0"], 50);
  EXPECT_TRUE(logs.Contains("[funcs][CpuMetrics] Value nan exist. cpu: cpu, total: 20 \n"));
  // Third reading: cpu0 stalls and keeps reporting its last window (10 user of 20).
  Read({{"cpu", {30, 0, 0, 30, 0, 0, 0, 0}}, {"cpu0", {20, 0, 0, 20, 0, 0, 0, 0}}});
  got = Collect();
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu0"], 50);
  EXPECT_EQ(got["sys.host.cpu.user"]["cpu=cpu0"], 50);
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu"], 50);
  Read({{"cpu", {40, 0, 0, 50, 0, 0, 0, 0}}, {"cpu0", {20, 0, 0, 20, 0, 0, 0, 0}}});
  got = Collect();
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu0"], 50);
  EXPECT_NEAR(got["sys.host.cpu.usage"]["cpu=cpu"], 33.3, 1e-9);
}

TEST_F(CpuTest, IowaitGoingBackwardsReportsZero) {
  LogCapture logs;
  Read({{"cpu", {0, 0, 0, 0, 50, 0, 0, 0}}});
  Read({{"cpu", {50, 0, 0, 50, 40, 0, 0, 0}}});  // total still grows
  auto got = Collect();
  EXPECT_EQ(got["sys.host.cpu.iowait"]["cpu=cpu"], 0);
  EXPECT_NEAR(got["sys.host.cpu.user"]["cpu=cpu"], 55.6, 1e-9);  // 50 of 90, rounded
  EXPECT_TRUE(
      logs.Contains("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                    "procStatHistory[1].Cpu.Iowait"));
}

// One processor's counters through a sequence of readings; each window after the first gives
// its usage, or none.
TEST(CpuCounterTest, SequencesGiveValuesOnlyForSoundWindows) {
  using std::nullopt;
  struct Case {
    std::string name;
    std::vector<std::string> lines;           // cpu0's words after its name, per reading
    std::vector<std::optional<double>> want;  // usage of each window
  } cases[] = {
      {"steady", {"100 0 100 800 0", "150 0 150 900 0"}, {50}},
      // Every counter lower, as after a restored snapshot of a virtual machine.
      {"total went backwards",
       {"100 0 100 800 0", "50 0 50 400 0", "100 0 100 500 0"},
       {nullopt, 50}},
      {"idle went backwards, total grew", {"100 0 100 800 0", "300 0 100 790 0"}, {nullopt}},
      {"system went backwards, total grew", {"100 0 100 800 0", "300 0 90 900 0"}, {nullopt}},
      // The bad word's time would show up as moved to the other states: 100 % user.
      {"word that does not parse",
       {"100 0 100 800 0", "x 0 100 900 0", "300 0 100 900 0", "400 0 100 1000 0"},
       {nullopt, nullopt, 50}},
      // guest_nice, a column of the total only, steps back further than the rest moved: the
      // total grows less than idle did.
      {"total grew less than idle",
       {"0 0 0 0 0 0 0 0 0 500", "0 0 0 100 0 0 0 0 0 450"},
       {nullopt}},
      // Iowait stepping back keeps its own rule (0, with a warning); the window is reported.
      {"iowait went backwards", {"0 0 0 0 50", "50 0 0 50 40"}, {44.4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    common::HostPaths paths(dir.path());
    metrics::Gauges gauges;
    Cpu cpu(paths, gauges);
    std::vector<std::optional<double>> got;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // The whole-host line moves in every window, so there is always something to report.
      dir.Write("proc/stat",
                "cpu 0 0 0 " + std::to_string(100 * (i + 1)) + "\ncpu0 " + c.lines[i] + "\n");
      ASSERT_TRUE(cpu.UpdateCpuStat().ok());
      if (i == 0) continue;
      Samples s = ByName(*cpu.CpuMetrics());
      ASSERT_EQ(s["sys.host.cpu.idle"]["cpu=cpu"], 100);
      const auto& usage = s["sys.host.cpu.usage"];
      got.push_back(usage.count("cpu=cpu0") ? std::optional<double>(usage.at("cpu=cpu0"))
                                            : nullopt);
      // A skipped window leaves every value of the cpu out, and the processor uncounted.
      size_t rows = 0;
      for (const auto& [metric, by_tag] : s) rows += by_tag.count("cpu=cpu0");
      EXPECT_EQ(rows, got.back() ? 10u : 0u);
    }
    EXPECT_EQ(got, c.want);
    // Nothing outside 0..100 ever reaches a gauge.
    const double usage_gauge = gauges.ProCpuUsage.WithLabelValues({"cpu0"}).Value();
    EXPECT_TRUE(usage_gauge >= 0 && usage_gauge <= 100) << usage_gauge;
  }
}

TEST_F(CpuTest, ProcessorsComingAndGoingAndUnreadableFile) {
  LogCapture logs;
  Read({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0}}, {"cpu0", {0, 0, 0, 0, 0, 0, 0, 0}}});
  Read({{"cpu", {10, 0, 0, 10, 0, 0, 0, 0}},
        {"cpu0", {5, 0, 0, 5, 0, 0, 0, 0}},
        {"cpu1", {5, 0, 0, 5, 0, 0, 0, 0}}});  // brought online
  auto got = Collect();
  EXPECT_EQ(got["sys.host.cpu.usage"].count("cpu=cpu1"), 0u);  // no window of its own yet
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu0"], 50);
  Read({{"cpu", {20, 0, 0, 20, 0, 0, 0, 0}}, {"cpu1", {10, 0, 0, 20, 0, 0, 0, 0}}});  // cpu0 gone
  got = Collect();
  EXPECT_EQ(got["sys.host.cpu.usage"].count("cpu=cpu0"), 0u);
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu1"], 25);
  EXPECT_FALSE(logs.Contains("nan exist"));
  // cpu0's series went with it.
  ASSERT_TRUE(gauges_.RegisterAtStart(registry_).ok());
  EXPECT_EQ(registry_.Render().find("cpu0"), std::string::npos);
  EXPECT_EQ(gauges_.ProcCpuGuest.SeriesCount(), 2u);

  std::filesystem::remove(dir_.Join("proc/stat"));
  EXPECT_FALSE(cpu_.UpdateCpuStat().ok());
  EXPECT_TRUE(logs.Contains("[funcs][CurrentProcStat] read /proc/stat failed:"));
  got = Collect();  // the last window is repeated
  EXPECT_EQ(got["sys.host.cpu.usage"]["cpu=cpu1"], 25);
}

TEST_F(CpuTest, CacheViewJson) {
  std::optional<ProcStat> slots[2];
  cpu_.GetProcStats(slots);
  EXPECT_EQ(ProcStatsJson(slots), "[null,null]");
  Read({{"cpu", {1, 2, 3, 4, 5, 6, 7, 8}}});
  cpu_.GetProcStats(slots);
  EXPECT_EQ(ProcStatsJson(slots),
            "[{\"Cpus\":{\"cpu\":{\"User\":1,\"Nice\":2,\"System\":3,\"Idle\":4,\"Iowait\":5,"
            "\"Irq\":6,\"SoftIrq\":7,\"Steal\":8,\"Guest\":0,\"Total\":36}},\"Ctxt\":1,"
            "\"Processes\":0,\"ProcsRunning\":0,\"ProcsBlocked\":0},null]");
}

}  // namespace
}  // namespace agent::collectors
