// The watch storm of a fleet on one ZooKeeper server: N simulated agents (the fleet simulator,
// one session and two watched name-service paths each) against Debian's ZooKeeper started as
// the tests start it, with maxClientCnxns=0. It measures the time to open N sessions; for a
// server that joins and one that leaves, the delay until every agent holds the new list and the
// read rate the server sees; ZooKeeper's CPU and memory; and the reconnect storm after a
// restart of ZooKeeper. Usage:
//   zk_fleet_bench [--sessions N] [--spread-ms W] [--heap-mb M] [--outage-s S]
//                  [--session-timeout-ms T]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "proto/name_node.pb.h"
#include "zk_fleet.h"
#include "zk_process.h"

namespace {

using namespace std::chrono_literals;
using agent::testing::Fleet;
using agent::testing::FleetOptions;
using agent::testing::FleetStats;
using agent::testing::ZkProcess;
using Clock = std::chrono::steady_clock;

struct Args {
  int sessions = 1000;
  int64_t spread_ms = 0;
  int heap_mb = 1024;
  int outage_s = 2;
  int session_timeout_ms = 3000;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (k == "--sessions")
      a.sessions = static_cast<int>(v);
    else if (k == "--spread-ms")
      a.spread_ms = v;
    else if (k == "--heap-mb")
      a.heap_mb = static_cast<int>(v);
    else if (k == "--outage-s")
      a.outage_s = static_cast<int>(v);
    else if (k == "--session-timeout-ms")
      a.session_timeout_ms = static_cast<int>(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      std::exit(2);
    }
  }
  return a;
}

std::string NameNode(const std::string& ip, uint32_t port) {
  kestrel3::NameNodeContent nnc;
  nnc.set_ip(ip);
  nnc.set_port(port);
  return nnc.SerializeAsString();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "median / p99 / last" of a list of milliseconds, and how many there are.
std::string Dist(std::vector<double> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  char buf[160];
  std::snprintf(buf, sizeof buf, "median %.0f ms, p99 %.0f ms, last %.0f ms (%zu agents)", at(0.5),
                at(0.99), ms.back(), ms.size());
  return buf;
}

// ZooKeeper's resident memory, from /proc.
long RssKb(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// The JVM's heap in use after a full collection, through jcmd; 0 when it cannot be read.
long HeapUsedKb(pid_t pid) {
  std::string p = std::to_string(pid);
  std::string gc = "jcmd " + p + " GC.run >/dev/null 2>&1";
  if (std::system(gc.c_str()) != 0) return 0;
  FILE* f = ::popen(("jcmd " + p + " GC.heap_info 2>/dev/null").c_str(), "r");
  if (f == nullptr) return 0;
  char line[512];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* used = std::strstr(line, " used ");
    if (kb == 0 && std::strstr(line, "heap") != nullptr && used != nullptr) {
      kb = std::strtol(used + 6, nullptr, 10);
    }
  }
  ::pclose(f);
  return kb;
}

// A value of the "mntr" answer.
long Mntr(const ZkProcess& zk, const std::string& key) {
  std::string text = zk.FourLetter("mntr");
  size_t at = text.find(key + "\t");
  return at == std::string::npos ? -1
                                 : std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// ZooKeeper's CPU, sampled every 100 ms.
class CpuSampler {
 public:
  explicit CpuSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~CpuSampler() {
    stop_ = true;
    thread_.join();
  }
  void Mark() {
    std::lock_guard lock(mu_);
    mark_ms_ = agent::bench::CpuMs(pid_);
    peak_ = 0;
    window_.clear();
  }
  // CPU seconds since Mark, and the busiest second's share of one core.
  std::string Since() {
    std::lock_guard lock(mu_);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.2f CPU s, busiest second %.0f%% of a core",
                  (agent::bench::CpuMs(pid_) - mark_ms_) / 1000, peak_);
    return buf;
  }
  void set_pid(pid_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
    window_.clear();
  }

 private:
  void Run() {
    while (!stop_) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu_);
      window_.push_back(agent::bench::CpuMs(pid_));
      if (window_.size() > 11) window_.erase(window_.begin());
      // CPU ms over k intervals of 100 ms, divided by k, is the share of one core in percent:
      // over the last ten intervals (a second), or fewer early in a phase.
      if (window_.size() >= 3) {
        peak_ = std::max(
            peak_, (window_.back() - window_.front()) / static_cast<double>(window_.size() - 1));
      }
    }
  }
  std::mutex mu_;
  pid_t pid_;
  double mark_ms_ = 0;
  double peak_ = 0;
  std::vector<double> window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads per second: the busiest one-second window of 100 ms buckets, and the mean over the
// buckets that saw reads.
std::string ReadRate(const std::vector<uint64_t>& buckets) {
  uint64_t peak = 0, total = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    uint64_t sum = 0;
    for (size_t j = i; j < std::min(buckets.size(), i + 10); ++j) sum += buckets[j];
    peak = std::max(peak, sum);
    total += buckets[i];
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "%lu list reads, busiest second %lu reads/s",
                static_cast<unsigned long>(total), static_cast<unsigned long>(peak));
  return buf;
}

// One change: `change` runs, and every agent must end up holding `want`.
void Storm(const char* name, Fleet& fleet, CpuSampler& cpu, const Args& args,
           std::vector<std::string> want, const std::function<void()>& change) {
  fleet.ExpectList("transferns", std::move(want));
  cpu.Mark();
  auto t0 = Clock::now();
  change();
  bool all = WaitFor([&] { return fleet.Stats().current == args.sessions; },
                     std::chrono::seconds(60 + args.spread_ms / 1000));
  std::this_thread::sleep_for(200ms);
  FleetStats s = fleet.Stats();
  std::printf("%s: every agent current: %s after %.2f s; delays %s\n", name, all ? "yes" : "NO",
              Seconds(Clock::now() - t0), Dist(fleet.ReachDelays()).c_str());
  std::printf("%s: watch events arrived %s\n", name, Dist(fleet.WatchDelays()).c_str());
  std::printf("%s: %s; goal N/window %s; ZooKeeper %s\n", name,
              ReadRate(fleet.ReadBuckets()).c_str(),
              args.spread_ms > 0
                  ? std::to_string(args.sessions * 1000 / args.spread_ms).append(" reads/s").c_str()
                  : "none (no spreading)",
              cpu.Since().c_str());
  std::printf("%s: current %d of %d, sessions expired %d, chains ended %d\n", name, s.current,
              s.agents, s.sessions_expired, s.chains_ended);
}

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every session is a descriptor here and one in ZooKeeper, which inherits the limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(args.sessions) + 200) {
    std::fprintf(stderr, "open-file limit %lu is too low for %d sessions\n",
                 static_cast<unsigned long>(lim.rlim_cur), args.sessions);
    return 1;
  }
  std::printf("sessions %d, spread window %ld ms, session timeout %d ms, ZooKeeper heap %d MiB\n",
              args.sessions, static_cast<long>(args.spread_ms), args.session_timeout_ms,
              args.heap_mb);

  ZkProcess zk(agent::testing::ZkProcessOptions{.max_client_cnxns = 0, .heap_mb = args.heap_mb});
  zk.Start();
  CpuSampler cpu(zk.pid());
  Fleet fleet(FleetOptions{
      .connstr = zk.connstr(),
      .sessions = args.sessions,
      .paths = {{"transferns", "/fleet/transfer"}, {"heartbeatns", "/fleet/heartbeat"}},
      .spread_ms = args.spread_ms,
      .session_timeout = std::chrono::milliseconds(args.session_timeout_ms)});
  std::vector<std::string> servers;
  for (int i = 1; i <= 3; ++i) {
    if (!fleet.Create("/fleet/transfer/t" + std::to_string(i), NameNode("127.0.0.1", 8000 + i))
             .ok()) {
      std::fprintf(stderr, "cannot create the name nodes\n");
      return 1;
    }
    servers.push_back("127.0.0.1:" + std::to_string(8000 + i));
  }
  (void)fleet.Create("/fleet/heartbeat/h1", NameNode("127.0.0.2", 9001));
  long heap0 = HeapUsedKb(zk.pid());
  long rss0 = RssKb(zk.pid());

  // Sessions.
  cpu.Mark();
  auto t0 = Clock::now();
  fleet.Start();
  bool up = WaitFor([&] { return fleet.Stats().loaded == args.sessions; }, 120s);
  FleetStats s = fleet.Stats();
  std::printf("sessions: all loaded: %s after %.2f s; connected %s; loaded %s\n", up ? "yes" : "NO",
              Seconds(Clock::now() - t0), Dist(fleet.ConnectDelays()).c_str(),
              Dist(fleet.LoadDelays()).c_str());
  std::printf("sessions: opened %d, expired %d, chains ended %d; ZooKeeper %s\n", s.sessions_opened,
              s.sessions_expired, s.chains_ended, cpu.Since().c_str());
  long heap1 = HeapUsedKb(zk.pid());
  long rss1 = RssKb(zk.pid());
  long watches = Mntr(zk, "zk_watch_count");
  std::printf(
      "memory: heap after GC %ld -> %ld KiB (%.2f KiB per session with its %ld watches in all), "
      "RSS %ld -> %ld KiB\n",
      heap0, heap1, static_cast<double>(heap1 - heap0) / std::max(1, args.sessions), watches, rss0,
      rss1);
  cpu.Mark();
  std::this_thread::sleep_for(5s);
  std::printf("idle: 5 s with %d sessions: ZooKeeper %s\n", args.sessions, cpu.Since().c_str());

  // A server joins, then one leaves.
  std::vector<std::string> joined = servers;
  joined.push_back("127.0.0.1:8004");
  Storm("join", fleet, cpu, args, joined,
        [&] { (void)fleet.Create("/fleet/transfer/t4", NameNode("127.0.0.1", 8004)); });
  std::vector<std::string> left(joined.begin() + 1, joined.end());
  Storm("leave", fleet, cpu, args, left, [&] { (void)fleet.Delete("/fleet/transfer/t1"); });

  // ZooKeeper restarts; a server joins right after it is back.
  std::vector<std::string> after = left;
  after.push_back("127.0.0.1:8005");
  fleet.ExpectList("transferns", after);
  zk.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(args.outage_s));
  zk.Start();
  cpu.set_pid(zk.pid());
  cpu.Mark();
  auto back = Clock::now();
  (void)fleet.Create("/fleet/transfer/t5", NameNode("127.0.0.1", 8005));
  bool reconnected = WaitFor([&] { return fleet.Stats().connected == args.sessions; },
                             std::chrono::seconds(120 + args.spread_ms / 1000));
  double reconnect_s = Seconds(Clock::now() - back);
  bool current = WaitFor([&] { return fleet.Stats().current == args.sessions; },
                         std::chrono::seconds(60 + args.spread_ms / 1000));
  double current_s = Seconds(Clock::now() - back);
  s = fleet.Stats();
  std::printf(
      "restart (down %d s): all sessions back: %s after %.2f s; all lists current: %s after %.2f "
      "s\n",
      args.outage_s, reconnected ? "yes" : "NO", reconnect_s, current ? "yes" : "NO", current_s);
  std::printf(
      "restart: connected %d, current %d of %d; sessions opened %d in all, expired %d, chains "
      "ended %d; ZooKeeper %s, RSS %ld KiB\n",
      s.connected, s.current, s.agents, s.sessions_opened, s.sessions_expired, s.chains_ended,
      cpu.Since().c_str(), RssKb(zk.pid()));
  return 0;
}
