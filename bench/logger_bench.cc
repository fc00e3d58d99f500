// Logger figures: lines per second with two producer threads and rotation on (1 MiB files), and
// what one call costs the caller (median and 99th percentile).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "log/logger.h"

namespace {

namespace fs = std::filesystem;
using agent::log::Glogger;
using agent::log::INFOF;
using agent::log::InitLogger;

std::string BenchDir() {
  static const std::string dir = [] {
    std::string d = fs::temp_directory_path().string() + "/agent_logger_bench";
    fs::remove_all(d);
    return d;
  }();
  return dir;
}

void Setup(const benchmark::State&) {
  fs::remove_all(BenchDir());
  InitLogger(BenchDir(), "agent", ".log", 1, "INFO");
}

void Teardown(const benchmark::State&) {
  Glogger()->Flush();
  fs::remove_all(BenchDir());
}

// Throughput: every line is formatted, queued, written and rotated.
void BM_TwoProducersRotating(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    INFOF("[bench][producer] sample %d of metric %s value %v", ++i, "sys.host.cpu.idle", 97.5);
  }
  if (state.thread_index() == 0) Glogger()->Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoProducersRotating)->Threads(2)->UseRealTime()->Setup(Setup)->Teardown(Teardown);

// The caller's cost per line, measured call by call.
void BM_CallerCostPerLine(benchmark::State& state) {
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  int64_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    INFOF("[bench][producer] sample %d of metric %s value %v", ++i, "sys.host.cpu.idle", 97.5);
    auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back((t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] =
        benchmark::Counter(static_cast<double>(ns[ns.size() / 2]), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(static_cast<double>(ns[ns.size() * 99 / 100]),
                                                  benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_CallerCostPerLine)->Threads(2)->UseRealTime()->Setup(Setup)->Teardown(Teardown);

}  // namespace

BENCHMARK_MAIN();
