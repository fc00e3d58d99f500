// A soak of the collectors' gauge updates on a host whose pids and interfaces churn: every
// one-second pass the five busiest processes have new pids, a virtual interface appears and an
// older one vanishes, and now and then a loop device comes and goes. The host root is a
// temporary tree the soak rewrites before each pass; the clock is a fake one moved a second per
// pass, so a simulated half hour (1800 passes) takes a second or two.
//
// What it shows: the number of series the gauges hold and the exposition shows, and the
// process's resident memory, at checkpoints through the run. Both should stay flat once the
// first passes have created the steady set of series.
//
// `gauge_soak_bench --soak_passes=N` runs one soak of N passes and prints its checkpoints.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/memory_load_files.h"
#include "collectors/network.h"
#include "collectors/sockets_top.h"
#include "common/file.h"
#include "common/format.h"
#include "common/host_paths.h"
#include "common/parse.h"
#include "config/config.h"
#include "exec/runner.h"
#include "fake_clock.h"
#include "log/logger.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Interfaces that live this many passes; one new one every pass.
constexpr int kVethLife = 3;
// A loop device appears every this many passes and lives twice as long.
constexpr int kLoopEvery = 30;

// The resident memory of this process in KiB (its own statm, not the host root's).
long RssKib() {
  auto text = common::ToString("/proc/self/statm");
  if (!text.ok()) return -1;
  auto words = common::Fields(*text);
  if (words.size() < 2) return -1;
  return static_cast<long>(common::ParseUintOr(words[1]) *
                           static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024);
}

// The series lines of an exposition: every line that is not a comment.
size_t ExposedSeries(const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    n += end > at && text[at] != '#';
    at = end + 1;
  }
  return n;
}

struct Checkpoint {
  int pass;
  size_t exposed;  // series in the exposition
  size_t held;     // series the gauge families hold, exposed or not
  long rss_kib;
};

// top, the descriptor count and ss, as the shell would answer them: five busy processes whose
// pids are new every pass. Nothing is recorded, so the soak measures the collectors alone.
class SoakShell final : public exec::CommandRunner {
 public:
  explicit SoakShell(const int& pass) : pass_(pass) {}

  exec::CommandOutput Run(std::string_view cmd, std::chrono::nanoseconds, int) override {
    if (cmd.starts_with("top")) {
      std::string out =
          "top - 10:00:00 up 1 day,  1 user,  load average: 0.15, 0.10, 0.05\n\n"
          "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";
      for (int i = 0; i < 5; ++i) {
        const int pid = 10000 + 5 * pass_ + i;
        out += common::Sprintf(
            "%7d root      20   0   12345   6789   1234 R  %d.0   0.%d   0:00.%02d "
            "job%d\n",
            pid, 50 - i, i, i, pid % 7);
      }
      return {out, absl::OkStatus(), false};
    }
    if (cmd.starts_with("ls")) return {"14\n", absl::OkStatus(), false};
    if (cmd.starts_with("ss")) return {"ESTAB 12\nTIME-WAIT 3\n", absl::OkStatus(), false};
    return {"", absl::UnknownError("exit status 1"), false};
  }
  exec::CommandOutput RunProgram(const exec::CommandSpec&, std::chrono::nanoseconds, int) override {
    return {"", absl::UnknownError("exit status 1"), false};
  }

 private:
  const int& pass_;
};

class SoakHost {
 public:
  SoakHost() : root_(MakeRoot()), paths_(root_) {
    config::GlobalConfig cfg;
    cfg.collector.diskstats.device_name.whitelist = {"^sd", "^loop"};
    config_.Replace(cfg);
    (void)gauges_.RegisterAtStart(registry_);
    Write("proc/meminfo",
          "MemTotal: 16000000 kB\nMemFree: 4000000 kB\nMemAvailable: 9000000 kB\n"
          "Buffers: 100000 kB\nCached: 3000000 kB\nSwapTotal: 2000000 kB\n"
          "SwapFree: 1500000 kB\n");
    Write("sys/class/net/eth0/speed", "1000\n");
  }
  ~SoakHost() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // One second of the host: the history refreshes, then every collector.
  void Pass() {
    clock_.Advance(std::chrono::seconds(1));
    WriteHost();
    (void)cpu_.UpdateCpuStat();
    (void)io_.UpdateDiskStats();
    (void)net_.UpdateIfStats();
    (void)cpu_.CpuMetrics();
    (void)io_.IOStatsMetrics();
    (void)net_.NetMetrics();
    (void)top_.Top();
    (void)top_.SocketStatSummaryMetrics();
    (void)mlf_.MemMetrics();
    (void)mlf_.LoadAvgMetrics();
    ++pass_;
  }

  Checkpoint Measure() {
    size_t held = 0;
    for (const metrics::GaugeVec* v : {&gauges_.ProCpuUsage,
                                       &gauges_.ProCpuIowait,
                                       &gauges_.ProCpuIrq,
                                       &gauges_.ProCpuSoftIrq,
                                       &gauges_.ProcCpuIdle,
                                       &gauges_.ProcCpuUser,
                                       &gauges_.ProcCpuNice,
                                       &gauges_.ProcCpuSystem,
                                       &gauges_.ProcCpuSteal,
                                       &gauges_.ProcCpuGuest,
                                       &gauges_.ProCpuSoftIrqHigher50,
                                       &gauges_.ProCpuSoftIrqHigher70,
                                       &gauges_.ProCpuSoftIrqHigher85,
                                       &gauges_.ProCpuSoftIrqHigher90,
                                       &gauges_.ProIoReadRequests,
                                       &gauges_.ProIoWriteRequests,
                                       &gauges_.ProIoUtil,
                                       &gauges_.ProIoReadBytes,
                                       &gauges_.ProIoWriteBytes,
                                       &gauges_.ProNetInBytes,
                                       &gauges_.ProNetOutBytes,
                                       &gauges_.ProNetInPercent,
                                       &gauges_.ProNetOutPercent,
                                       &gauges_.ProTcpConnCount,
                                       &gauges_.ProTopProcessCpu,
                                       &gauges_.ProTopProcessMem,
                                       &gauges_.ProTopProcessOpenFile}) {
      held += v->SeriesCount();
    }
    return Checkpoint{pass_, ExposedSeries(registry_.Render()), held, RssKib()};
  }

 private:
  static std::string MakeRoot() {
    char tmpl[] = "/tmp/gauge_soak_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return dir;
  }
  void Write(const std::string& rel, const std::string& content) {
    const fs::path path = fs::path(root_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << content;
  }

  void WriteHost() {
    const uint64_t p = static_cast<uint64_t>(pass_) + 1;
    // Two processors, each 30 % busy.
    std::string stat;
    for (const char* cpu : {"cpu ", "cpu0", "cpu1"}) {
      const uint64_t scale = cpu[3] == ' ' ? 2 : 1;
      stat += common::Sprintf("%s %d 0 %d %d 0 0 0 0 0 0\n", cpu, 20 * p * scale, 10 * p * scale,
                              70 * p * scale);
    }
    Write("proc/stat", stat + "ctxt 1\n");

    // sda always; loop<k> for k whose life covers this pass.
    std::string disks;
    auto disk = [&](const std::string& name, int minor, uint64_t n) {
      disks += common::Sprintf("   8 %7d %s %d 0 %d %d %d 0 %d %d 0 %d 0 0 0 0 0 0 0\n", minor,
                               name, 10 * n, 80 * n, 5 * n, 4 * n, 32 * n, 3 * n, 7 * n);
    };
    disk("sda", 0, p);
    for (int k = pass_ / kLoopEvery - 1; k <= pass_ / kLoopEvery; ++k) {
      if (k >= 0) disk("loop" + std::to_string(k), 100 + k, p);
    }
    Write("proc/diskstats", disks);

    // lo and eth0 always; veth<k> for the kVethLife newest k.
    std::string dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
        "errs drop fifo colls carrier compressed\n";
    auto iface = [&](const std::string& name, uint64_t n) {
      dev += common::Sprintf("%s: %d %d 0 0 0 0 0 0 %d %d 0 0 0 0 0 0\n", name, 1500 * n, n,
                             900 * n, n);
    };
    iface("lo", p);
    iface("eth0", p);
    for (int k = pass_; k < pass_ + kVethLife; ++k) {
      const std::string name = "veth" + std::to_string(k);
      if (k == pass_ + kVethLife - 1) Write("sys/class/net/" + name + "/speed", "10000\n");
      // Counters that grow every pass, from wherever the interface starts.
      iface(name, 3 * p + 3 - static_cast<uint64_t>(k - pass_));
    }
    std::error_code ec;
    if (pass_ > 0) fs::remove_all(root_ + "/sys/class/net/veth" + std::to_string(pass_ - 1), ec);
    Write("proc/net/dev", dev);
    Write("proc/loadavg", "0.15 0.10 0.05 1/118 27209\n");
  }

  int pass_ = 0;
  std::string root_;
  common::HostPaths paths_;
  config::ConfigStore config_;
  testing::FakeClock clock_;
  common::RealRandom random_;
  metrics::Gauges gauges_;
  metrics::Registry registry_;
  collectors::Cpu cpu_{paths_, gauges_};
  collectors::DiskIo io_{paths_, gauges_, config_, clock_, [] { return std::string("6.1.0"); }};
  collectors::Network net_{paths_, config_, clock_, gauges_};
  SoakShell shell_{pass_};
  collectors::SocketsTop top_{gauges_, random_, shell_};
  collectors::MemoryLoadFiles mlf_{paths_, gauges_, registry_};
};

// Runs `passes` passes and returns the checkpoints: after the first pass, after a simulated
// minute, then every tenth of the run.
std::vector<Checkpoint> Soak(int passes) {
  SoakHost host;
  std::vector<Checkpoint> out;
  for (int i = 1; i <= passes; ++i) {
    host.Pass();
    if (i == 1 || i == 60 || (passes >= 10 && i % (passes / 10) == 0))
      out.push_back(host.Measure());
  }
  return out;
}

void Print(const std::vector<Checkpoint>& points) {
  std::printf("%8s %10s %10s %10s\n", "pass", "exposed", "held", "rss_kib");
  for (const Checkpoint& c : points) {
    std::printf("%8d %10zu %10zu %10ld\n", c.pass, c.exposed, c.held, c.rss_kib);
  }
}

void BM_GaugeSoak(benchmark::State& state) {
  const int passes = static_cast<int>(state.range(0));
  std::vector<Checkpoint> points;
  const std::clock_t start = std::clock();
  for (auto _ : state) points = Soak(passes);
  // CPU rather than wall time: the machine is shared, and the pass also writes the host's files.
  const double cpu_secs = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  Print(points);
  // From the simulated minute on, when the steady set of series exists.
  const Checkpoint& minute = points[1];
  const Checkpoint& last = points.back();
  state.counters["held_series_at_1min"] = static_cast<double>(minute.held);
  state.counters["held_series_at_end"] = static_cast<double>(last.held);
  state.counters["exposed_series_at_end"] = static_cast<double>(last.exposed);
  state.counters["rss_kib_at_1min"] = static_cast<double>(minute.rss_kib);
  state.counters["rss_kib_at_end"] = static_cast<double>(last.rss_kib);
  state.counters["cpu_us_per_pass"] =
      cpu_secs * 1e6 / passes / static_cast<double>(state.iterations());
}
// 30 simulated minutes, and a simulated day.
BENCHMARK(BM_GaugeSoak)->Arg(1800)->Arg(86400)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  // Warnings of the collectors would go to a log directory under the working directory.
  char log_dir[] = "/tmp/gauge_soak_log_XXXXXX";
  if (mkdtemp(log_dir) == nullptr) return 1;
  (void)agent::log::TryInitLogger(log_dir, "soak", ".log", 50, "ERROR");
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--soak_passes=", 14) == 0) {
      agent::Print(agent::Soak(std::atoi(argv[i] + 14)));
      agent::log::ShutdownLogger();
      std::filesystem::remove_all(log_dir);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agent::log::ShutdownLogger();
  std::filesystem::remove_all(log_dir);
  return 0;
}
