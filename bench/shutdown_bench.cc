// The agent's way out: seconds from SIGTERM to the exit of the real agent (every collector on,
// each second) while every transfer call hangs at our transfer server: the batch sender's call,
// and the given number of pushes waiting in their handlers (32 is the handler threads' cap of one
// listener; more wait for a thread). The goal is 5 s at most.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_view.h"
#include "httplib.h"
#include "transfer_sink.h"

// Each iteration writes a configuration under a fresh temporary directory, starts the agent with
// its output captured, and waits until it prints its start line and delivers a sample. It then
// stalls the transfer server and launches the pushes, and waits until the stalled calls have
// arrived. Only then is SIGTERM sent, and the time until waitpid returns is reported as the
// iteration's time. Every exit path releases the stall so that hung calls can end.
extern char** environ;

namespace {

using namespace agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the agent with its standard output in `out`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  // The pointers refer to the strings in `args`, which must outlive the spawn; posix_spawn needs
  // the closing null entry.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Truncating the output file keeps earlier text from satisfying the start-line check.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls every 20 ms until the limit, then checks once more, so a condition that turns true right
// at the deadline still counts.
bool Until(const std::function<bool()>& cond, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

// A file that does not exist yet reads as an empty string, so polling it before the agent writes
// simply fails the check.
std::string Text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a JSON array of n values; for example, Values(2) has two objects with Value 0 and 1.
std::string Values(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"Metric":"bench.shutdown.push","Endpoint":"127.0.0.2","Value":)" +
           std::to_string(i) + R"(,"Timestamp":1700000000})";
  }
  return out + "]";
}

void BM_ExitWithEveryCallStalled(benchmark::State& state) {
  const int pushes = static_cast<int>(state.range(0));
  double worst = 0;
  for (auto _ : state) {
    // The directory is named after this process and cleared first, so files from an earlier run
    // with the same pid cannot leak in.
    const fs::path dir = fs::temp_directory_path() / ("shutdown_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    tools::TransferSink sink;
    if (!sink.Start().ok()) {
      state.SkipWithError("no transfer server");
      return;
    }
    const int port = testing::FreeLoopbackPort();
    std::ofstream(dir / "cfg.json") << R"({"ip": "127.0.0.2", "zk": "", "hostroot": ")"
                                    << testing::HostView((dir / "host").string()) << R"(",
      "plugin": {}, "heartbeat": {},
      "transfer": {"enabled": true, "addr": ")"
                                    << sink.addr() << R"(", "interval": 1, "timeout": 120},
      "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1},
      "log": {"logdir": ")" << (dir / "log").string()
                                    << R"(", "logprefix": "agent", "loglevel": "INFO"},
      "limit": {"cpu_disable": true, "memory_disable": true}, "collector": {},
      "http": {"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )"
                                    << port << R"(},
      "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
      "resend": {"enabled": true, "splittime": 300, "retentiontime": 86400, "datadir": ")"
                                    << (dir / "spool").string() << R"("}})";
    pid_t pid = Spawn({AGENT_BINARY, "-c", (dir / "cfg.json").string()}, (dir / "out").string());
    // Kills the agent and releases the stall before skipping, so the server and any pushers are
    // not left hanging.
    auto fail = [&](const char* why) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      sink.Stall(0ms);
      state.SkipWithError(why);
    };
    if (!Until([&] { return Text(dir / "out").find("start agent success") != std::string::npos; },
               30s) ||
        !Until([&] { return sink.samples() > 0; }, 30s)) {
      return fail("the agent did not start delivering");
    }
    sink.Stall(600s);
    // Only calls made after the stall count toward the wait below.
    const int64_t before = sink.calls();
    // The wait target is before + min(pushes, 32) + 1: with 48 pushes that is 32 handler calls
    // plus the batch sender's, and with 0 pushes just the sender's.
    std::vector<std::thread> pushers;
    for (int i = 0; i < pushes; ++i) {
      pushers.emplace_back([port] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60s);
        c.Post("/api/update", Values(20), "application/json");
      });
    }
    // Every push that has a handler thread, and the batch sender, hang at the server.
    if (!Until([&] { return sink.calls() >= before + std::min(pushes, 32) + 1; }, 30s)) {
      // A pusher may still be blocked for up to its 60 s read timeout, so joining here could hang.
      for (auto& t : pushers) t.detach();
      return fail("the calls did not reach the server");
    }
    // The clock starts just before SIGTERM, and waitpid blocks until exit, so the time covers the
    // whole shutdown.
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    worst = std::max(worst, s);
    // Pushers are joined only after the agent has exited.
    for (auto& t : pushers) t.join();
    sink.Stall(0ms);
    sink.Stop();
    fs::remove_all(dir);
  }
  state.counters["worst_s"] = worst;
}
// Eight pushes stay under the 32-thread cap and 48 exceed it, so some of those pushes wait for a
// thread.
BENCHMARK(BM_ExitWithEveryCallStalled)
    ->Arg(0)
    ->Arg(8)
    ->Arg(48)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
