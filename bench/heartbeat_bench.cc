// Heartbeat figures. Our heartbeat server (tools/heartbeat_server) runs as a process of its own
// on 127.0.0.1, so this process's CPU time is the agent's side alone.
//  - BM_LivenessBeat: the liveness task as the agent runs it (pooled connection, the call with
//    its request and answer lines, the task's line, the logger writing them at INFO), on a clock
//    that lets every period pass at once: CPU per beat (also with the log at ERROR, to show what
//    the two lines cost).
//  - BM_BareAliveCall: a plain gRPC client making the same call with the same deadline, for
//    reference.
//  - BM_IdleTasks: the three tasks started on the real clock with the default periods; after
//    their first calls they wait. CPU, context switches and threads while they wait, against
//    the same process without them (but with the RPC library running and one idle connection,
//    as in the agent, where the transfer calls use it too).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_clock.h"
#include "free_port.h"
#include "heartbeat/calls.h"
#include "heartbeat/tasks.h"
#include "log/logger.h"
#include "proto/kestrel3.grpc.pb.h"

extern char** environ;

namespace {

using namespace agent;
using namespace std::chrono_literals;

const int kPort = agent::testing::FreeLoopbackPort();
const std::string kAddr = "127.0.0.1:" + std::to_string(kPort);
const std::string kDir = std::filesystem::temp_directory_path().string() + "/agent_hb_bench";

struct Usage {
  double cpu_s = 0;
  long switches = 0;
};

Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          ru.ru_nvcsw + ru.ru_nivcsw};
}

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Server {
  Server() {
    std::filesystem::create_directories(kDir);
    // Three rules, as a small real server would send.
    std::ofstream(kDir + "/answers.json")
        << R"({"KlogConfs": [{"Id": 1, "Name": "Out of memory", "ShortName": "oom"},
                             {"Id": 2, "Name": "I/O error", "ShortName": "io"},
                             {"Id": 3, "Name": "EXT4-fs error", "ShortName": "ext4"}]})";
    std::string port = std::to_string(kPort), answers = kDir + "/answers.json";
    std::vector<char*> argv = {const_cast<char*>(HEARTBEAT_SERVER),
                               const_cast<char*>("-port"),
                               port.data(),
                               const_cast<char*>("-answers"),
                               answers.data(),
                               const_cast<char*>("-stats-seconds"),
                               const_cast<char*>("0"),
                               nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, HEARTBEAT_SERVER, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(500ms);
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

Server& TheServer() {
  static Server s;  // stopped when the benchmark ends
  return s;
}

// The agent's objects around the heartbeat calls, as the Agent wires them.
struct Plane {
  explicit Plane(common::Clock& clock, int64_t alive_interval) : clock(clock) {
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.1";
    cfg.heartbeat.timeout = 10;
    cfg.heartbeat.alive_interval = alive_interval;
    config.Replace(cfg);
  }
  common::Clock& clock;
  config::ConfigStore config;
  common::RealRandom random;
  delivery::GrpcCache pool{
      clock, [](const std::string&) {
        return absl::StatusOr<std::set<std::string>>(std::set<std::string>{kAddr});
      }};
  heartbeat::HeartbeatStats stats;
  heartbeat::HeartbeatClient client{config, pool, clock, random, stats};
};

// Ends the liveness task after a number of beats.
class Counting final : public heartbeat::HeartbeatCalls {
 public:
  Counting(heartbeat::HeartbeatCalls& inner, int64_t beats) : inner_(inner), left_(beats) {}
  absl::StatusOr<kestrel3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, std::string ip,
                                                                      std::stop_token st) override {
    auto r = inner_.MineHeartbeatAlive(count, std::move(ip), st);
    if (!r.ok()) failed = true;
    if (--left_ == 0) stop.request_stop();
    return r;
  }
  absl::StatusOr<kestrel3::KernelLogConfResponse> MineKernelLogKeywords(
      std::string ip, std::stop_token st) override {
    return inner_.MineKernelLogKeywords(std::move(ip), st);
  }
  absl::StatusOr<kestrel3::MonitorItemsResponse> MinePlugins(std::string ip,
                                                             std::stop_token st) override {
    return inner_.MinePlugins(std::move(ip), st);
  }
  absl::Status ReportVersion(std::string ip, std::string version, std::stop_token st) override {
    return inner_.ReportVersion(std::move(ip), std::move(version), st);
  }
  std::stop_source stop;
  bool failed = false;

 private:
  heartbeat::HeartbeatCalls& inner_;
  int64_t left_;
};

void BM_LivenessBeat(benchmark::State& state) {
  TheServer();
  agent::testing::FakeClock clock;
  clock.set_auto_advance(true);
  Plane plane(clock, 60);
  constexpr int64_t kBeats = 1000;
  // Argument 1: the log at INFO, as deployed (two lines per beat); 0: at ERROR (none).
  log::SetLogLevel(state.range(0) == 1 ? "INFO" : "ERROR");
  double cpu = 0;
  for (auto _ : state) {
    Counting calls(plane.client, kBeats);
    Usage u0 = Now();
    heartbeat::UpdateHeartbeatAlive(calls, plane.config, clock, calls.stop.get_token());
    log::Glogger()->Flush();
    cpu += Now().cpu_s - u0.cpu_s;
    if (calls.failed) state.SkipWithError("a beat failed");
  }
  log::SetLogLevel("INFO");
  const double beats = static_cast<double>(state.iterations() * kBeats);
  state.SetItemsProcessed(state.iterations() * kBeats);
  state.counters["cpu_us_per_beat"] = cpu / beats * 1e6;
  state.counters["connections"] = static_cast<double>(plane.stats.HbsCreateGrpcConnections);
}
BENCHMARK(BM_LivenessBeat)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareAliveCall(benchmark::State& state) {
  TheServer();
  auto stub = kestrel3::HeartBeater::NewStub(
      grpc::CreateChannel(kAddr, grpc::InsecureChannelCredentials()));
  kestrel3::HeartbeatAliveRequest req;
  req.set_ip("127.0.0.1");
  req.set_sessionid("0f8fad5b-d9cb-469f-a165-70867728950e");
  req.set_timestamp(1700000000);
  Usage u0 = Now();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.set_deadline(gpr_time_from_seconds(10, GPR_TIMESPAN));
    req.set_count(req.count() + 1);
    kestrel3::HeartbeatAliveResponse resp;
    if (!stub->HeartbeatAlive(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.counters["cpu_us_per_call"] =
      (Now().cpu_s - u0.cpu_s) / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_BareAliveCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU and wake-ups of this process over `window`, per second.
std::pair<double, double> PerSecond(std::chrono::seconds window) {
  Usage u0 = Now();
  std::this_thread::sleep_for(window);
  Usage u1 = Now();
  const double s = static_cast<double>(window.count());
  return {(u1.cpu_s - u0.cpu_s) / s * 1e6, static_cast<double>(u1.switches - u0.switches) / s};
}

void BM_IdleTasks(benchmark::State& state) {
  TheServer();
  const auto window = std::chrono::seconds(state.range(0));
  common::RealClock clock;
  for (auto _ : state) {
    // The agent has the RPC library running anyway (the transfer calls): the baseline holds an
    // idle connection of its own, so the figures below are the tasks' and their pool's alone.
    auto channel = grpc::CreateChannel(kAddr, grpc::InsecureChannelCredentials());
    {
      grpc::ClientContext ctx;
      kestrel3::ReportVersionRequest req;
      kestrel3::ReportVersionResponse resp;
      if (!kestrel3::HeartBeater::NewStub(channel)->ReportVersion(&ctx, req, &resp).ok()) {
        state.SkipWithError("baseline call failed");
      }
    }
    std::this_thread::sleep_for(1s);
    Plane plane(clock, 60);
    config::KlogConfCache cache;
    std::atomic<bool> inited{false};
    auto [base_cpu, base_switches] = PerSecond(window);
    const int base_threads = Threads();
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&](std::stop_token st) {
      heartbeat::UpdateKlogConf(plane.client, plane.config, clock, &cache, inited, st);
    });
    tasks.emplace_back([&](std::stop_token st) {
      heartbeat::ReportVersion(plane.client, plane.config, clock, "2.4.5", st);
    });
    tasks.emplace_back([&](std::stop_token st) {
      heartbeat::UpdateHeartbeatAlive(plane.client, plane.config, clock, st);
    });
    // The rules at once, the version after a second; then every task waits (beats come after
    // 60 seconds, the next rules after 300, the next report after 600).
    std::this_thread::sleep_for(3s);
    if (!inited || plane.stats.HbsCreateGrpcConnections == 0) state.SkipWithError("no calls");
    auto [cpu, switches] = PerSecond(window);
    state.counters["cpu_us_per_s"] = cpu;
    state.counters["base_cpu_us_per_s"] = base_cpu;
    state.counters["switches_per_s"] = switches;
    state.counters["base_switches_per_s"] = base_switches;
    state.counters["threads_added"] = Threads() - base_threads;
    for (auto& t : tasks) t.request_stop();
  }
}
BENCHMARK(BM_IdleTasks)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  agent::log::InitLogger(kDir + "/log", "agent", ".log", 50, "INFO");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agent::log::ShutdownLogger();
  std::filesystem::remove_all(kDir);
  return 0;
}
