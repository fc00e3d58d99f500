#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "collectors/sockets_top.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using testing::TempDir;

// A clock whose sleeps pass at once after running a hook: the hook changes the tree the way
// the host would have changed over the sleep.
class HookClock final : public common::Clock {
 public:
  common::WallTime Now() const override { return common::WallTime(mono_.time_since_epoch()); }
  common::MonoTime Monotonic() const override { return mono_; }
  bool SleepUntil(common::MonoTime deadline, std::stop_token) override {
    if (deadline > mono_) mono_ = deadline;
    if (on_sleep) on_sleep();
    return true;
  }
  void Advance(common::Duration d) { mono_ += d; }
  std::function<void()> on_sleep;

 private:
  common::MonoTime mono_{std::chrono::seconds(1000)};
};

struct ProcTree {
  TempDir dir;
  ProcTree() {
    dir.Write("proc/meminfo", "MemTotal:        1000000 kB\nMemFree:          500000 kB\n");
    dir.Write("etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n");
  }
  // A process with its stat (utime in ticks, start time, rss pages) and status (uid).
  void Process(int pid, const std::string& comm, char state, int ppid, uint64_t utime,
               uint64_t starttime, int64_t rss, int uid) {
    Stat(pid, comm, state, ppid, utime, starttime, rss);
    dir.Write("proc/" + std::to_string(pid) + "/status",
              "Name:\t" + comm + "\nState:\t" + state + " (x)\nPPid:\t" + std::to_string(ppid) +
                  "\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t0\t0\n");
  }
  void Stat(int pid, const std::string& comm, char state, int ppid, uint64_t utime,
            uint64_t starttime, int64_t rss) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice num_threads itrealvalue starttime vsize rss ...
    dir.Write("proc/" + std::to_string(pid) + "/stat",
              std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
                  " 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " 0 0 0 20 0 1 0 " +
                  std::to_string(starttime) + " 10000000 " + std::to_string(rss) +
                  " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  }
  void Fds(int pid, int n) {
    std::filesystem::create_directories(dir.Join("proc/" + std::to_string(pid) + "/fd"));
    for (int i = 0; i < n; ++i) {
      std::filesystem::create_symlink(
          "/dev/null", dir.Join("proc/" + std::to_string(pid) + "/fd/" + std::to_string(i)));
    }
  }
};

struct Row {
  uint32_t pid;
  std::string process, user;
  double cpu, mem, files;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.pid << " " << r.process << " " << r.user << " cpu " << r.cpu << " mem " << r.mem
            << " files " << r.files;
}
std::vector<Row> Rows(const std::vector<TopUsage>& usages) {
  std::vector<Row> rows;
  for (const TopUsage& u : usages) rows.push_back({u.Pid, u.Process, u.User, u.Cpu, u.Mem, u.File});
  return rows;
}

// Two passes over a tree with a kernel thread, a zombie, a name with blanks and parentheses, a
// uid missing from passwd, the reader's own process, a process gone between the listing and
// its stat, one gone between its stat and its status, a reused pid and a newcomer.
TEST(NativeTopTest, BusiestProcessesOverTwoPasses) {
  ProcTree t;
  t.Process(1, "systemd", 'S', 0, 100, 1, 2500, 0);
  t.Fds(1, 3);
  t.Process(5, "defunct", 'Z', 1, 7, 50, 0, 0);
  t.Process(10, "kworker/0:1-events", 'I', 2, 1000, 5, 0, 0);
  t.Process(20, "my (odd) name", 'S', 1, 50, 60, 250, 33);
  t.Fds(20, 1);
  t.Process(40, "cruncher", 'R', 1, 0, 70, 0, 4242);
  t.Process(50, "agent", 'S', 1, 0, 80, 0, 0);                 // the reader itself
  std::filesystem::create_directories(t.dir.Join("proc/60"));  // ended before its stat was read
  t.Stat(70, "brief", 'R', 1, 0, 90, 0);                       // ends before its status is read

  HookClock clock;
  // Over the first pass's own half-second window.
  clock.on_sleep = [&] {
    t.Stat(1, "systemd", 'S', 0, 110, 1, 2500);            // 0.1 s of 0.5 s: 20 %
    t.Stat(10, "kworker/0:1-events", 'I', 2, 1025, 5, 0);  // 50 %
    t.Stat(20, "my (odd) name", 'S', 1, 55, 60, 250);      // 10 %
    t.Stat(40, "cruncher", 'R', 1, 50, 70, 0);             // 100 %
    t.Stat(50, "agent", 'S', 1, 500, 80, 0);               // excluded however busy
    t.Stat(70, "brief", 'R', 1, 15, 90, 0);                // 30 %
  };
  common::HostPaths paths(t.dir.path());
  NativeTop top(paths, clock, 50, ProcUnits{100, 4096});
  auto first = top.Read();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(Rows(*first), (std::vector<Row>{{40, "cruncher", "4242", 100, 0, 0},
                                            {10, "kworker/0:1-events", "root", 50, 0, 0},
                                            {1, "systemd", "root", 20, 1, 3},
                                            {20, "my (odd) name", "www-data", 10, 0.1, 1}}))
      << "brief ended after the scan: left out, but it kept its place";

  // Ten seconds on: pid 10 is a new process now, 80 started meanwhile, brief is gone.
  clock.on_sleep = nullptr;
  clock.Advance(std::chrono::seconds(10));
  std::filesystem::remove_all(t.dir.Join("proc/70"));
  t.Stat(40, "cruncher", 'R', 1, 1050, 70, 0);        // 100 %
  t.Process(10, "worker", 'S', 1, 100, 900, 0, 33);   // all 100 ticks in the window: 10 %
  t.Process(80, "newcomer", 'S', 1, 200, 950, 0, 0);  // 20 %
  auto second = top.Read();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(Rows(*second), (std::vector<Row>{{40, "cruncher", "4242", 100, 0, 0},
                                             {80, "newcomer", "root", 20, 0, 0},
                                             {10, "worker", "www-data", 10, 0, 0},
                                             {1, "systemd", "root", 0, 1, 3},
                                             {5, "defunct", "root", 0, 0, 0}}))
      << "idle processes in pid order; the zombie has no descriptors";

  std::filesystem::remove_all(t.dir.Join("proc"));
  EXPECT_FALSE(top.Read().ok()) << "no /proc to list";
}

// On this host: five processes in top's order, and descriptor counts equal to what the command
// the old path ran lists for them ("." and ".." aside); a count is taken again a few times, as
// a process may open or close files between the two readings.
TEST(NativeTopTest, ThisHostAgreesWithTheCommands) {
  common::HostPaths host("/");
  common::RealClock clock;
  NativeTop top(host, clock, ::getpid(), ProcUnits::System(), std::chrono::milliseconds(50));
  auto usages = top.Read();
  ASSERT_TRUE(usages.ok()) << usages.status();
  ASSERT_EQ(usages->size(), 5u);
  for (size_t i = 0; i < usages->size(); ++i) {
    const TopUsage& u = (*usages)[i];
    EXPECT_NE(u.Pid, static_cast<uint32_t>(::getpid())) << "the reader leaves itself out";
    if (i > 0) {
      EXPECT_GE((*usages)[i - 1].Cpu, u.Cpu);
    }
    EXPECT_GE(u.Mem, 0);
    EXPECT_LE(u.Mem, 100);
    bool equal = false;
    double listed = -1, native = -1;
    for (int attempt = 0; attempt < 5 && !equal; ++attempt) {
      exec::CommandOutput r = exec::RealRunner().Run(
          "ls -f /proc/" + std::to_string(u.Pid) + "/fd/|wc -l", std::chrono::seconds(5), 0);
      listed = std::max(0.0, std::stod(r.out.empty() ? "0" : r.out) - 2);
      auto fds = ProcFs(host).NumFds(static_cast<int32_t>(u.Pid));
      native = fds.ok() ? static_cast<double>(*fds) : 0;
      equal = listed == native;
    }
    EXPECT_TRUE(equal) << u.Process << " " << u.Pid << ": ls " << listed << ", native " << native;
  }
}

TEST(ParsePasswdTest, NamesByUid) {
  auto users = ParsePasswd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "daemon:x:1:1::/:/sbin/nologin\n"
      "shadow-root:x:0:0::/:/bin/sh\n"  // a second line for uid 0: the first counts
      "broken line\n"
      ":x:5:5::/:/bin/sh\n"  // no name
      "nobody:x:notanumber:1::/:/bin/sh\n"
      "last:x:65534");  // no fields after the uid
  EXPECT_EQ(users, (std::unordered_map<int64_t, std::string>{
                       {0, "root"}, {1, "daemon"}, {65534, "last"}}));
}

}  // namespace
}  // namespace agent::collectors
