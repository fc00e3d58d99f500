#include "collectors/emitter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collectors/agent_self.h"
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/disk_space.h"
#include "collectors/memory_load_files.h"
#include "collectors/network.h"
#include "collectors/processes.h"
#include "collectors/sockets_top.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"

namespace agent::collectors {
namespace {

using metrics::Gauges;

// A family of our own over gauges of every shape: two labels in an order other than the tags',
// a plain gauge, fixed items of one vector (one of them pruned with its neighbour), and a
// metric with no gauge.
constexpr MirrorRow kRows[] = {
    {"test.top.cpu", &Gauges::ProTopProcessCpu, TagKeys("process", "pid"), Pruning::kUnproduced},
    {"test.top.mem", &Gauges::ProTopProcessMem, TagKeys("process", "pid"), Pruning::kUnproduced},
    {"test.memory", &Gauges::ProMemUsed, NoLabels()},
    {"test.established", &Gauges::ProTcpConnCount, FixedLabels("ESTAB")},
    {"test.update.cpu", &Gauges::ProAgentUpdateStatus, FixedLabels("cpu"), Pruning::kUnproduced},
    {"test.update.mem", &Gauges::ProAgentUpdateStatus, FixedLabels("mem")},
};

struct Sample {
  std::string metric, tags;
  double value;
  bool operator==(const Sample&) const = default;
};

std::vector<Sample> Samples(const model::MetricList& items) {
  std::vector<Sample> out;
  for (const auto& mv : items) {
    EXPECT_EQ(mv->metrictype(), "gauge");
    out.push_back({mv->metric(), mv->tags(), mv->value()});
  }
  return out;
}

TEST(EmitterTest, RecordsBecomeSamplesInOrderAndSetTheGaugesThatMirrorThem) {
  Gauges gauges;
  Emitter emit(gauges, kRows);
  const std::vector<std::string> tags = {"pid=812", "process=my,sql", "user=mysql"};
  emit.Emit({.metric = "test.top.cpu", .tags = tags, .value = 4.85});
  emit.Emit({.metric = "test.memory", .value = 2048});
  emit.Emit({.metric = "test.unmirrored", .tags = {"a=b"}, .value = 1});
  emit.Emit({.metric = "test.established", .value = 17});
  // Labels the record carries come before its tags and are never sent.
  emit.Emit({.metric = "test.top.mem",
             .tags = {"pid=-1", "process=java"},
             .value = 3,
             .labels = {"pid=4242"}});
  // A sample whose gauge must not follow it.
  emit.SampleOnly({.metric = "test.memory", .value = 99});

  EXPECT_EQ(Samples(emit.TakeSamples()),
            (std::vector<Sample>{{"test.top.cpu", "pid=812,process=my_sql,user=mysql", 4.8},
                                 {"test.memory", "", 2048},
                                 {"test.unmirrored", "a=b", 1},
                                 {"test.established", "", 17},
                                 {"test.top.mem", "pid=-1,process=java", 3},
                                 {"test.memory", "", 99}}));
  EXPECT_TRUE(emit.empty());
  // The gauges hold the unrounded values, under the host's own text in the gauge's label order.
  EXPECT_EQ(gauges.ProTopProcessCpu.WithLabelValues({"my,sql", "812"}).Value(), 4.85);
  EXPECT_EQ(gauges.ProTopProcessCpu.SeriesCount(), 1u);
  EXPECT_EQ(gauges.ProMemUsed.Value(), 2048);
  EXPECT_EQ(gauges.ProTcpConnCount.WithLabelValues({"ESTAB"}).Value(), 17);
  EXPECT_EQ(gauges.ProTopProcessMem.WithLabelValues({"java", "4242"}).Value(), 3);
  EXPECT_EQ(gauges.ProTopProcessMem.SeriesCount(), 1u);
}

TEST(EmitterTest, ARecordWithoutALabelKeyStillSendsItsSampleAndSetsNoSeries) {
  testing::LogCapture logs;
  Gauges gauges;
  Emitter emit(gauges, kRows);
  emit.Emit({.metric = "test.top.cpu", .tags = {"process=init"}, .value = 1});
  EXPECT_EQ(Samples(emit.TakeSamples()),
            (std::vector<Sample>{{"test.top.cpu", "process=init", 1}}));
  EXPECT_EQ(gauges.ProTopProcessCpu.SeriesCount(), 0u);
  EXPECT_TRUE(logs.Contains("test.top.cpu has no label for its gauge"));
}

TEST(EmitterTest, PruneRemovesWhatAPassNeitherSetNorKept) {
  Gauges gauges;
  auto top = [](std::string process, std::string pid) {
    return std::vector<std::string>{"pid=" + pid, "process=" + process};
  };
  {
    Emitter first(gauges, kRows);
    for (const char* pid : {"1", "2", "3", "4"}) {
      first.Emit({.metric = "test.top.cpu", .tags = top("w", pid), .value = 1});
      first.Emit({.metric = "test.top.mem", .tags = top("w", pid), .value = 1});
    }
    first.Emit({.metric = "test.established", .value = 5});
    first.Emit({.metric = "test.update.cpu", .value = 1});
    first.Emit({.metric = "test.update.mem", .value = 1});
    first.Prune();
    EXPECT_EQ(gauges.ProTopProcessCpu.SeriesCount(), 4u);
    EXPECT_EQ(gauges.ProAgentUpdateStatus.SeriesCount(), 2u)
        << "rows of one vector keep each other";
  }
  gauges.ProTcpConnCount.WithLabelValues({"LISTEN"}).Set(1);  // set by no row

  Emitter second(gauges, kRows);
  second.Emit({.metric = "test.top.cpu", .tags = top("w", "1"), .value = 2});
  // 2 could not be read this time: kept in both gauges; 3 kept in the memory gauge only; 4 gone.
  second.KeepTags(top("w", "2"));
  second.KeepTags(top("w", "3"), {"test.top.mem"});
  second.Keep({.metric = "test.top.mem", .tags = top("w", "9")});
  second.Prune();
  auto has = [](metrics::GaugeVec& vec, std::string pid) { return vec.Remove({"w", pid}); };
  EXPECT_EQ(gauges.ProTopProcessCpu.SeriesCount(), 2u);
  EXPECT_TRUE(has(gauges.ProTopProcessCpu, "1"));
  EXPECT_TRUE(has(gauges.ProTopProcessCpu, "2"));
  // Kept only where it already was: keeping sets nothing.
  EXPECT_EQ(gauges.ProTopProcessMem.SeriesCount(), 2u);
  EXPECT_TRUE(has(gauges.ProTopProcessMem, "2"));
  EXPECT_TRUE(has(gauges.ProTopProcessMem, "3"));
  EXPECT_EQ(gauges.ProAgentUpdateStatus.SeriesCount(), 0u) << "a pass that set neither item";
  EXPECT_EQ(gauges.ProTcpConnCount.SeriesCount(), 2u) << "a vector no row prunes";
}

// Every family's table must fit the gauges it names: a row that does not would put its values
// into the vector's spare series, which is never shown, or under labels that say the wrong thing.
TEST(MirrorTablesTest, EveryRowFitsItsGauge) {
  const std::pair<const char*, MirrorTable> tables[] = {
      {"cpu", kCpuMirrors},
      {"memory_load_files", kMemoryLoadFilesMirrors},
      {"disk_space", kDiskSpaceMirrors},
      {"disk_io", kDiskIoMirrors},
      {"network", kNetworkMirrors},
      {"sockets_top", kSocketsTopMirrors},
      {"processes", kProcessesMirrors},
      {"agent_self", kAgentSelfMirrors},
  };
  Gauges gauges;
  for (const auto& [family, table] : tables) {
    SCOPED_TRACE(family);
    EXPECT_FALSE(table.empty());
    std::set<std::string> seen;
    for (const MirrorRow& row : table) {
      SCOPED_TRACE(std::string(row.metric));
      EXPECT_TRUE(seen.insert(std::string(row.metric)).second) << "one gauge per metric";
      const LabelRule& rule = row.labels;
      if (std::holds_alternative<metrics::Gauge Gauges::*>(row.gauge)) {
        EXPECT_EQ(rule.source, LabelRule::Source::kNone);
        EXPECT_EQ(row.prune, Pruning::kNo);
        continue;
      }
      const metrics::GaugeVec& vec = gauges.*std::get<metrics::GaugeVec Gauges::*>(row.gauge);
      ASSERT_NE(rule.source, LabelRule::Source::kNone);
      ASSERT_EQ(rule.count, vec.label_names().size());
      if (rule.source == LabelRule::Source::kTagKeys) {
        for (size_t i = 0; i < rule.count; ++i) EXPECT_EQ(rule.items[i], vec.label_names()[i]);
      }
    }
  }
  // Each gauge is fed by one family only: two would overwrite and prune each other's series.
  std::set<std::pair<std::string, std::string>> owners;
  for (const auto& [family, table] : tables) {
    for (const MirrorRow& row : table) {
      std::string name = std::visit([&](auto field) { return (gauges.*field).name(); }, row.gauge);
      owners.insert({name, family});
    }
  }
  std::set<std::string> owned;
  for (const auto& [name, family] : owners) {
    EXPECT_TRUE(owned.insert(name).second) << name << " is mirrored by two families";
  }
}

}  // namespace
}  // namespace agent::collectors
