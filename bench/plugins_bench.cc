// The agent's own CPU per plugin run of a trivial script (check, fork/exec, wait, decode, send
// to a sender that drops the values) beside a bare fork/exec and wait of the same script, and the
// threads and resident memory that 10 000 assigned plugins add to none.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "fake_sender.h"
#include "log/logger.h"
#include "plugins/plugins.h"
#include "plugins/script.h"

namespace agent::plugins {
namespace {

constexpr char kScript[] =
    "#!/bin/sh\necho '[{\"Tags\":\"disk=sda\",\"Value\":1},{\"Tags\":\"disk=sdb\",\"Value\":2}]'\n";

// CPU seconds of this process (all its threads, not its children).
double SelfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/plugins_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    log::InitLogger(dir + "/log", "agent", ".log", 50, "ERROR");
    std::filesystem::create_directories(dir + "/plugins");
    ::chmod((dir + "/plugins").c_str(), 0755);  // the run refuses one others may write to
    path = dir + "/plugins/bench.sh";
    std::ofstream(path) << kScript;
    ::chmod(path.c_str(), 0755);
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.plugin.dir = dir + "/plugins/";
    config.Replace(cfg);
  }
  ~Setup() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::string path;
  config::ConfigStore config;
};

// The bare fork/exec and wait; with `waiter`, the wait happens on a thread started per run, as
// the command runner's waiting task does for the collectors' commands, to show what that costs.
void BareForkExec(benchmark::State& state, bool waiter) {
  Setup s;
  char* argv[] = {s.path.data(), nullptr};
  const double cpu0 = SelfCpu();
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid;
    ::posix_spawn(&pid, s.path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    auto drain_and_reap = [&] {
      char buf[4096];
      for (ssize_t k; (k = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, k);
      ::close(out[0]);
      int st;
      ::waitpid(pid, &st, 0);
    };
    if (waiter) {
      std::thread(drain_and_reap).join();
    } else {
      drain_and_reap();
    }
    benchmark::DoNotOptimize(text);
  }
  state.counters["agent_cpu_us_per_run"] =
      (SelfCpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
}
void BM_BareForkExec(benchmark::State& state) { BareForkExec(state, false); }
void BM_BareForkExecWaitThread(benchmark::State& state) { BareForkExec(state, true); }
BENCHMARK(BM_BareForkExec)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareForkExecWaitThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PluginRun(benchmark::State& state) {
  Setup s;
  common::RealClock clock;
  common::RealRandom random;
  PluginStats stats;
  int64_t sent = 0;
  testing::FakeSender sender;
  sender.on_send = [&](MetricValues* v) {
    sent += v->size();
    return absl::OkStatus();
  };
  PluginRunner runner(s.config, clock, random, stats, sender, {});
  MonitorItem item;
  item.set_scriptname("bench.sh");
  item.set_scriptmd5(Md5Hex(kScript));
  item.set_metricname("bench.metric");
  item.set_frequency(60);
  const double cpu0 = SelfCpu();
  for (auto _ : state) runner.PluginRun(item);
  state.counters["agent_cpu_us_per_run"] =
      (SelfCpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
  if (sent != 3 * static_cast<int64_t>(state.iterations())) state.SkipWithError("values lost");
}
BENCHMARK(BM_PluginRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The check a run makes of the script in place: the directory's and the file's owner and mode,
// the digest read from the open file, the mode set. Part of BM_PluginRun's figure.
void BM_CheckScript(benchmark::State& state) {
  Setup s;
  const std::string digest = Md5Hex(kScript);
  const double cpu0 = SelfCpu();
  for (auto _ : state) {
    absl::StatusOr<ScriptFile> f = checkScript("", s.dir + "/plugins/", "bench.sh", digest);
    if (!f.ok()) state.SkipWithError("check failed");
  }
  state.counters["agent_cpu_us_per_run"] =
      (SelfCpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckScript)->UseRealTime()->Unit(benchmark::kMicrosecond);

int64_t RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

int Threads() {
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// Threads and resident memory with `state.range(0)` plugins assigned (each waiting for its first
// run, an hour away) against the same process before any was.
void BM_AssignedPlugins(benchmark::State& state) {
  Setup s;
  common::RealClock clock;
  common::RealRandom random;
  PluginStats stats;
  testing::FakeSender sender;
  PluginRunner runner(s.config, clock, random, stats, sender, {});
  const int plugins = static_cast<int>(state.range(0));
  std::map<std::string, MonitorItem> items;
  for (int i = 0; i < plugins; ++i) {
    MonitorItem item;
    item.set_scriptname("p" + std::to_string(i) + ".sh");
    item.set_scriptmd5(Md5Hex(item.scriptname()));
    item.set_metricname("bench.metric");
    item.set_frequency(3600);
    items[item.scriptmd5()] = std::move(item);
  }
  for (auto _ : state) {
    const int threads_before = Threads();
    const int64_t rss_before = RssKb();
    PluginSet set(runner);
    set.AddNewPlugins(items);
    // The scheduler starts the run slots on its first pass.
    for (int i = 0; i < 1000 && plugins > 0 && set.pool().Workers() < 8; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["threads_added"] = Threads() - threads_before;
    state.counters["rss_added_kib"] = static_cast<double>(RssKb() - rss_before);
  }
}
BENCHMARK(BM_AssignedPlugins)->Arg(0)->Arg(10000)->Iterations(1);

}  // namespace
}  // namespace agent::plugins

BENCHMARK_MAIN();
