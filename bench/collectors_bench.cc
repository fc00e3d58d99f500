// What one pass of the CPU, memory, load and open-file collectors costs on this host, what
// rendering the exposition costs, and, in the same run, what Prometheus' node exporter spends
// per scrape of the same families (its own CPU time, read from /proc).
//
// `collectors_bench --passes=N` runs N passes and nothing else, for instruction counts under
// callgrind (subtract a run with --passes=0 and divide by N).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/resource.h>
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/disk_space.h"
#include "collectors/memory_load_files.h"
#include "collectors/network.h"
#include "collectors/sockets_top.h"
#include "common/file.h"
#include "common/host_paths.h"
#include "common/parse.h"
#include "common/random.h"
#include "free_port.h"
#include "governance/cgroups.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "process_cpu.h"

extern char** environ;

namespace agent {
namespace {

using bench::CpuTicks;

struct Host {
  common::HostPaths paths{"/"};
  metrics::Gauges gauges;
  metrics::Registry registry;
  collectors::Cpu cpu{paths, gauges};
  collectors::MemoryLoadFiles mlf{paths, gauges, registry};

  Host() {
    (void)gauges.RegisterAtStart(registry);
    (void)cpu.UpdateCpuStat();
    (void)cpu.UpdateCpuStat();
  }
  // The history refresh that feeds the CPU collector is counted with the pass.
  size_t Pass() {
    (void)cpu.UpdateCpuStat();
    size_t n = cpu.CpuMetrics()->size();
    if (auto m = mlf.MemMetrics()) n += m->size();
    if (auto l = mlf.LoadAvgMetrics()) n += l->size();
    if (auto f = mlf.OpenFileNum()) n += f->size();
    return n;
  }
};

void BM_CollectorPass(benchmark::State& state) {
  Host host;
  size_t samples = 0;
  for (auto _ : state) samples = host.Pass();
  state.counters["samples_per_pass"] = static_cast<double>(samples);
}
BENCHMARK(BM_CollectorPass)->Unit(benchmark::kMicrosecond);

void BM_RenderExposition(benchmark::State& state) {
  Host host;
  host.Pass();  // cpu series for every processor, memory registered
  (void)host.gauges.RegisterMemory(host.registry);
  // A host with a few file systems, disks and interfaces, as the later collectors fill them.
  for (int i = 0; i < 6; ++i) {
    std::string dev = "/dev/sda" + std::to_string(i), mnt = "/data" + std::to_string(i);
    for (auto* g :
         {&host.gauges.ProDfFree, &host.gauges.ProDfUsed, &host.gauges.ProDfFreePercent,
          &host.gauges.ProDfUsedPercent, &host.gauges.ProInodesFree, &host.gauges.ProInodesUsed,
          &host.gauges.ProInodesFreePercent, &host.gauges.ProInodesUsedPercent}) {
      g->WithLabelValues({dev, mnt}).Set(1234567.0 * i);
    }
    for (auto* g :
         {&host.gauges.ProIoReadRequests, &host.gauges.ProIoWriteRequests, &host.gauges.ProIoUtil,
          &host.gauges.ProIoReadBytes, &host.gauges.ProIoWriteBytes, &host.gauges.ProNetInBytes,
          &host.gauges.ProNetOutBytes, &host.gauges.ProNetInPercent,
          &host.gauges.ProNetOutPercent}) {
      g->WithLabelValues({"sd" + std::to_string(i)}).Set(42.5 * i);
    }
  }
  size_t bytes = 0, series = 0;
  for (auto _ : state) {
    std::string text = host.registry.Render();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  std::string text = host.registry.Render();
  for (char c : text) series += c == '\n';
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["lines"] = static_cast<double>(series);
}
BENCHMARK(BM_RenderExposition)->Unit(benchmark::kMicrosecond);

// A clock that moves a second at every reading, so each pass has a one-second window to report.
class SteppingClock final : public common::Clock {
 public:
  common::WallTime Now() const override {
    return common::WallTime(std::chrono::seconds(++n_)) + base_;
  }
  common::MonoTime Monotonic() const override {
    return common::MonoTime(std::chrono::seconds(++n_));
  }
  bool SleepUntil(common::MonoTime, std::stop_token) override { return true; }

 private:
  std::chrono::seconds base_{1700000000};
  mutable int64_t n_ = 0;
};

// Disk capacity, disk I/O (refresh + collector) and network (refresh + collector) on this
// host's real files.
void BM_HostCollectorsPass(benchmark::State& state) {
  common::HostPaths paths("/");
  metrics::Gauges gauges;
  config::ConfigStore config;
  config::GlobalConfig cfg;
  // What the example configuration selects: file systems on /dev, the usual block devices.
  cfg.collector.filesys.mount_device.whitelist = {"^/dev/"};
  cfg.collector.diskstats.device_name.whitelist = {"^sd", "^vd", "^xvd", "^hd", "^nvme", "^dm-"};
  config.Replace(cfg);
  SteppingClock clock;
  common::RealClock real;
  std::string release = governance::KernelRelease().value_or("6.1.0");
  collectors::DiskSpace df(paths, gauges, config, real);
  collectors::DiskIo io(paths, gauges, config, clock, [release] { return release; });
  collectors::Network net(paths, config, clock, gauges);
  (void)io.UpdateDiskStats();
  (void)net.UpdateIfStats();
  size_t samples = 0;
  for (auto _ : state) {
    samples = 0;
    if (auto r = df.DfMetrics()) samples += r->size();
    (void)io.UpdateDiskStats();
    if (auto r = io.IOStatsMetrics()) samples += r->size();
    (void)net.UpdateIfStats();
    if (auto r = net.NetMetrics()) samples += r->size();
  }
  state.counters["samples_per_pass"] = static_cast<double>(samples);
}
BENCHMARK(BM_HostCollectorsPass)->Unit(benchmark::kMicrosecond);

double CpuMsOf(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The two collectors that run shell pipelines: CPU of the agent and of its children per pass.
void BM_CommandCollectorsPass(benchmark::State& state) {
  metrics::Gauges gauges;
  common::RealRandom random;
  collectors::SocketsTop st(gauges, random);
  const double self0 = CpuMsOf(RUSAGE_SELF), children0 = CpuMsOf(RUSAGE_CHILDREN);
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(st.Top());
    benchmark::DoNotOptimize(st.SocketStatSummaryMetrics());
    ++n;
  }
  state.counters["agent_cpu_ms_per_pass"] = (CpuMsOf(RUSAGE_SELF) - self0) / n;
  state.counters["children_cpu_ms_per_pass"] = (CpuMsOf(RUSAGE_CHILDREN) - children0) / n;
}
BENCHMARK(BM_CommandCollectorsPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One plain HTTP/1.0 GET on 127.0.0.1; the body length, or -1.
long Scrape(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const char req[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)common::WriteFully(fd, req);
  long total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

void ExporterScrape(benchmark::State& state, std::vector<const char*> collectors);

void BM_NodeExporterScrape(benchmark::State& state) {
  ExporterScrape(state, {"--collector.cpu", "--collector.meminfo", "--collector.loadavg",
                         "--collector.filefd"});
}
BENCHMARK(BM_NodeExporterScrape)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_NodeExporterHostScrape(benchmark::State& state) {
  ExporterScrape(state, {"--collector.filesystem", "--collector.diskstats", "--collector.netdev"});
}
BENCHMARK(BM_NodeExporterHostScrape)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ExporterScrape(benchmark::State& state, std::vector<const char*> collectors) {
  const char* exe = "/usr/bin/prometheus-node-exporter";
  if (::access(exe, X_OK) != 0) {
    state.SkipWithError("prometheus-node-exporter is not installed (scripts/install-deps)");
    return;
  }
  int port = testing::FreeLoopbackPort();
  std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
  std::vector<const char*> argv = {exe, listen.c_str(), "--collector.disable-defaults"};
  argv.insert(argv.end(), collectors.begin(), collectors.end());
  argv.push_back("--log.level=error");
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
    state.SkipWithError("cannot start the node exporter");
    return;
  }
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Scrape(port) > 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    state.SkipWithError("the node exporter did not answer");
    return;
  }
  for (int i = 0; i < 20; ++i) Scrape(port);  // warm up
  uint64_t before = CpuTicks(pid);
  int64_t scrapes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Scrape(port));
    ++scrapes;
  }
  uint64_t ticks = CpuTicks(pid) - before;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  double ms = 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  state.counters["exporter_cpu_ms_per_scrape"] = ms / static_cast<double>(scrapes);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--passes=", 9) == 0) {
      int n = std::atoi(argv[i] + 9);
      agent::Host host;
      size_t samples = 0;
      for (int k = 0; k < n; ++k) samples += host.Pass();
      std::printf("%d passes, %zu samples\n", n, samples);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
