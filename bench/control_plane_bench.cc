// Control-plane figures with 1 000 group files (990 for one /24 of hosts each, 10 for every
// host, 50 served scripts) and 100 000 agents remembered.
//  - BM_AnswerInProcess: AnswerBook::For for hosts spread over the groups, in this process: the
//    server's own work per answer (the match against every group, the cache of composed
//    answers), without the RPC.
//  - BM_LookAtDirectories: one look at the 1 000 group files and 50 scripts when nothing
//    changed, which the server takes at most once a second.
//  - BM_AnswerOverRpc: the real heartbeat_server in a process of its own, holding 100 000
//    agents that each beat once; one MonitorItems call per iteration for those hosts in turn.
//    The server's CPU per answer (from /proc, every thread: the RPC library's included) and the
//    answers per second of one caller waiting for each answer; and, for reference, the same call
//    to a server with nothing to answer and nobody remembered.
//  - BM_Remembered: the server's resident memory with the groups loaded, after 100 000 agents
//    beat and reported a version, and after one scrape of "/metrics" (its size and time too).
// Every address used is a loopback one; the agents' addresses are only request data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "answer_book.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/parse.h"
#include "free_port.h"
#include "httplib.h"
#include "log/logger.h"
#include "process_cpu.h"
#include "proto/kestrel3.grpc.pb.h"

extern char** environ;

namespace {

using namespace agent;
using namespace std::chrono_literals;

constexpr int kGroups = 1000;
constexpr int kStarGroups = 10;
constexpr int kScripts = 50;
constexpr int kAgents = 100000;

const std::string kDir = std::filesystem::temp_directory_path().string() + "/agent_cp_bench";

// The k-th agent's address: 127.a.b.c, in the group b * 245 + a - 1.
std::string AgentIp(int k) {
  return "127." + std::to_string(1 + k % 245) + "." + std::to_string((k / 245) % 4) + "." +
         std::to_string(k / 980);
}

void WriteDirectories() {
  std::filesystem::remove_all(kDir);
  std::filesystem::create_directories(kDir + "/groups");
  std::filesystem::create_directories(kDir + "/scripts");
  for (int s = 0; s < kScripts; ++s) {
    std::ofstream(kDir + "/scripts/s" + std::to_string(s) + ".sh")
        << "#!/bin/sh\necho '[{\"Tags\": \"s=" << s << "\", \"Value\": 1}]'\n";
  }
  for (int i = 0; i < kGroups; ++i) {
    const bool star = i >= kGroups - kStarGroups;
    char name[32];
    std::snprintf(name, sizeof name, "%04d.json", i);
    std::ofstream f(kDir + "/groups/" + name);
    if (star) {
      f << R"({"Hosts": ["*"], "KlogConfs": [)";
      for (int r = 0; r < 3; ++r) {
        f << (r ? "," : "") << R"({"Id": )" << 100000 + i * 10 + r
          << R"(, "Name": "kernel pattern )" << i << "-" << r << R"(", "ShortName": "k)" << i << "_"
          << r << R"("})";
      }
      f << R"(], "MonitorItems": [{"Id": )" << i + 1 << R"(, "Frequency": 60, "ScriptName": "s)"
        << i % kScripts << R"(.sh", "MetricName": "star.)" << i << R"(", "ScriptTimeout": 10}],
          "MonitorPorts": [22, 80, )"
        << 2000 + i << "]}";
    } else {
      f << R"({"Hosts": ["127.)" << 1 + i % 245 << "." << i / 245 << R"(.0/24", "fd00::)" << i
        << R"(/128"], "KlogConfs": [{"Id": )" << i + 1 << R"(, "Name": "pattern )" << i
        << R"(", "ShortName": "r)" << i << R"("}], "MonitorItems": [{"Id": )" << i + 1
        << R"(, "Frequency": 60, "ScriptName": "s)" << i % kScripts << R"(.sh", "MetricName": "m.)"
        << i << R"(", "ScriptTimeout": 10}], "MonitorProcesses": [{"ProcessName": "p)" << i
        << R"(", "ProcessType": 1}], "MonitorPorts": [)" << 1000 + i << "]}";
    }
  }
}

int64_t RssKb(pid_t pid) {
  auto text = common::ToString("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return 0;
  const size_t at = text->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return static_cast<int64_t>(common::ParseUintOr(common::Fields(text->substr(at + 6))[0]));
}

// The real server on loopback ports, with the directories above; 100 000 agents have beaten
// and reported a version once it is made.
struct Server {
  // `bare`: no groups, no scripts, no agents remembered: what the RPC alone costs.
  explicit Server(bool bare = false) {
    if (!bare) WriteDirectories();
    std::string port = std::to_string(grpc_port), http = "127.0.0.1:" + std::to_string(http_port);
    std::string groups = kDir + "/groups", scripts = kDir + "/scripts";
    std::vector<char*> argv = {const_cast<char*>(HEARTBEAT_SERVER),
                               const_cast<char*>("-port"),
                               port.data(),
                               const_cast<char*>("-answers-dir"),
                               groups.data(),
                               const_cast<char*>("-scripts"),
                               scripts.data(),
                               const_cast<char*>("-http"),
                               http.data(),
                               const_cast<char*>("-stats-seconds"),
                               const_cast<char*>("0"),
                               nullptr};
    if (bare) argv = {argv[0], argv[1], argv[2], argv[9], argv[10], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, HEARTBEAT_SERVER, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    stub = kestrel3::HeartBeater::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!Ask(AgentIp(0), !bare) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    if (bare) return;
    rss_groups_kb = RssKb(pid);
    for (int k = 0; k < kAgents; ++k) {
      grpc::ClientContext c1, c2;
      kestrel3::HeartbeatAliveRequest beat;
      beat.set_ip(AgentIp(k));
      beat.set_count(1);
      kestrel3::HeartbeatAliveResponse r1;
      ok &= stub->HeartbeatAlive(&c1, beat, &r1).ok();
      kestrel3::ReportVersionRequest version;
      version.set_ip(AgentIp(k));
      version.set_version("2.4.5");
      kestrel3::ReportVersionResponse r2;
      ok &= stub->ReportVersion(&c2, version, &r2).ok();
    }
    rss_agents_kb = RssKb(pid);
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  bool Ask(const std::string& ip, bool want_items = true) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    kestrel3::MonitorItemsRequest req;
    req.set_ip(ip);
    kestrel3::MonitorItemsResponse resp;
    return stub->MonitorItems(&ctx, req, &resp).ok() &&
           (resp.monitoritems_size() > 0 || !want_items);
  }

  const int grpc_port = testing::FreeLoopbackPort();
  const int http_port = testing::FreeLoopbackPort();
  pid_t pid = -1;
  std::unique_ptr<kestrel3::HeartBeater::Stub> stub;
  bool ok = true;
  int64_t rss_groups_kb = 0, rss_agents_kb = 0;
};

Server& TheServer() {
  static Server s;  // stopped when the benchmark ends
  return s;
}

void BM_AnswerInProcess(benchmark::State& state) {
  WriteDirectories();
  common::RealClock clock;
  tools::AnswerBook::Options options;
  options.groups_dir = kDir + "/groups";
  options.scripts_dir = kDir + "/scripts";
  options.download_base = "http://127.0.0.1:8435/scripts/";
  tools::AnswerBook book(options, clock);
  std::vector<std::string> ips;
  for (int k = 0; k < kAgents; ++k) ips.push_back(AgentIp(k));
  size_t items = 0;
  for (const std::string& ip : ips) items += book.For(ip)->items.monitoritems_size();  // warm
  size_t k = 0;
  for (auto _ : state) {
    auto answers = book.For(ips[k++ % ips.size()]);
    benchmark::DoNotOptimize(answers);
  }
  state.counters["items_per_answer"] = static_cast<double>(items) / kAgents;
}
BENCHMARK(BM_AnswerInProcess)->Unit(benchmark::kMicrosecond);

// One look at the directories when nothing changed (the server takes one a second at most):
// the listing, a stat per group file and script, the snapshot kept.
void BM_LookAtDirectories(benchmark::State& state) {
  WriteDirectories();
  common::RealClock clock;
  tools::AnswerBook::Options options;
  options.groups_dir = kDir + "/groups";
  options.scripts_dir = kDir + "/scripts";
  options.rescan = 0ms;
  tools::AnswerBook book(options, clock);
  book.Refresh();
  for (auto _ : state) book.Refresh();
}
BENCHMARK(BM_LookAtDirectories)->Unit(benchmark::kMicrosecond);

Server& BareServer() {
  static Server s(true);
  return s;
}

void BM_AnswerOverRpc(benchmark::State& state) {
  const bool bare = state.range(0) == 0;
  Server& s = bare ? BareServer() : TheServer();
  if (!s.ok) state.SkipWithError("the server refused a beat or a version");
  const double cpu_before = bench::CpuMs(s.pid);
  const auto wall_before = std::chrono::steady_clock::now();
  int64_t n = 0, failed = 0;
  for (auto _ : state) {
    failed += s.Ask(AgentIp(static_cast<int>(n++ % kAgents)), !bare) ? 0 : 1;
  }
  const double cpu_ms = bench::CpuMs(s.pid) - cpu_before;
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  if (failed > 0) state.SkipWithError("answers failed or were empty");
  state.counters["server_cpu_us_per_answer"] = cpu_ms * 1000.0 / static_cast<double>(n);
  state.counters["answers_per_s"] = static_cast<double>(n) / wall_s;
}
// Arg 1: the control plane; arg 0: the same call to a server answering nothing, for reference.
BENCHMARK(BM_AnswerOverRpc)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Remembered(benchmark::State& state) {
  Server& s = TheServer();
  for (auto _ : state) {
    httplib::Client http("127.0.0.1", s.http_port);
    http.set_read_timeout(30, 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = http.Get("/metrics");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->status != 200) {
      state.SkipWithError("no /metrics");
      return;
    }
    state.counters["metrics_bytes"] = static_cast<double>(r->body.size());
    state.counters["metrics_ms"] = ms;
  }
  state.counters["rss_mb_groups_only"] = static_cast<double>(s.rss_groups_kb) / 1024;
  state.counters["rss_mb_100k_agents"] = static_cast<double>(s.rss_agents_kb) / 1024;
  state.counters["rss_mb_after_scrape"] = static_cast<double>(RssKb(s.pid)) / 1024;
}
BENCHMARK(BM_Remembered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The in-process book's lines (one per group file) go to a file of our own.
  agent::log::InitLogger(kDir + "_log", "bench", ".log", 50, "WARN");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agent::log::ShutdownLogger();
  std::filesystem::remove_all(kDir);
  std::filesystem::remove_all(kDir + "_log");
  return 0;
}
