// What the native readers cost. One socket summary and one port probe, from the /proc/net text
// and from the socket-diagnostics netlink dump, on this host as it is and with 10 000 loopback
// sockets open (5 000 connections to a listener on 127.0.0.1, both ends; the argument is the
// number of extra sockets), beside the "ss" pipeline they replace and a 10 000-row fixture tree.
// One busiest-process pass on this host and on a fixture tree of 1000 processes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "collectors/socket_table.h"
#include "collectors/sockets_top.h"
#include "common/clock.h"
#include "common/random.h"

namespace agent {
namespace {

using collectors::SocketTable;

// Holds `n` loopback sockets open; changing the count closes and reopens.
class LoopbackLoad {
 public:
  // Brings the open count to exactly n. The same n returns at once, so benchmarks that share an
  // argument reuse the sockets. Any other n closes everything first and then rebuilds. With n =
  // 10000 there are 5000 connect/accept pairs plus the listener, so 10001 descriptors; an odd n
  // rounds down to n - 1 loaded sockets.
  void Ensure(int64_t n) {
    if (n == open_) return;
    Close();
    if (n == 0) return;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Lifts the soft descriptor limit to the hard one, because thousands of sockets may not fit
    // under the soft limit.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer size as input and writes the real size back.
    socklen_t len = sizeof addr;
    // The port in addr is still 0 from zero-initialisation, so bind lets the kernel pick a free
    // port. getsockname then writes that port back into addr, and every connect below uses it.
    if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server, 4096) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listener");
      std::abort();
    }
    fds_.push_back(server);
    for (int64_t i = 0; i < n / 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::abort();
      }
      fds_.push_back(c);
      // Each connection is accepted right after its connect, so the backlog of 4096 never has to
      // hold more than one pending connection.
      fds_.push_back(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
    }
    open_ = n;
  }
  ~LoopbackLoad() { Close(); }

 private:
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    // Resetting the count makes the next Ensure with any nonzero n rebuild from scratch.
    open_ = 0;
  }
  std::vector<int> fds_;
  int64_t open_ = 0;
};

// One load for the whole program, kept between benchmarks. Each benchmark therefore sets its own
// count before timing, and the sockets stay open until exit.
LoopbackLoad& Load() {
  static LoopbackLoad load;
  return load;
}

const common::HostPaths& Host() {
  // Rooted at "/", so the readers see the live /proc of this host.
  static common::HostPaths host("/");
  return host;
}

void Summary(benchmark::State& state, SocketTable::Source source) {
  // The sockets are opened before the table exists and outside the timed loop, so their setup is
  // not part of the figure.
  Load().Ensure(state.range(0));
  SocketTable table(Host(), source);
  for (auto _ : state) {
    auto s = collectors::SocketStatSummary(table);
    if (!s.ok()) state.SkipWithError(std::string(s.status().message()).c_str());
    benchmark::DoNotOptimize(s);
  }
}
void BM_SummaryNetlink(benchmark::State& state) { Summary(state, SocketTable::Source::kNetlink); }
void BM_SummaryProcText(benchmark::State& state) { Summary(state, SocketTable::Source::kProcText); }
BENCHMARK(BM_SummaryNetlink)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SummaryProcText)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

void Ports(benchmark::State& state, SocketTable::Source source) {
  Load().Ensure(state.range(0));
  SocketTable table(Host(), source);
  for (auto _ : state) {
    // The probe counts sockets on three ports, whatever the load holds.
    auto p = table.PortCounts({22, 80, 443});
    if (!p.ok()) state.SkipWithError(std::string(p.status().message()).c_str());
    benchmark::DoNotOptimize(p);
  }
}
void BM_PortsNetlink(benchmark::State& state) { Ports(state, SocketTable::Source::kNetlink); }
void BM_PortsProcText(benchmark::State& state) { Ports(state, SocketTable::Source::kProcText); }
BENCHMARK(BM_PortsNetlink)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortsProcText)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The pipeline the summary replaces: wall time of the shell, ss and awk.
void BM_SummaryCommand(benchmark::State& state) {
  // The pipeline runs under the same socket load as the native summaries, so the figures compare
  // directly.
  Load().Ensure(state.range(0));
  common::RealRandom random;
  for (auto _ : state) {
    auto s = collectors::SocketStatSummary(exec::RealRunner(), random);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SummaryCommand)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixture tree of 10 000 IPv4 rows: the parser alone, without the kernel's text formatting.
void BM_SummaryFixture10k(benchmark::State& state) {
  // Drops any loopback load left over from an earlier benchmark; this figure reads only the
  // fixture tree.
  Load().Ensure(0);
  char tmpl[] = "/tmp/socket_table_bench.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir / "proc/net");
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // The st column cycles through four state codes, 2500 rows each.
  const char* states[] = {"01", "06", "08", "0A"};
  for (int i = 0; i < 10000; ++i) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%5d: 0100007F:%04X 0100007F:%04X %s 00000000:00000000 00:00000000 00000000 "
                  "    0        0 %d 1 0000000000000000 20 4 30 10 -1\n",
                  i, 1024 + i, 40000 + i % 20000, states[i % 4], 100000 + i);
    text += line;
  }
  // Only the IPv4 TCP table is written; the tree holds no other /proc/net file.
  std::ofstream(dir / "proc/net/tcp") << text;
  common::HostPaths paths(dir.string());
  SocketTable table(paths);
  for (auto _ : state) {
    auto s = collectors::SocketStatSummary(table);
    benchmark::DoNotOptimize(s);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SummaryFixture10k)->Unit(benchmark::kMicrosecond);

// A pass after the first: the first one's own window is not part of the steady cost.
void BM_NativeTopThisHost(benchmark::State& state) {
  Load().Ensure(0);
  common::RealClock clock;
  collectors::NativeTop top(Host(), clock, ::getpid(), collectors::ProcUnits::System(),
                            std::chrono::milliseconds(1));
  (void)top.Read();
  // The host's processes change between passes, so each timed read sees whatever the host is
  // running at that moment.
  for (auto _ : state) {
    auto u = top.Read();
    if (!u.ok()) state.SkipWithError(std::string(u.status().message()).c_str());
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_NativeTopThisHost)->Unit(benchmark::kMicrosecond);

void BM_NativeTopFixture1000(benchmark::State& state) {
  char tmpl[] = "/tmp/native_top_bench.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir / "etc");
  std::ofstream(dir / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
  std::filesystem::create_directories(dir / "proc");
  std::ofstream(dir / "proc/meminfo") << "MemTotal: 16000000 kB\n";
  for (int pid = 1; pid <= 1000; ++pid) {
    const auto p = dir / "proc" / std::to_string(pid);
    std::filesystem::create_directories(p / "fd");
    // The fields after the closing parenthesis follow the /proc stat layout. utime is pid*3, stime
    // is pid, starttime is 1000+pid and rss is 100+pid, so every process ranks differently.
    std::ofstream(p / "stat") << pid << " (proc " << pid << ") S 1 1 1 0 -1 4194560 100 0 0 0 "
                              << pid * 3 << " " << pid << " 0 0 20 0 1 0 " << 1000 + pid
                              << " 10000000 " << 100 + pid
                              << " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0\n";
    std::ofstream(p / "status")
        << "Name:\tproc\nState:\tS (sleeping)\nPPid:\t1\nUid:\t0\t0\t0\t0\n";
    // Four descriptor links per process, 4000 in all, for the reader to count.
    for (int fd = 0; fd < 4; ++fd)
      std::filesystem::create_symlink("/dev/null", p / "fd" / std::to_string(fd));
  }
  common::HostPaths paths(dir.string());
  common::RealClock clock;
  collectors::NativeTop top(paths, clock, 0, collectors::ProcUnits{100, 4096},
                            std::chrono::milliseconds(1));
  (void)top.Read();
  // The fixture files never change, so every timed pass reads the same tree.
  for (auto _ : state) {
    auto u = top.Read();
    benchmark::DoNotOptimize(u);
  }
  // Removed only after the loop, because every pass reads this tree.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NativeTopFixture1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
