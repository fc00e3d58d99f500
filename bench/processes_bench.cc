// Own CPU of one watched-process pass (ProcessMetricsSafe), one state-count pass (ProcessStatus)
// and one tick of every reader of the process table (BM_OneTickOfProcessReaders), beside the bare
// cost of reading the files each pass needs, on a fixture tree of 1000 processes and on this host's
// /proc (20 sleeping copies of sleep started here), both with 5 targets of 4 instances each.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collectors/proc_scan.h"
#include "collectors/process_cpu.h"
#include "collectors/processes.h"
#include "collectors/procfs.h"
#include "collectors/sockets_top.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/host_paths.h"
#include "common/random.h"
#include "config/targets.h"
#include "exec/runner.h"
#include "log/logger.h"
#include "metrics/gauges.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

const std::string kFixture = "/tmp/agent_processes_bench_tree";

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  (void)common::WriteFully(fd, text);
  ::close(fd);
}

// 1000 processes: 5 programs with 4 instances each among 980 others, each with a stat, status,
// cmdline, statm, 8 descriptors and one task.
void BuildFixture() {
  fs::remove_all(kFixture);
  Write(kFixture + "/proc/stat", "cpu  1 1 1 1\nbtime 1699999000\n");
  Write(kFixture + "/proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  8000000 kB\n");
  Write(kFixture + "/proc/sys/kernel/pid_max", "4194304\n");
  for (int pid = 1000; pid < 2000; ++pid) {
    const int i = pid - 1000;
    std::string prog = i < 20 ? "/usr/bin/target" + std::to_string(i % 5) : "/usr/lib/other";
    const std::string dir = kFixture + "/proc/" + std::to_string(pid) + "/";
    Write(dir + "stat", std::to_string(pid) + " (" + fs::path(prog).filename().string() +
                            ") S 1 1 1 0 -1 4194560 100 0 0 0 250 31 0 0 20 0 1 0 98765 "
                            "1000000 512 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0\n");
    Write(dir + "status", "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                              std::to_string(pid) + "\nNgid:\t0\nPid:\t" + std::to_string(pid) +
                              "\nPPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"
                              "FDSize:\t64\nVmRSS:\t2048 kB\nThreads:\t1\n");
    std::string cmdline = prog;
    cmdline.push_back('\0');
    cmdline += "--flag=value";
    cmdline.push_back('\0');
    Write(dir + "cmdline", cmdline);
    Write(dir + "statm", "2000 512 100 1 0 300 0\n");
    fs::create_directories(dir + "fd");
    for (int f = 0; f < 8; ++f) fs::create_symlink("/dev/null", dir + "fd/" + std::to_string(f));
    fs::create_directories(dir + "task/" + std::to_string(pid));
  }
}

std::vector<config::MonitorProcess> FixtureTargets() {
  std::vector<config::MonitorProcess> t;
  for (int i = 0; i < 5; ++i) t.push_back({"target" + std::to_string(i), 1});
  return t;
}

// On this host the targets are 20 copies of sleep under the fixture's 5 names, 4 each, started
// by the benchmark, so the figures do not depend on what else runs here.
class Sleepers {
 public:
  Sleepers() {
    fs::create_directories(kDir);
    for (int i = 0; i < 20; ++i) {
      const std::string prog = kDir + "/target" + std::to_string(i % 5);
      if (!fs::exists(prog)) fs::copy_file("/bin/sleep", prog);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(prog.c_str(), prog.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pids_.push_back(pid);
    }
    ::usleep(200000);  // let them exec before the first pass
  }
  ~Sleepers() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(kDir);
  }

 private:
  const std::string kDir = "/tmp/agent_processes_bench_bin";
  std::vector<pid_t> pids_;
};

// A clock the benchmark moves: one second per pass, so that every pass is a tick of its own.
class TickClock final : public common::Clock {
 public:
  common::WallTime Now() const override { return common::WallTime(mono_.time_since_epoch()); }
  common::MonoTime Monotonic() const override { return mono_; }
  bool SleepUntil(common::MonoTime deadline, std::stop_token) override {
    if (deadline > mono_) mono_ = deadline;
    return true;
  }
  void Advance(common::Duration d) { mono_ += d; }

 private:
  common::MonoTime mono_{std::chrono::hours(1000)};
};

struct Setup {
  common::HostPaths paths;
  collectors::ProcFs procfs{paths};
  TickClock clock;
  metrics::Gauges gauges;
  config::MonitorTargets targets;
  collectors::ProcScanner scanner{
      procfs, clock,
      collectors::ScanInterests{.targets = &targets,
                                .updater_pattern = std::string(collectors::kUpdaterPattern),
                                .self = static_cast<int32_t>(::getpid())}};
  common::RealRandom random;
  // The refresher, which would select pids through the runner, is not run here.
  collectors::ProcessCpu cpu{procfs,
                             clock,
                             static_cast<int32_t>(::getpid()),
                             [] { return absl::NotFoundError("none"); },
                             exec::RealRunner(),
                             random};
  collectors::Processes processes{scanner, clock, gauges, cpu};

  explicit Setup(const std::string& root) : paths(root) {
    // As the refresher would have left it: every process has a CPU percent.
    if (auto pids = procfs.Pids(); pids.ok()) {
      for (int32_t pid : *pids) cpu.addProcessStat(pid, 1.5);
    }
    targets.MonitorProcesses.Set(
        std::make_shared<const std::vector<config::MonitorProcess>>(FixtureTargets()));
  }
};

std::string Root(const benchmark::State& state) { return state.range(0) == 0 ? kFixture : "/"; }

void BM_ProcessMetricsSafe(benchmark::State& state) {
  Setup s(Root(state));
  size_t values = 0;
  for (auto _ : state) {
    s.clock.Advance(std::chrono::seconds(1));
    values = s.processes.ProcessMetricsSafe()->size();
  }
  state.counters["values"] = static_cast<double>(values);
}

void BM_ProcessStatus(benchmark::State& state) {
  Setup s(Root(state));
  for (auto _ : state) {
    s.clock.Advance(std::chrono::seconds(1));
    benchmark::DoNotOptimize(s.processes.ProcessStatus());
  }
}

// Every reader of the process table at one tick, as a 1 s cadence runs them: the busiest five,
// the watched processes, the state counts, the task count, the updater looked up by the
// agent's collector and by its CPU refresher, and the watched processes' CPU selection.
void BM_OneTickOfProcessReaders(benchmark::State& state) {
  Setup s(Root(state));
  collectors::NativeTop top(s.scanner, s.clock, static_cast<int32_t>(::getpid()));
  collectors::CmdlineLookup updater(s.scanner);
  (void)top.Read();
  size_t values = 0;
  for (auto _ : state) {
    s.clock.Advance(std::chrono::seconds(1));
    values = top.Read()->size();
    values += s.processes.ProcessMetricsSafe()->size();
    values += s.processes.ProcessStatus()->size();
    values += s.processes.ProcessPercent()->size();
    benchmark::DoNotOptimize(updater());
    benchmark::DoNotOptimize(updater());
    auto scan = s.scanner.Get();
    benchmark::DoNotOptimize((*scan)->Matches().selected);
  }
  state.counters["values"] = static_cast<double>(values);
  state.counters["scans/pass"] = benchmark::Counter(
      static_cast<double>(s.scanner.counters().scans.load()), benchmark::Counter::kAvgIterations);
}

void ReadAll(const std::string& path) { benchmark::DoNotOptimize(common::ToString(path)); }

int CountDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// The files a watched-process pass needs, read with nothing done to them: the /proc listing,
// every command line once, and for each matching instance its stat, statm and descriptor
// directory, plus /proc/stat and /proc/meminfo once.
void BM_BareReadsWatched(benchmark::State& state) {
  Setup s(Root(state));
  std::vector<int32_t> matched;
  if (auto scan = s.scanner.Get(); scan.ok()) {
    for (const auto& found : (*scan)->Matches().instances) {
      matched.insert(matched.end(), found.begin(), found.end());
    }
  }
  for (auto _ : state) {
    auto pids = s.procfs.Pids();
    for (int32_t pid : *pids) ReadAll(s.procfs.PidPath(pid, "cmdline"));
    for (int32_t pid : matched) {
      ReadAll(s.procfs.PidPath(pid, "stat"));
      ReadAll(s.procfs.PidPath(pid, "statm"));
      benchmark::DoNotOptimize(CountDir(s.procfs.PidPath(pid, "fd")));
    }
    ReadAll(s.paths.Proc("stat"));
    ReadAll(s.paths.Proc("meminfo"));
  }
  state.counters["instances"] = static_cast<double>(matched.size());
}

// The files a state-count pass needs: the listing and every status file.
void BM_BareReadsStatus(benchmark::State& state) {
  Setup s(Root(state));
  for (auto _ : state) {
    auto pids = s.procfs.Pids();
    for (int32_t pid : *pids) ReadAll(s.procfs.PidPath(pid, "status"));
  }
}

// Argument 0: the fixture of 1000 processes; 1: this host.
BENCHMARK(BM_ProcessMetricsSafe)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReadsWatched)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReadsStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneTickOfProcessReaders)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  agent::log::InitLogger("/tmp/agent_processes_bench_log", "agent", ".log", 50, "INFO");
  agent::BuildFixture();
  agent::Sleepers sleepers;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agent::log::ShutdownLogger();
  std::filesystem::remove_all(agent::kFixture);
  return 0;
}
