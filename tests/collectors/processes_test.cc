#include "collectors/processes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "absl/strings/str_join.h"
#include "collectors/ports.h"
#include "collectors/process_cpu.h"
#include "fake_clock.h"
#include "fake_proc.h"
#include "fake_runner.h"
#include "free_port.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using testing::Args;
using testing::FakeProcess;
using testing::TempDir;
using testing::WriteProcess;

// The (metric, tags, value) triples of a collection, in order.
struct Sample {
  std::string metric, tags;
  double value;
  bool operator==(const Sample&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << s.metric << "{" << s.tags << "}=" << s.value;
}
std::vector<Sample> Samples(const model::CollectResult& r) {
  std::vector<Sample> out;
  for (const auto& mv : *r) out.push_back({mv->metric(), mv->tags(), mv->value()});
  return out;
}
std::vector<Sample> Only(const std::vector<Sample>& all, std::string_view metric) {
  std::vector<Sample> out;
  for (const Sample& s : all) {
    if (s.metric == metric) out.push_back(s);
  }
  return out;
}

// A host root whose /proc holds exactly the given processes; rewritten whole for each pass.
class FakeHost {
 public:
  FakeHost() { paths_ = std::make_unique<common::HostPaths>(root_.path()); }
  void Set(const std::vector<FakeProcess>& procs) {
    std::filesystem::remove_all(root_.Join("proc"));
    root_.Write("proc/stat", "cpu  1 1 1 1\nbtime 1699999000\n");
    root_.Write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         500 kB\n");
    root_.Write("proc/sys/kernel/pid_max", "40\n");
    for (const FakeProcess& p : procs) WriteProcess(root_, p);
  }
  const TempDir& root() const { return root_; }
  const common::HostPaths& paths() const { return *paths_; }

 private:
  TempDir root_;
  std::unique_ptr<common::HostPaths> paths_;
};

FakeProcess Worker(int32_t pid, std::vector<std::string> args) {
  FakeProcess p;
  p.pid = pid;
  p.cmdline = Args(args);
  return p;
}

TEST(MatchesTarget, TypesAndCommandLineShapes) {
  struct Case {
    std::string name;
    int32_t type;
    std::vector<std::string> cmdline;
    bool want;
  };
  const Case cases[] = {
      {"nginx", 1, {"/usr/sbin/nginx", "-g", "daemon off;"}, true},
      {"nginx", 1, {"/usr/sbin/nginx-debug"}, false},
      {"bin", 1, {"/usr/bin/"}, true},  // trailing "/" dropped
      {"/", 1, {"///"}, true},
      {"config.yaml", 2, {"java", "-jar", "app.jar", "--config", "config.yaml"}, true},
      {"config.yaml", 2, {"config.yaml"}, false},         // only the arguments after the first
      {"jar app", 2, {"java", "-jar", "app.jar"}, true},  // arguments joined by blanks
      // A command line rewritten into one string is split at its blanks.
      {"nginx:", 1, {"nginx: worker process"}, true},
      {"nginx", 1, {"nginx: worker process"}, false},
      {"worker", 2, {"nginx: worker process"}, true},
      // An empty first argument has the base name ".".
      {".", 1, {"", "-x"}, true},
      {"", 1, {"", "-x"}, false},
      // Empty names: type 2 matches every process with arguments, type 1 none.
      {"", 2, {"a", "b"}, true},
      {"", 2, {"a"}, false},
      {"", 1, {"/usr/bin/x"}, false},
      {"x", 3, {"x", "x"}, false},
      {"x", 1, {}, false},
      {".", 1, {""}, true},  // one empty argument
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesTarget({c.name, c.type}, CommandLine::FromArgs(c.cmdline), 1), c.want)
        << c.name << " type " << c.type << " [" << absl::StrJoin(c.cmdline, "|") << "]";
  }
}

struct ProcessesFixture {
  FakeHost host;
  testing::FakeClock clock{common::WallTime(std::chrono::seconds(1700000000))};
  metrics::Gauges gauges;
  config::MonitorTargets targets;
  ProcFs fs{host.paths(), ProcUnits{.clock_ticks = 100, .page_size = 4096}};
  // Each pass scans afresh: the tests rewrite the tree between passes without moving the clock.
  ProcScanner scanner{
      fs, clock, {.targets = &targets, .updater_pattern = "", .self = 0}, common::Duration::zero()};
  testing::FakeRunner runner;
  common::RealRandom random;
  ProcessCpu cpu{fs,     clock, 1, [] { return absl::NotFoundError("process not exist"); },
                 runner, random};
  Processes processes{scanner, clock, gauges, cpu};

  void Watch(std::vector<config::MonitorProcess> t) {
    targets.MonitorProcesses.Set(
        std::make_shared<const std::vector<config::MonitorProcess>>(std::move(t)));
  }
};

TEST(ProcessStatus, CountsUserProcessesByStateAndSkipsKernelThreads) {
  ProcessesFixture f;
  auto proc = [](int32_t pid, char state, int32_t ppid) {
    FakeProcess p;
    p.pid = pid;
    p.state = state;
    p.ppid = ppid;
    return p;
  };
  f.host.Set({proc(1, 'S', 0), proc(2, 'S', 0), proc(3, 'I', 2), proc(4, 'R', 2), proc(5, 'R', 1),
              proc(6, 'S', 1), proc(7, 'D', 1), proc(8, 'Z', 1), proc(9, 'T', 1)});
  f.host.root().Write("proc/9/status", "Name:\tx\nState:\t\nPPid:\t1\n");  // no state letter
  std::vector<Sample> got = Samples(f.processes.ProcessStatus());
  EXPECT_EQ(got, (std::vector<Sample>{{"sys.host.process.count.status.r", "", 1},
                                      {"sys.host.process.count.status.d", "", 1},
                                      {"sys.host.process.count.status.s", "", 3},
                                      {"sys.host.process.count.status.z", "", 1}}));
}

TEST(ProcessPercent, CountsTasksAgainstPidMaxSkippingProcessesThatEnded) {
  ProcessesFixture f;
  std::vector<FakeProcess> procs;
  for (int32_t pid : {1, 10, 20}) {
    FakeProcess p;
    p.pid = pid;
    p.threads = pid == 1 ? 1 : 5;  // 1 + 5 + 5 = 11 tasks, ids 1, 10..14, 20..24
    procs.push_back(p);
  }
  f.host.Set(procs);
  // A kernel pid space of 40 with 11 tasks... and a twelfth to make a round figure.
  f.host.root().Write("proc/1/task/2/stat", "");
  EXPECT_EQ(Samples(f.processes.ProcessPercent()),
            (std::vector<Sample>{{"sys.host.process.count.percent", "", 30},
                                 {"sys.host.process.count", "", 12}}));

  // Process 20 ends between the listing and the look at its tasks: the others are still counted.
  std::filesystem::remove_all(f.host.root().Join("proc/20/task"));
  EXPECT_EQ(Samples(f.processes.ProcessPercent()),
            (std::vector<Sample>{{"sys.host.process.count.percent", "", 17.5},
                                 {"sys.host.process.count", "", 7}}));

  // A task list that cannot be read for another reason fails the pass.
  f.host.root().Write("proc/20/task", "not a directory");
  testing::LogCapture logs;
  EXPECT_TRUE(f.processes.ProcessPercent()->empty());
  EXPECT_TRUE(logs.Contains("[sys][ProcessPercentThread] read file " +
                            f.host.root().Join("proc/20/task") + " error"));
  EXPECT_TRUE(logs.Contains("[funcs][ProcessPercent] get process percent failed:"));
}

TEST(ProcessMetricsSafe, ValuesAndGaugesOfEachInstance) {
  ProcessesFixture f;
  FakeProcess a = Worker(10, {"/opt/app/bin/server", "--port", "1"});
  a.fds = 4;
  a.rss_pages = 25;     // 100 KiB of 1000 KiB
  a.starttime = 50000;  // 500 s after boot at 1699999000
  FakeProcess b = Worker(11, {"/opt/app/bin/server", "--port", "2"});
  f.host.Set({a, b, Worker(12, {"/bin/other"})});
  f.cpu.addProcessStat(10, 12.34);  // 11 was never measured: its CPU value is left out
  f.Watch({{"server", 1}, {"absent", 2}});

  testing::LogCapture logs;
  std::vector<Sample> got = Samples(f.processes.ProcessMetricsSafe());
  const std::string t10 = "process=server,pid=10,type=cmd";
  const std::string t11 = "process=server,pid=11,type=cmd";
  EXPECT_EQ(got, (std::vector<Sample>{
                     {"sys.host.process.alive", "process=server,type=cmd", 1},
                     {"sys.host.process.open.file", t10, 4},
                     {"sys.host.process.etime", t10, 500},
                     {"sys.host.process.cpu.usage", t10, 12.3},
                     {"sys.host.process.memory.usage", t10, 10},
                     {"sys.host.process.rss", t10, 102400},
                     {"sys.host.process.alive", t10, 1},
                     {"sys.host.process.open.file", t11, 0},
                     {"sys.host.process.etime", t11, 1000},
                     {"sys.host.process.memory.usage", t11, 0},
                     {"sys.host.process.rss", t11, 0},
                     {"sys.host.process.alive", t11, 1},
                     {"sys.host.process.alive", "process=absent,type=arg", 0},
                 }));
  EXPECT_TRUE(
      logs.Contains("[funcs][ProcessMetricsSafe] collect sys.host.process.cpu.usage failed, err: "
                    "[getProcessStat] GProcessCPUMap no this pid"));
  EXPECT_EQ(f.gauges.ProProcessCpu.WithLabelValues({"server", "10"}).Value(), 12.34);
  EXPECT_EQ(f.gauges.ProProcessAlive.WithLabelValues({"absent", ""}).Value(), 0);
  EXPECT_EQ(f.gauges.ProProcessAlive.SeriesCount(), 3u);

  // The instance 11 ends and the target "absent" is no longer named: their series go.
  f.host.Set({a});
  f.Watch({{"server", 1}});
  f.processes.ProcessMetricsSafe();
  EXPECT_EQ(f.gauges.ProProcessAlive.SeriesCount(), 1u);
  EXPECT_EQ(f.gauges.ProProcessRss.SeriesCount(), 1u);
  EXPECT_EQ(f.gauges.ProProcessOpenFile.SeriesCount(), 1u);
  EXPECT_FALSE(f.gauges.ProProcessAlive.Remove({"server", "11"}));
  EXPECT_TRUE(f.gauges.ProProcessAlive.Remove({"server", "10"}));
}

// A command line that cannot be read for another reason than its process having ended: no
// match of the pass is trusted, and the targets keep the series of their last pass.
TEST(ProcessMetricsSafe, AnUnreadableCommandLineKeepsTheLastSeries) {
  ProcessesFixture f;
  f.host.Set({Worker(10, {"/usr/sbin/nginx"}), Worker(11, {"/bin/other"})});
  f.Watch({{"nginx", 1}});
  f.processes.ProcessMetricsSafe();
  ASSERT_EQ(f.gauges.ProProcessAlive.SeriesCount(), 1u);

  std::filesystem::remove(f.host.root().Join("proc/11/cmdline"));
  std::filesystem::create_directory(f.host.root().Join("proc/11/cmdline"));
  testing::LogCapture logs;
  EXPECT_TRUE(Samples(f.processes.ProcessMetricsSafe()).empty());
  EXPECT_TRUE(logs.Contains("[funcs][getInfoByProcName] failed: "));
  EXPECT_TRUE(f.gauges.ProProcessAlive.Remove({"nginx", "10"})) << "the last series stay";
}

TEST(ProcessMetricsSafe, ChurningPidsFoldIntoPidMinusOneThenWakeWhenStable) {
  ProcessesFixture f;
  f.Watch({{"w", 1}});
  const int64_t start = 1700000000;
  struct Pass {
    int64_t at;  // seconds after start
    std::vector<int32_t> pids;
    std::string first_tag;     // of the target's own alive value
    std::string instance_pid;  // in the instances' tags
    bool threshold_logged;
  };
  const Pass passes[] = {
      {0, {10, 11}, "process=w,type=cmd", "10", false},               // made: nothing counted
      {60, {12, 13, 14}, "process=w,pid=11,type=cmd", "12", false},   // 3 new
      {120, {14, 15, 16}, "process=w,pid=14,type=cmd", "14", false},  // 5 new: not more than 5
      {180, {14, 15, 16}, "process=w,pid=16,type=cmd", "14", false},
      {240, {17}, "process=w,pid=16,type=cmd", "17", false},      // 6 new
      {300, {18, 19}, "pid=-1,process=w,type=cmd", "-1", true},   // asleep, pids still new
      {360, {18, 19}, "pid=-1,process=w,type=cmd", "-1", true},   // stable: wakes up...
      {420, {18, 19}, "process=w,pid=-1,type=cmd", "-1", false},  // ...tags -1 for 180 s
      {540, {18, 19}, "process=w,pid=-1,type=cmd", "18", false},
  };
  for (const Pass& p : passes) {
    f.clock.SetWall(common::WallTime(std::chrono::seconds(start + p.at)));
    std::vector<FakeProcess> procs;
    for (int32_t pid : p.pids) procs.push_back(Worker(pid, {"/bin/w"}));
    f.host.Set(procs);
    testing::LogCapture logs;
    std::vector<Sample> alive =
        Only(Samples(f.processes.ProcessMetricsSafe()), "sys.host.process.alive");
    ASSERT_EQ(alive.size(), p.pids.size() + 1) << p.at;
    EXPECT_EQ(alive[0].tags, p.first_tag) << p.at;
    EXPECT_EQ(alive[1].tags, "process=w,pid=" + p.instance_pid + ",type=cmd") << p.at;
    EXPECT_EQ(logs.Contains("thread num more than threshold: 5, process tag be set as -1, name: "),
              p.threshold_logged)
        << p.at;
    // The gauges always carry the real pid.
    EXPECT_EQ(f.gauges.ProProcessAlive.SeriesCount(), p.pids.size()) << p.at;
    EXPECT_TRUE(f.gauges.ProProcessAlive.Remove({"w", std::to_string(p.pids[0])})) << p.at;
  }
}

TEST(ProcessCpu, OneWindowForManyPids) {
  FakeHost host;
  std::vector<FakeProcess> procs;
  std::string ps = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
  for (int32_t pid = 100; pid < 160; ++pid) {
    FakeProcess p = Worker(pid, {"/bin/job"});
    p.utime = 1000;
    procs.push_back(p);
    ps += "root " + std::to_string(pid) + " 0.0 0.0 1 1 ? S 10:00 0:00 /bin/job\n";
  }
  ps += "root 999 0.0 0.0 1 1 ? S 10:00 0:00 /bin/job --gone\n";  // listed, then ended
  ps += "root x1 0.0 0.0 1 1 ? S 10:00 0:00 /bin/job\n";          // no pid
  ps += "root 5 /bin/job\n";                                      // too short
  ps += "root 7 0.0 0.0 1 1 ? S 10:00 0:00 /bin/other\n";         // not selected
  host.Set(procs);
  testing::FakeClock clock;
  ProcFs fs(host.paths(), ProcUnits{.clock_ticks = 100, .page_size = 4096});
  testing::FakeRunner runner;
  runner.Reply("ps aux", ps);
  common::RealRandom random;
  ProcessCpu cpu(
      fs, clock, 1, [] { return absl::NotFoundError("process not exist"); }, runner, random);

  std::thread refresh([&] { cpu.UpdateCommonProcessStat({{"job", 2}, {"/bin/job", 2}}); });
  clock.WaitForSleepers(1);
  // During the window each process uses pid-100 ticks: (pid-100) percent of one processor.
  // Process 150 ends and its pid goes to a new process with less processor time: no rate.
  for (FakeProcess& p : procs) {
    p.utime += static_cast<uint64_t>(p.pid - 100);
    if (p.pid == 150) {
      p.utime = 3;
      p.starttime = 5000;
    }
    host.root().Write("proc/" + std::to_string(p.pid) + "/stat", testing::StatLine(p));
  }
  clock.Advance(1s);
  refresh.join();

  EXPECT_EQ(clock.sleeps(), (std::vector<common::Duration>{1s}));
  for (int32_t pid = 100; pid < 160; ++pid) {
    EXPECT_DOUBLE_EQ(*cpu.getProcessStat(pid), pid == 150 ? 0 : pid - 100) << pid;
  }
  EXPECT_EQ(*cpu.getProcessStat(999), 0);
  EXPECT_FALSE(cpu.getProcessStat(7).ok());
  EXPECT_EQ(runner.commands(), std::vector<std::string>{"ps aux"}) << "one listing per window";
}

TEST(ProcessCpu, AgentAndUpdaterMeasuredTogether) {
  FakeHost host;
  FakeProcess self = Worker(40, {"agent"});
  FakeProcess updater = Worker(41, {"agent-update/bin/agent-update"});
  host.Set({self, updater});
  testing::FakeClock clock;
  clock.set_auto_advance(true);
  ProcFs fs(host.paths(), ProcUnits{.clock_ticks = 100, .page_size = 4096});
  std::string found = "41";
  testing::FakeRunner runner;
  common::RealRandom random;
  ProcessCpu cpu(
      fs, clock, 40, [&]() -> absl::StatusOr<std::string> { return found; }, runner, random);
  cpu.UpdateProcessStat();
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(*cpu.getProcessStat(40), 0);
  EXPECT_EQ(*cpu.getProcessStat(41), 0);
  EXPECT_EQ(*GetMemUsage(fs, 40), 0);

  // A pid leaves the table once no refresher measures it any more: here the updater, which is
  // also watched for a while.
  const std::string ps = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
  runner.Reply("ps aux", ps + "root 41 0.0 0.0 1 1 ? S 10:00 0:00 /bin/job\n");
  cpu.UpdateCommonProcessStat({{"/bin/job", 2}});
  found = "";
  cpu.UpdateProcessStat();
  EXPECT_TRUE(cpu.getProcessStat(41).ok()) << "still watched";
  runner.Reply("ps aux", ps);
  cpu.UpdateCommonProcessStat({{"/bin/job", 2}});
  EXPECT_TRUE(cpu.getProcessStat(40).ok());
  EXPECT_FALSE(cpu.getProcessStat(41).ok());
}

TEST(FindPidByCmdline, FindsAsPgrepDoes) {
  FakeHost host;
  // The agent's own command line holds the pattern too: it is left out.
  FakeProcess self = Worker(40, {"agent", "--watch", "agent-update/bin/agent-update"});
  FakeProcess updater = Worker(41, {"/opt/agent-update/bin/agent-update", "-c", "u.yaml"});
  FakeProcess kthread;
  kthread.pid = 2;
  kthread.comm = "kthreadd";
  host.Set({self, kthread});
  ProcFs fs(host.paths());
  EXPECT_EQ(FindPidByCmdline(fs, kUpdaterPattern, 40).status().message(), "process not exist");

  host.Set({self, kthread, updater});
  EXPECT_EQ(*FindPidByCmdline(fs, kUpdaterPattern, 40), "41");
  EXPECT_EQ(*FindPidByCmdline(fs, "agent-update -c u", 40), "41");  // arguments joined by blanks
  EXPECT_EQ(*FindPidByCmdline(fs, "kthreadd", 40), "2");            // no command line: the name
  EXPECT_EQ(FindPidByCmdline(fs, kUpdaterPattern, 1).status().message(), "multiple process");

  // A process that ends between the listing and the reading is passed over.
  std::filesystem::remove(host.root().Join("proc/41/cmdline"));
  EXPECT_EQ(FindPidByCmdline(fs, kUpdaterPattern, 40).status().message(), "process not exist");
}

// The lookup answers with the remembered updater while it lives, and looks at every process
// again once its pid belongs to another process.
TEST(CmdlineLookup, RemembersTheUpdaterByStartTime) {
  FakeHost host;
  FakeProcess self = Worker(40, {"agent"});
  FakeProcess updater = Worker(41, {"/opt/agent-update/bin/agent-update"});
  updater.starttime = 100;
  host.Set({self, updater});
  ProcFs fs(host.paths());
  testing::FakeClock clock;
  ProcScanner scanner(fs, clock, {.updater_pattern = std::string(kUpdaterPattern), .self = 40},
                      common::Duration::zero());
  CmdlineLookup lookup(scanner);
  EXPECT_EQ(*lookup(), "41");

  FakeProcess second = Worker(42, {"/opt/agent-update/bin/agent-update"});
  host.Set({self, updater, second});
  EXPECT_EQ(*lookup(), "41") << "the remembered one while it lives";

  FakeProcess reused = Worker(41, {"/opt/agent-update/bin/agent-update"});
  reused.starttime = 900;  // the first ended and a new process got its pid
  host.Set({self, reused, second});
  EXPECT_EQ(lookup().status().message(), "multiple process");
  host.Set({self, Worker(41, {"sleep", "9"}), second});
  EXPECT_EQ(*lookup(), "42");
}

TEST(SelectProcPids, SelectsAsPsAuxLinesDo) {
  FakeHost host;
  host.root().Write("etc/passwd",
                    "root:x:0:0::/root:/bin/sh\nmysql:x:27:27::/var/lib:/bin/false\n");
  FakeProcess mysqld = Worker(10, {"/usr/sbin/mysqld", "--port", "3306"});
  mysqld.uid = 27;
  FakeProcess kworker;
  kworker.pid = 11;
  kworker.comm = "kworker/0:1";
  FakeProcess job = Worker(12, {"/bin/job", "a", "b"});
  job.uid = 1234;  // not in passwd
  FakeProcess zombie;
  zombie.pid = 13;
  zombie.comm = "job";
  zombie.state = 'Z';
  FakeProcess odd;
  odd.pid = 14;
  odd.comm = "my (odd) name";
  host.Set({mysqld, kworker, job, zombie, odd});
  // Listed, but ended before its files were read.
  host.root().Write("proc/15/cmdline", Args({"mysql-gone"}));
  ProcFs fs(host.paths());

  struct Case {
    std::vector<std::string> names;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {{"mysql"}, {10}},
      {{"27"}, {}},            // the user's name is shown, not the uid
      {{"mysql /usr"}, {10}},  // user and command joined by a blank
      {{"1234"}, {12}},        // ... unless passwd has no name for it
      {{"[kworker/0:1]"}, {11}},
      {{"job"}, {12, 13}},
      {{"[job] <defunct>"}, {13}},
      {{"(odd) name]"}, {14}},
      {{"job a b"}, {12}},                            // arguments joined by blanks
      {{"job", "mysqld", "/bin/job"}, {12, 13, 10}},  // by target, each pid once
      {{""}, {10, 11, 12, 13, 14}},
  };
  for (const Case& c : cases) {
    std::vector<config::MonitorProcess> targets;
    for (const std::string& n : c.names) targets.push_back({n, 1});
    absl::StatusOr<std::vector<int32_t>> got = SelectProcPids(fs, targets);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want) << absl::StrJoin(c.names, ",");
  }
}

// ---- ports ----

// What the real pipeline for `port` gives with the listing taken from a captured file instead of
// "ss".
exec::CommandOutput CapturedSs(uint32_t port) {
  std::string cmd = PortCommand(port);
  cmd.replace(0, std::string_view("ss -tlnua").size(),
              "cat " + testing::FixturePath("ports_ss_listing.txt"));
  return exec::RealRunner().Run(cmd, 20s, 0);
}

TEST(PortMetrics, CountsListingLinesAndStopsAtAFailingCommand) {
  metrics::Gauges gauges;
  config::MonitorTargets targets;
  targets.Ports.Set(std::make_shared<const std::vector<uint32_t>>(
      std::vector<uint32_t>{22, 63, 68, 2222, 9, 23}));
  common::RealRandom random;
  testing::FakeRunner run;
  for (uint32_t port : {22, 63, 68, 2222, 23}) run.Reply(PortCommand(port), CapturedSs(port));
  run.Reply(PortCommand(9), exec::CommandOutput{"", absl::UnknownError("exit status 2"), false});
  Ports ports(gauges, targets, CommandPortProbe(run, random));
  testing::LogCapture logs;
  std::vector<Sample> got = Samples(ports.PortMetrics());
  const std::vector<std::string> commands = run.commands();
  for (const auto& call : run.calls()) EXPECT_EQ(call.timeout, 5s) << call.command;
  EXPECT_EQ(got, (std::vector<Sample>{{"sys.host.port.alive", "port=22", 1},
                                      {"sys.host.port.alive", "port=63", 0},  // not 631
                                      {"sys.host.port.alive", "port=68", 1},
                                      {"sys.host.port.alive", "port=2222", 0}}));  // a peer port
  EXPECT_EQ(commands.size(), 5u);  // 23 is not looked at after 9 failed
  EXPECT_EQ(commands[0], "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l");
  EXPECT_TRUE(
      logs.Contains("[sys][PortMetrics] exec cmd:ss -tlnua 2>/dev/null|awk "
                    "'$(NF-1)~/:9$/'|wc -l failed, error:exit status 2"));
  EXPECT_EQ(gauges.ProPortAlive.WithLabelValues({"22"}).Value(), 2);  // the count, not 1
  EXPECT_EQ(gauges.ProPortAlive.WithLabelValues({"63"}).Value(), 0);

  // A port no longer named loses its series.
  targets.Ports.Set(std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{22}));
  ports.PortMetrics();
  EXPECT_EQ(gauges.ProPortAlive.SeriesCount(), 1u);
}

// The socket tables are the default; `collector.use_commands` switches a running collector to
// the command and back.
TEST(PortMetrics, TablesByDefaultCommandWhenAsked) {
  TempDir root;
  const std::string header = "  sl  local_address rem_address   st tx_queue\n";
  // 22 listening and one accepted connection on it (IPv4), 68 bound UDP (IPv6), 2222 only as a
  // peer port.
  root.Write("proc/net/tcp", header + "   0: 00000000:0016 00000000:0000 0A 0 0\n" +
                                 "   1: 0100007F:0016 0200007F:08AE 01 0 0\n");
  root.Write("proc/net/tcp6", header);
  root.Write("proc/net/udp", header);
  root.Write("proc/net/udp6", header +
                                  "   0: 00000000000000000000000000000000:0044 "
                                  "00000000000000000000000000000000:0000 07 0 0\n");
  common::HostPaths paths(root.path());
  config::ConfigStore cfg;
  metrics::Gauges gauges;
  config::MonitorTargets targets;
  targets.Ports.Set(
      std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{22, 68, 2222}));
  common::RealRandom random;
  testing::FakeRunner run;
  for (uint32_t port : {22, 68, 2222}) run.Reply(PortCommand(port), "7\n");
  auto commands = [&run] { return run.calls().size(); };
  Ports ports(gauges, targets,
              SwitchedPortProbe(cfg, TablePortProbe(paths), CommandPortProbe(run, random)));
  EXPECT_EQ(Samples(ports.PortMetrics()),
            (std::vector<Sample>{{"sys.host.port.alive", "port=22", 1},
                                 {"sys.host.port.alive", "port=68", 1},
                                 {"sys.host.port.alive", "port=2222", 0}}));
  EXPECT_EQ(gauges.ProPortAlive.WithLabelValues({"22"}).Value(), 2);
  EXPECT_EQ(commands(), 0u);

  cfg.Update([](config::GlobalConfig& g) { g.collector.use_commands = true; });
  ports.PortMetrics();
  EXPECT_EQ(commands(), 3u);
  EXPECT_EQ(gauges.ProPortAlive.WithLabelValues({"2222"}).Value(), 7);

  cfg.Update([](config::GlobalConfig& g) { g.collector.use_commands = false; });
  ports.PortMetrics();
  EXPECT_EQ(commands(), 3u);
  EXPECT_EQ(gauges.ProPortAlive.WithLabelValues({"2222"}).Value(), 0);

  // A host root without socket tables is a failed probe: the pass ends, logged.
  std::filesystem::remove(root.Join("proc/net/tcp"));
  testing::LogCapture logs;
  EXPECT_TRUE(Samples(ports.PortMetrics()).empty());
  EXPECT_TRUE(logs.Contains("[sys][PortMetrics] exec cmd:socket tables failed"));
}

TEST(PortMetrics, RealCommandSeesAPortThisTestListensOn) {
  // One smoke run of the real "ss" pipeline.
  testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const uint32_t port = static_cast<uint32_t>(listener.port());
  metrics::Gauges gauges;
  config::MonitorTargets targets;
  targets.Ports.Set(std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{port}));
  common::RealRandom random;
  Ports ports(gauges, targets, CommandPortProbe(exec::RealRunner(), random));
  std::vector<Sample> got = Samples(ports.PortMetrics());
  EXPECT_EQ(got, (std::vector<Sample>{{"sys.host.port.alive", "port=" + std::to_string(port), 1}}));
}

}  // namespace
}  // namespace agent::collectors
