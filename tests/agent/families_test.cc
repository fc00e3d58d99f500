// The family table as the scheduler sees it: every collector function in its group, the groups
// in their fixed order with their intervals, the history loops and the cache views.
#include "agent/families.h"

#include <gtest/gtest.h>

#include <set>

#include "fake_clock.h"
#include "temp_dir.h"

namespace agent {
namespace {

class FixedRandom final : public common::Random {
 public:
  int64_t Intn(int64_t) override { return 0; }
  std::string Uuid4() override { return ""; }
};

// What the families are built from, over the basic fixture host and `config`.
struct Families {
  explicit Families(config::ConfigStore& config) : config(config) {}
  std::vector<Family> Build() { return BuildFamilies(ctx); }

  const common::HostPaths paths{testing::FixturePath("host_basic")};
  config::ConfigStore& config;
  testing::FakeClock clock;
  FixedRandom random;
  metrics::Gauges gauges;
  metrics::Registry registry;
  config::MonitorTargets targets;
  delivery::TransferStats stats;
  config::KlogConfCache rules;
  std::atomic<bool> fetched{false};
  FamilyContext ctx{paths, config,  clock, random, gauges,  registry,
                    4242,  targets, stats, rules,  fetched, [] { return std::string("5.10.0"); }};
};

TEST(FamiliesTest, TheGroupTableInItsFixedOrder) {
  config::ConfigStore config;
  config::GlobalConfig cfg;
  cfg.interval.cpu = 11;
  cfg.interval.net = 12;
  cfg.interval.mem = 13;
  cfg.interval.load = 14;
  cfg.interval.diskio = 15;
  cfg.interval.agent = 16;
  cfg.transfer.interval = 30;
  config.Replace(cfg);
  Families built(config);
  std::vector<Family> families = built.Build();

  std::vector<GroupedCollector> collectors;
  std::vector<GroupedReading> readings;
  std::set<std::string> refreshes, loops;
  int each_second = 0;
  for (const Family& f : families) {
    collectors.insert(collectors.end(), f.collectors.begin(), f.collectors.end());
    for (const History& h : f.histories) {
      if (h.before) {
        readings.push_back({*h.before, h.each_second});
      } else if (h.each_second) {
        ++each_second;
      } else if (h.refresh) {
        EXPECT_TRUE(h.pause) << h.thread;
        refreshes.insert(h.thread);
      } else {
        loops.insert(h.thread);
      }
    }
  }
  const std::vector<FuncsAndInterval> groups = BuildMappers(*config.Get(), collectors, readings);
  const std::vector<std::pair<std::vector<std::string>, int64_t>> want = {
      {{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}, 30},
      {{"IOStatsMetrics"}, 15},
      {{"Top", "SocketStatSummaryMetrics"}, 30},
      {{"LoadAvgMetrics"}, 14},
      {{"MemMetrics"}, 13},
      {{"CpuMetrics"}, 11},
      {{"NetMetrics"}, 12},
      {{"DfMetrics"}, 30},
      {{"AgentMetrics"}, 16},
      {{"ProcessPercent"}, 30},
      {{"AgentAddrResolution"}, 30},
      {{"AgentRetry"}, 30},
      {{"FilledDataMetrics"}, 30},
      {{"KernelLog"}, 30},
      {{"OpenFileNum"}, 30},
  };
  ASSERT_EQ(groups.size(), want.size());
  for (size_t g = 0; g < want.size(); ++g) {
    std::vector<std::string> names;
    for (const CollectorFunc& f : groups[g].Fs) names.push_back(f.name);
    std::vector<std::string> want_names;
    for (const std::string& n : want[g].first) want_names.push_back("agent/funcs." + n);
    EXPECT_EQ(names, want_names) << "group " << g + 1;
    EXPECT_EQ(groups[g].Interval, want[g].second) << "group " << g + 1;
    // CPU and disk I/O take their readings before their own passes.
    const bool reads = want[g].first[0] == "CpuMetrics" || want[g].first[0] == "IOStatsMetrics";
    EXPECT_EQ(groups[g].Readings.size(), reads ? 1u : 0u) << "group " << g + 1;
  }
  // The other histories are refreshes on the scheduler's pool, but the kernel-log watcher, which
  // waits for its file on a thread of its own.
  EXPECT_EQ(each_second, 0);
  EXPECT_EQ(refreshes, (std::set<std::string>{"hist-net", "hist-self-cpu", "hist-watch-cpu"}));
  EXPECT_EQ(loops, (std::set<std::string>{"klog-watch"}));
  for (std::string_view name : {"cpu", "disk_io"}) {
    const Family* f = FindFamily(families, name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_TRUE(f->cache_view) << name;
    EXPECT_EQ(f->cache_view().front(), name == "cpu" ? '[' : '{') << f->cache_view();
  }
  EXPECT_EQ(FindFamily(families, "no such family"), nullptr);
}

// The spool-size value measures the directory the writer uses now, also after a reload moved it.
TEST(FamiliesTest, TheSpoolSizeFollowsTheSpoolDirectoryAcrossAReload) {
  testing::TempDir dir;
  config::ConfigStore config;
  config.Update([&](config::GlobalConfig& c) { c.resend.datadir = dir.Join("old"); });
  Families built(config);
  std::vector<Family> families = built.Build();
  const Family* self = FindFamily(families, "agent_self");
  ASSERT_NE(self, nullptr);
  const CollectorFunc* size = nullptr;
  for (const GroupedCollector& c : self->collectors) {
    if (c.func.name == "agent/funcs.FilledDataMetrics") size = &c.func;
  }
  ASSERT_NE(size, nullptr);
  dir.Write("old/1", std::string(3 << 20, 'x'));
  dir.Write("new/1", std::string(5 << 20, 'x'));
  auto megabytes = [&] {
    model::CollectResult got = size->fn();
    return got && got->size() == 1 ? (*got)[0]->value() : -1;
  };
  EXPECT_EQ(megabytes(), 3);
  config.Update([&](config::GlobalConfig& c) { c.resend.datadir = dir.Join("new"); });
  EXPECT_EQ(megabytes(), 5);
}

}  // namespace
}  // namespace agent
