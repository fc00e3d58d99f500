// The kernel-log watcher: lines handled per second with 20 keyword rules (each kernel line also
// rewrites the record file), and the CPU an idle follower spends waiting.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/clock.h"
#include "config/klog_conf.h"
#include "klog/kernel_log.h"
#include "proto/kestrel3.pb.h"

namespace agent::klog {
namespace {

constexpr int kLines = 100000;

// A scratch directory, removed at the end.
struct Scratch {
  std::string path;
  Scratch() {
    char tmpl[] = "/tmp/klog_bench.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string Join(const std::string& rel) const { return path + "/" + rel; }
  std::string Write(const std::string& rel, const std::string& text) const {
    std::ofstream(Join(rel), std::ios::binary) << text;
    return Join(rel);
  }
};

kestrel3::KernelLogConfResponse TwentyRules() {
  kestrel3::KernelLogConfResponse r;
  for (int i = 0; i < 19; ++i) {
    auto* k = r.add_klogconfs();
    k->set_name("keyword number " + std::to_string(i) + "|device fault [0-9]+x");
    k->set_shortname("r" + std::to_string(i));
  }
  auto* k = r.add_klogconfs();
  k->set_name("Out of memory");
  k->set_shortname("oom");
  return r;
}

// One pass over a log of kLines lines, every tenth a hit; `tag` "kernel:" makes them kernel
// lines (handled and recorded), anything else makes them another program's (parsed and skipped).
void RunWatcher(benchmark::State& state, const std::string& tag) {
  Scratch dir;
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += "Jan 12 03:04:05 host " + tag + " [12345.678901] " +
            (i % 10 == 0 ? "Out of memory: Killed process " : "usb 1-1: new device number ") +
            std::to_string(i) + "\n";
  }
  const std::string log = dir.Join("messages");
  config::KlogConfCache rules;
  rules.UpdateKlogConfCache(TwentyRules());
  std::atomic<bool> inited{true};
  common::RealClock clock;
  metrics::GaugeVec warn{{.Name = "kernel_log"}, {"type"}};
  KernelLogWatcher watcher(rules, inited, clock, warn, log, 1 << 30);
  watcher.SetLogDir(dir.path);
  int64_t lines = 0;
  for (auto _ : state) {
    // The follower opens an empty file (nothing to skip), then the whole log is appended.
    state.PauseTiming();
    std::remove(log.c_str());
    dir.Write("messages", "");
    FileFollower f(log);
    f.set_on_open([&] { watcher.PositionOffset(); });
    f.Poll([](const FollowedLine&) {});
    std::ofstream(log, std::ios::app | std::ios::binary) << text;
    state.ResumeTiming();
    lines += static_cast<int64_t>(watcher.Follow(f));
    benchmark::DoNotOptimize(watcher.KernelLog());
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

void BM_WatcherKernelLines20Rules(benchmark::State& state) { RunWatcher(state, "kernel:"); }
void BM_WatcherOtherProgramLines(benchmark::State& state) { RunWatcher(state, "sshd[1]:"); }

void BM_RecordFileRewrite(benchmark::State& state) {
  Scratch dir;
  const std::string rec = dir.Join("kernel.record");
  const std::string line = "Jan 12 03:04:05 host kernel: [12345.678901] Out of memory: Killed";
  for (auto _ : state) benchmark::DoNotOptimize(writeDateToFile(rec, line));
  state.SetItemsProcessed(state.iterations());
}

// CPU of a follower waiting on an unchanging file, over KLOG_IDLE_SECONDS (default 60).
void BM_IdleFollowerCpu(benchmark::State& state) {
  const char* env = std::getenv("KLOG_IDLE_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  Scratch dir;
  const std::string log = dir.Write("messages", "one\n");
  for (auto _ : state) {
    std::stop_source stop;
    double cpu_ms = 0;
    std::thread t([&] {
      FileFollower f(log);
      f.Run([](const FollowedLine&) {}, stop.get_token());
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpu_ms = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.request_stop();
    t.join();
    state.counters["cpu_ms"] = cpu_ms;
    state.counters["seconds"] = seconds;
  }
}

BENCHMARK(BM_WatcherKernelLines20Rules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatcherOtherProgramLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordFileRewrite);
BENCHMARK(BM_IdleFollowerCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace agent::klog

BENCHMARK_MAIN();
