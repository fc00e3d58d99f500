// The agent's full exposition, checked by Prometheus' own parser and linter (promtool).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::metrics {
namespace {

std::string FindPromtool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(PromtoolTest, AcceptsTheFullAgentExposition) {
  std::string promtool = FindPromtool();
  ASSERT_FALSE(promtool.empty())
      << "promtool not found; it comes with Debian's prometheus package (scripts/install-deps)";

  Gauges g;
  Registry registry;
  ASSERT_TRUE(g.RegisterAtStart(registry).ok());
  ASSERT_TRUE(g.RegisterMemory(registry).ok());

  // Label values as hosts produce them: quotes and backslashes in process names and mount points,
  // non-ASCII names, a line break, and bytes that are not UTF-8 at all.
  const std::vector<std::string> values = {"cpu使用率",  "say \"hi\"", "C:\\dir",
                                           "two\nlines", "bad\xff",    "/"};
  const double samples[] = {0,    1e-05,        16384000,
                            -3.5, std::nan(""), std::numeric_limits<double>::infinity()};
  size_t k = 0;
  for (GaugeVec* v : {&g.ProCpuUsage,
                      &g.ProCpuIowait,
                      &g.ProCpuIrq,
                      &g.ProCpuSoftIrq,
                      &g.ProcCpuIdle,
                      &g.ProcCpuUser,
                      &g.ProcCpuNice,
                      &g.ProcCpuSystem,
                      &g.ProcCpuSteal,
                      &g.ProcCpuGuest,
                      &g.ProIoReadRequests,
                      &g.ProIoWriteRequests,
                      &g.ProIoUtil,
                      &g.ProDfFree,
                      &g.ProDfUsed,
                      &g.ProDfFreePercent,
                      &g.ProDfUsedPercent,
                      &g.ProInodesFree,
                      &g.ProInodesUsed,
                      &g.ProInodesFreePercent,
                      &g.ProInodesUsedPercent,
                      &g.ProIoReadBytes,
                      &g.ProIoWriteBytes,
                      &g.ProNetInBytes,
                      &g.ProNetOutBytes,
                      &g.ProNetInPercent,
                      &g.ProNetOutPercent,
                      &g.ProPluginCurrentLatency,
                      &g.ProPluginMaxLatency,
                      &g.ProPluginFailNum,
                      &g.ProProcessAlive,
                      &g.TransferConnCreateNums,
                      &g.HbsConnCreateNums}) {
    // Three series, of which the first then goes, as the series of a vanished interface or
    // process do.
    std::vector<std::string> gone;
    for (int series = 0; series < 3; ++series) {
      std::vector<std::string> labels;
      for (size_t i = 0; i < v->label_names().size(); ++i) {
        labels.push_back(values[k++ % values.size()]);
      }
      v->WithLabelValues(labels).Set(samples[k % std::size(samples)]);
      if (series == 0) gone = labels;
    }
    v->Remove(gone);
  }
  // A family all of whose series went.
  g.ProNetOutPercent.KeepOnly({});
  for (Gauge* gauge : {&g.ProMemUsed, &g.ProMemFree, &g.ProMemUsedPercent, &g.ProMemFreePercent,
                       &g.ProLoadAvg1Min, &g.ProLoadAvg5Min, &g.ProLoadAvg15Min}) {
    gauge->Set(samples[k++ % std::size(samples)]);
  }

  agent::testing::TempDir dir;
  std::string file = dir.Write("metrics.txt", registry.Render());
  agent::testing::RunResult r = agent::testing::RunToEnd(
      {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file}, dir.path());

  // promtool exits 1 when the text does not parse and 3 when it only has lint findings. Lint
  // findings are about naming style and help texts, which are the system's own and fixed: the
  // one the agent's gauges produce is the empty help of process_alive. Any other finding, and
  // any parse error, is a fault of the exposition.
  const std::set<std::string> expected_lint = {"sys_host_process_alive no help text"};
  std::set<std::string> findings;
  std::istringstream out(r.out + r.err);
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) findings.insert(line);
  }
  EXPECT_TRUE(r.status == 0 || r.status == 3) << "promtool exit status " << r.status << "\n"
                                              << r.out << r.err << "\nexposition:\n"
                                              << agent::testing::ReadFile(file);
  EXPECT_EQ(findings, expected_lint) << "exposition:\n" << agent::testing::ReadFile(file);
}

}  // namespace
}  // namespace agent::metrics
