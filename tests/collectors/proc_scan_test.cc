#include "collectors/proc_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "collectors/process_cpu.h"
#include "collectors/processes.h"
#include "collectors/sockets_top.h"
#include "fake_clock.h"
#include "fake_proc.h"
#include "fake_runner.h"
#include "metrics/gauges.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using testing::Args;
using testing::FakeProcess;
using testing::WriteProcess;

FakeProcess Proc(int32_t pid, std::string comm, char state, std::string cmdline, uint64_t utime,
                 uint64_t starttime = 100) {
  FakeProcess p;
  p.pid = pid;
  p.comm = std::move(comm);
  p.state = state;
  p.cmdline = std::move(cmdline);
  p.utime = utime;
  p.starttime = starttime;
  return p;
}

// Every consumer of the process table, on one scanner, over a host root rewritten per pass.
struct Host {
  testing::TempDir root;
  common::HostPaths paths{root.path()};
  testing::FakeClock clock;
  metrics::Gauges gauges;
  config::MonitorTargets targets;
  ProcFs fs{paths, ProcUnits{.clock_ticks = 100, .page_size = 4096}};
  ProcScanner scanner{
      fs, clock,
      ScanInterests{
          .targets = &targets, .updater_pattern = std::string(kUpdaterPattern), .self = 40}};
  testing::FakeRunner runner;
  common::RealRandom random;
  ProcessCpu cpu{fs,     clock, 40, [] { return absl::NotFoundError("process not exist"); },
                 runner, random};
  Processes processes{scanner, clock, gauges, cpu};
  NativeTop top{scanner, clock, 40};
  CmdlineLookup updater{scanner};

  void Set(const std::vector<FakeProcess>& procs) {
    std::filesystem::remove_all(root.Join("proc"));
    root.Write("proc/stat", "cpu  1 1 1 1\nbtime 1699999000\n");
    root.Write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         500 kB\n");
    root.Write("proc/sys/kernel/pid_max", "40\n");
    root.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\nwww-data:x:33:33::/var/www:/bin/false\n");
    for (const FakeProcess& p : procs) WriteProcess(root, p);
  }
  std::map<std::string, int64_t> Counts() const {
    const ScanCounters& c = scanner.counters();
    return {{"scans", c.scans.load()},          {"stat", c.stat_reads.load()},
            {"status", c.status_reads.load()},  {"cmdline", c.cmdline_reads.load()},
            {"task dirs", c.task_lists.load()}, {"fd dirs", c.fd_lists.load()}};
  }
};

std::vector<std::pair<std::string, double>> Values(const model::CollectResult& r,
                                                   std::string_view metric = {}) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& mv : *r) {
    if (metric.empty() || mv->metric() == metric) {
      out.emplace_back(metric.empty() ? mv->metric() : mv->tags(), mv->value());
    }
  }
  return out;
}

// One tree of processes feeds the busiest five, the watched processes and their CPU selection,
// the state counts, the task count and the updater lookup from one scan, each file read at most
// once. Between the two passes pid 23 goes to a new process; in the second, pid 60 ends after
// the listing and pid 61 after its stat was read.
TEST(ProcScan, OneScanFeedsEveryConsumer) {
  Host h;
  h.targets.MonitorProcesses.Set(std::make_shared<const std::vector<config::MonitorProcess>>(
      std::vector<config::MonitorProcess>{{"nginx", 1}, {"worker", 2}}));
  FakeProcess init = Proc(1, "init", 'S', Args({"/sbin/init"}), 10);
  init.ppid = 0;
  FakeProcess kthreadd = Proc(2, "kthreadd", 'S', "", 0);
  kthreadd.ppid = 0;
  FakeProcess kworker = Proc(3, "kworker/0:1", 'I', "", 100);
  kworker.ppid = 2;  // a kernel thread: not among the state counts
  FakeProcess master =
      Proc(20, "nginx", 'R', Args({"/usr/sbin/nginx", "-g", "daemon off;"}), 100, 1000);
  master.uid = 33;
  master.threads = 3;
  master.fds = 4;
  master.rss_pages = 25;  // 10 % of 1000 kB
  FakeProcess worker = Proc(23, "nginx", 'S', Args({"nginx: worker process"}), 5000, 1500);
  worker.uid = 33;
  FakeProcess self = Proc(40, "agent", 'S', Args({"agent"}), 0);
  FakeProcess updater =
      Proc(41, "agent-update", 'S', Args({"/opt/agent-update/bin/agent-update"}), 0, 2000);
  FakeProcess zombie = Proc(70, "job", 'Z', "", 0);
  h.Set({init, kthreadd, kworker, master, worker, self, updater, zombie});
  h.clock.set_auto_advance(true);
  ASSERT_TRUE(h.top.Read().ok());  // its first reading: two scans half a second apart
  h.clock.set_auto_advance(false);
  EXPECT_EQ(*h.updater(), "41");

  // One second on.
  h.clock.Advance(1s);
  h.clock.SetWall(common::WallTime(std::chrono::seconds(1700000000)));
  kworker.utime += 100;  // 100 % of one processor
  master.utime += 50;    // 50 %
  self.utime += 90;      // the agent leaves itself out
  FakeProcess reused = Proc(23, "nginx", 'S', Args({"nginx: worker process"}), 30, 9000);
  reused.uid = 33;  // all of its 30 ticks fell in the window: 30 %
  FakeProcess stat_only = Proc(61, "brief", 'S', "", 1, 9500);
  h.Set({init, kthreadd, kworker, master, reused, self, updater, zombie, stat_only});
  std::filesystem::create_directories(h.root.Join("proc/60"));
  for (const char* file : {"cmdline", "status", "task", "fd"}) {
    std::filesystem::remove_all(h.root.Join(std::string("proc/61/") + file));
  }
  const std::map<std::string, int64_t> before = h.Counts();

  auto top = h.top.Read();
  model::CollectResult watched = h.processes.ProcessMetricsSafe();
  model::CollectResult states = h.processes.ProcessStatus();
  model::CollectResult tasks = h.processes.ProcessPercent();
  absl::StatusOr<std::string> updater_pid = h.updater();
  auto scan = h.scanner.Get();

  ASSERT_TRUE(top.ok()) << top.status();
  std::vector<std::tuple<uint32_t, std::string, std::string, double, double, double>> rows;
  for (const TopUsage& u : *top) rows.emplace_back(u.Pid, u.Process, u.User, u.Cpu, u.Mem, u.File);
  EXPECT_EQ(rows, (decltype(rows){{3, "kworker/0:1", "root", 100, 0, 0},
                                  {20, "nginx", "www-data", 50, 10, 4},
                                  {23, "nginx", "www-data", 30, 0, 0},
                                  {1, "init", "root", 0, 0, 0}}))
      << "61 ended before its status was read: left out, in its place";
  EXPECT_EQ(Values(watched, "sys.host.process.etime"),
            (std::vector<std::pair<std::string, double>>{
                {"process=nginx,pid=20,type=cmd", 990},
                {"process=worker,pid=23,type=arg", 910}}))  // the new process's start
      << "the worker's etime is that of the process now under its pid";
  EXPECT_EQ(Values(states),
            (std::vector<std::pair<std::string, double>>{{"sys.host.process.count.status.r", 1},
                                                         {"sys.host.process.count.status.d", 0},
                                                         {"sys.host.process.count.status.s", 6},
                                                         {"sys.host.process.count.status.z", 1}}));
  EXPECT_EQ(Values(tasks),
            (std::vector<std::pair<std::string, double>>{{"sys.host.process.count.percent", 25},
                                                         {"sys.host.process.count", 10}}));
  EXPECT_EQ(*updater_pid, "41");
  ASSERT_TRUE(scan.ok());
  // By target, each pid once; "worker" is also in the kernel thread's "[kworker/0:1]".
  EXPECT_EQ((*scan)->Matches().selected, (std::vector<int32_t>{20, 23, 3}));

  // Ten pids listed; nine with a stat; the command lines of those nine (61's missing), read once
  // whoever asked; status files and descriptors of the five busiest only (no target's name can
  // be part of a user's).
  std::map<std::string, int64_t> reads = h.Counts();
  for (auto& [what, n] : reads) n -= before.at(what);
  EXPECT_EQ(reads, (std::map<std::string, int64_t>{{"scans", 1},
                                                   {"stat", 10},
                                                   {"status", 5},
                                                   {"cmdline", 9},
                                                   {"task dirs", 9},
                                                   {"fd dirs", 4}}));
}

// A scan serves every caller within the share window, also callers that come while it runs;
// the first call past it scans again.
TEST(ProcScan, SharedWithinTheWindowThenScannedAgain) {
  Host h;
  h.Set({Proc(1, "init", 'S', Args({"/sbin/init"}), 0), Proc(5, "job", 'R', Args({"job"}), 0)});
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&h] { EXPECT_TRUE(h.scanner.Get().ok()); });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(h.processes.ProcessPercent()->size(), 2u);
  EXPECT_EQ(h.scanner.counters().scans.load(), 1);

  h.clock.Advance(kScanShareWindow - 1ms);
  h.Set({Proc(1, "init", 'S', Args({"/sbin/init"}), 0)});
  EXPECT_EQ(Values(h.processes.ProcessPercent(), "sys.host.process.count"),
            (std::vector<std::pair<std::string, double>>{{"", 2}}))
      << "the scan of this tick";
  EXPECT_EQ(h.scanner.counters().scans.load(), 1);

  h.clock.Advance(1ms);
  EXPECT_EQ(Values(h.processes.ProcessPercent(), "sys.host.process.count"),
            (std::vector<std::pair<std::string, double>>{{"", 1}}));
  EXPECT_EQ(h.scanner.counters().scans.load(), 2);
  EXPECT_TRUE(h.scanner.Get(0s).ok());
  EXPECT_EQ(h.scanner.counters().scans.load(), 3) << "no age is young enough for zero";
}

}  // namespace
}  // namespace agent::collectors
