// Local API figures, all on 127.0.0.1:
//  - BM_Version: "/api/version" over one kept-alive connection, our server in this process.
//  - BM_AgentVersion/new (and /old when OLD_AGENT names an earlier agent binary): the same route
//    of the real agent in its own process, with the agent's CPU per request.
//  - BM_UpdateThroughApi: "/api/update" with 100 values per request, delivered to our transfer
//    server (its own process), beside BM_BareUpdate: the transfer call alone with the same values.
//  - BM_StatsAnswer: building and rendering the "/api/stats" table in this process (50 plugins
//    in the plugin tables); BM_AgentStats: "/api/stats" of the real agent in its own process,
//    with the agent's CPU per request.
//  - BM_AgentMetricsScrape / BM_NodeExporterScrape: CPU time per scrape of the real agent's
//    "/api/metrics" (all collectors on) and of the node exporter with the same families.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/file.h"
#include "common/parse.h"
#include "delivery/transfer.h"
#include "fake_sender.h"
#include "free_port.h"
#include "host_view.h"
#include "http/api.h"
#include "http/stats.h"
#include "httplib.h"
#include "log/logger.h"
#include "metrics/gauges.h"
#include "model/records.h"
#include "process_cpu.h"
#include "push_bodies.h"

// Passes this process's environment on to each child that Spawn starts.
extern char** environ;

namespace {

using namespace agent;
using bench::CpuMs;
using bench::HundredValues;
using namespace std::chrono_literals;

// Starts `args[0]` with `args` as its argument list and returns its pid, which stays -1 when
// posix_spawn does not set it. `args` is taken by value, so the `char*` pointers built from its
// strings stay valid until posix_spawn has copied them.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard input, output and error all go to /dev/null, so the spawned servers print
  // nothing into the benchmark's report.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Sends SIGTERM, then blocks in waitpid until the child has exited and been reaped.
void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Polls "/" up to 200 times, 50 ms apart (about 10 s plus request time). Any response counts, even
// a 404, since only the arrival of an answer is checked.
bool WaitUp(int port) {
  httplib::Client c("127.0.0.1", port);
  for (int i = 0; i < 200; ++i) {
    if (c.Get("/")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The HTTP API running inside this process, with a fake sender. Each decoded push reaches `send`
// through `sender.on_send`, so a benchmark chooses what "delivery" costs.
struct Api {
  explicit Api(std::function<absl::Status(delivery::MetricValues*)> send = nullptr) {
    sender.on_send = std::move(send);
    port = testing::FreeLoopbackPort();
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.http.enabled = true;
    cfg.http.listen_port = port;
    config.Replace(cfg);
    (void)gauges.RegisterAtStart(registry);
    api = std::make_unique<http::HttpApi>(http::ApiDeps{config, clock, own, registry, nullptr,
                                                        nullptr, [] { return absl::OkStatus(); },
                                                        sender, stats});
    // StartHttp hands over each server loop, and this launcher runs it on a jthread kept in
    // `tasks`. The lambda captures `this`, so the Api must outlive those threads.
    api->StartHttp([this](std::function<void(std::stop_token)> fn) {
      tasks.emplace_back([fn](std::stop_token st) { fn(st); });
    });
  }
  // Stops the API first, then asks every task to stop. The jthreads are joined when `tasks` is
  // destroyed after this body; because `tasks` is declared last, that happens before `api`,
  // `registry` and the rest are destroyed.
  ~Api() {
    api->Stop();
    for (auto& t : tasks) t.request_stop();
  }
  int port = 0;
  common::RealClock clock;
  const common::HostPaths own{"/"};
  testing::FakeSender sender;
  config::ConfigStore config;
  metrics::Gauges gauges;
  metrics::Registry registry;
  http::PushStats stats;
  std::unique_ptr<http::HttpApi> api;
  // Must stay the last member, so that its threads are joined before any member they use goes
  // away.
  std::vector<std::jthread> tasks;
};

// Times each GET on one kept-alive connection and records its latency in microseconds. The first
// failed or non-200 answer skips the run without setting the counters.
void RequestLoop(benchmark::State& state, int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(path);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  std::sort(us.begin(), us.end());
  // Takes the element at index size/2 of the sorted samples, so with 4 samples it is the third
  // smallest (index 2).
  state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
  // kIsRate makes the library divide the request count by the run's time, giving requests per
  // second.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

// Each call builds its own Api on a fresh port, so each run of the library starts a new server.
void BM_Version(benchmark::State& state) {
  Api api;
  RequestLoop(state, api.port, "/api/version");
}
BENCHMARK(BM_Version)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Our transfer server in a process of its own, and a transfer client aimed at it.
struct Delivery {
  Delivery() {
    port = testing::FreeLoopbackPort();
    // The transfer server is given a fixed 500 ms to start; no readiness check is made before
    // clients use it.
    server = Spawn({TRANSFER_SERVER, "-port", std::to_string(port), "-stats-seconds", "0"});
    std::this_thread::sleep_for(500ms);
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.1";
    cfg.transfer.addr = "127.0.0.1:" + std::to_string(port);
    cfg.transfer.timeout = 10;
    config.Replace(cfg);
  }
  ~Delivery() { Stop(server); }
  // A source of randomness with fixed answers: Intn returns 0 for any bound and Uuid4 returns one
  // constant, so the client's choices repeat from run to run.
  struct Fixed final : common::Random {
    int64_t Intn(int64_t) override { return 0; }
    std::string Uuid4() override { return "00000000-0000-4000-8000-000000000000"; }
  };
  int port = 0;
  pid_t server = -1;
  config::ConfigStore config;
  common::RealClock clock;
  Fixed random;
  delivery::TransferStats stats;
  // The name lookup always returns a default-constructed StatusOr, which in Abseil holds an error
  // status, so no address set ever comes from it. `pool` and `client` are declared after `config`,
  // `clock`, `random` and `stats`, which they take by reference, so those are already built when
  // the two are constructed.
  delivery::GrpcCache pool{
      clock, [](const std::string&) { return absl::StatusOr<std::set<std::string>>(); }};
  delivery::TransferClient client{config, pool, [](const std::string&) { return std::nullopt; },
                                  random, stats};
};

// Runs `call` on `n` threads at once, `per_thread` times each, and stops at the first failure.
bool RunConcurrently(int n, int per_thread, const std::function<bool(int thread)>& call) {
  // Each thread checks `ok` before every call, so after a failure the others stop once their call
  // in flight returns. All threads are joined before returning, which keeps the captured
  // references valid.
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread && ok; ++i) {
        if (!call(t)) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

// Programs pushing 100-value bodies to "/api/update" at once, each over its own kept-alive
// connection.
struct Pushers {
  // One client per pusher, so thread t always uses `clients[t]` and its own connection.
  Pushers(int port, int n) {
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
      clients.back()->set_keep_alive(true);
      clients.back()->set_tcp_nodelay(true);  // headers and body go in two writes
    }
  }
  // Each program posts `per_pusher` times; false at the first failure, with `error` set.
  bool Round(int per_pusher) {
    // Thread index t selects that pusher's client.
    return RunConcurrently(static_cast<int>(clients.size()), per_pusher, [&](int t) {
      auto r = clients[static_cast<size_t>(t)]->Post("/api/update", body, "application/json");
      if (r && r->status == 200) return true;
      // Several threads can fail at the same moment; the mutex keeps the writes to `error` apart,
      // and the last writer's message is kept.
      std::lock_guard lock(mu);
      // With a response, the server's body explains the refusal; without one, httplib's error name
      // does.
      error = r ? r->body : "request failed: " + httplib::to_string(r.error());
      return false;
    });
  }
  std::vector<std::unique_ptr<httplib::Client>> clients;
  // Built once and shared read-only by all pushing threads.
  const std::string body = HundredValues();
  std::mutex mu;
  std::string error;
};

// Arg: the number of programs pushing at once, each over its own kept-alive connection.
void BM_UpdateThroughApi(benchmark::State& state) {
  // range(0) is the number of pushers; range(1) chooses between real delivery (1) and an immediate
  // OK (0).
  const int pushers = static_cast<int>(state.range(0));
  constexpr int kPerRound = 20;
  // Declared before `api`, so `api` and its threads are destroyed first while the send callback
  // still refers to a live `d`.
  Delivery d;
  const bool deliver = state.range(1) != 0;
  // Sums raw steady_clock tick counts; the `update_us` counter below treats them as nanoseconds.
  std::atomic<int64_t> in_update_ns{0};
  Api api([&](delivery::MetricValues* v) {
    auto t0 = std::chrono::steady_clock::now();
    // With `deliver` at 0, the callback returns OK without touching the transfer client, which
    // measures the API path alone.
    auto st = deliver ? d.client.Update(v, 0) : absl::OkStatus();
    in_update_ns += (std::chrono::steady_clock::now() - t0).count();
    return st;
  });
  Pushers push(api.port, pushers);
  for (auto _ : state) {
    if (!push.Round(kPerRound)) {
      state.SkipWithError(push.error.c_str());
      return;
    }
  }
  // Counts values, not requests. For example, 10 iterations with 4 pushers give 10 × 4 × 20 = 800
  // requests and 80 000 values.
  state.SetItemsProcessed(state.iterations() * pushers * kPerRound * 100);
  // The average time spent inside the send callback per request.
  state.counters["update_us"] = static_cast<double>(in_update_ns) / 1000.0 /
                                static_cast<double>(state.iterations() * pushers * kPerRound);
}
// The product gives 8 runs: 1, 4, 8 and 16 pushers, each with delivery off and on.
BENCHMARK(BM_UpdateThroughApi)
    ->ArgsProduct({{1, 4, 8, 16}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DecodeUpdateBody(benchmark::State& state) {
  const std::string body = HundredValues();
  // DoNotOptimize keeps the decoded result so the decoding work is not dropped.
  for (auto _ : state) benchmark::DoNotOptimize(http::DecodeUpdateBody(body));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeUpdateBody)->Unit(benchmark::kMicrosecond);

// Arg: the number of threads calling at once, sharing the transfer client as the pushes do.
void BM_BareUpdate(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerRound = 20;
  Delivery d;
  kestrel3::TransferRequest req;
  (void)model::FromJson(R"({"MetricValues":)" + HundredValues() + "}", &req);
  // Update takes the values through a non-const pointer, so each caller gets its own copy instead
  // of sharing one.
  std::vector<kestrel3::TransferRequest> reqs(static_cast<size_t>(callers), req);
  std::string error;
  std::mutex mu;
  for (auto _ : state) {
    bool ok = RunConcurrently(callers, kPerRound, [&](int t) {
      absl::Status s = d.client.Update(reqs[static_cast<size_t>(t)].mutable_metricvalues(), 0);
      if (s.ok()) return true;
      std::lock_guard lock(mu);
      error = std::string(s.message());
      return false;
    });
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  // Items here are values, counted the same way as in BM_UpdateThroughApi, so the two can be
  // compared.
  state.SetItemsProcessed(state.iterations() * callers * kPerRound * 100);
}
BENCHMARK(BM_BareUpdate)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CPU per scrape of a process serving `path` on `port`: its CPU over N scrapes, minus what it
// spends idle over the same wall time.
void ScrapeCost(benchmark::State& state, pid_t pid, int port, const std::string& path) {
  // Measures the target's CPU rate while idle, over a 3 s sleep, then charges each scrape its
  // share of the CPU used beyond that rate.
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  const auto idle_start = std::chrono::steady_clock::now();
  const double idle_cpu0 = CpuMs(pid);
  std::this_thread::sleep_for(3s);
  // For example, 0.3 ms of CPU over 3 s gives 0.1 ms per second.
  const double idle_rate =
      (CpuMs(pid) - idle_cpu0) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
  const double cpu0 = CpuMs(pid);
  const auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Get(path);
    if (!r || r->status != 200) {
      state.SkipWithError("scrape failed");
      return;
    }
    // Keeps only the size of the last answer.
    bytes = r->body.size();
    ++n;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // For example, 2000 scrapes over 4 s of wall time that use 1000 ms of CPU give (1000 − 0.1 × 4)
  // / 2000 ≈ 0.4998 ms per scrape.
  state.counters["target_cpu_ms_per_scrape"] = (CpuMs(pid) - cpu0 - idle_rate * wall) / n;
  state.counters["requests_per_s"] = static_cast<double>(n) / wall;
  state.counters["bytes"] = static_cast<double>(bytes);
}

// An agent binary with no collectors, serving on `port`; `transfer_addr` is where pushes go.
pid_t StartPlainAgent(const std::string& binary, const std::string& name, int port,
                      const std::string& transfer_addr = "") {
  // The directory under the temp path has a fixed name and is cleared first, so files left by an
  // earlier run are removed.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cfg.json") << R"({"ip": "127.0.0.2", "zk": "", "hostroot": ")"
                                  << testing::HostView((dir / "host").string()) << R"(",
    "plugin": {}, "heartbeat": {}, "transfer": {"enabled": false, "timeout": 10, "addr": ")"
                                  << transfer_addr << R"("}, "interval": {},
    "log": {"logdir": ")" << (dir / "log").string()
                                  << R"(", "logprefix": "agent", "loglevel": "ERROR"},
    "limit": {"cpu_disable": true, "memory_disable": true}, "collector": {},
    "http": {"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )"
                                  << port << R"(},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000}, "resend": {}})";
  return Spawn({binary, "-c", (dir / "cfg.json").string()});
}

// "/api/version" of an agent binary with no collectors, on one kept-alive connection.
void BM_AgentVersion(benchmark::State& state, const std::string& binary) {
  // The port is chosen here but bound only by the agent once it starts.
  int port = testing::FreeLoopbackPort();
  pid_t pid = StartPlainAgent(binary, "http_bench_version", port);
  if (!WaitUp(port)) {
    // The agent is stopped on this failure path as well, so no child outlives the run.
    Stop(pid);
    state.SkipWithError("the agent did not answer");
    return;
  }
  ScrapeCost(state, pid, port, "/api/version");
  Stop(pid);
}

void BM_StatsAnswer(benchmark::State& state) {
  common::RealClock clock;
  delivery::TransferStats transfer;
  heartbeat::HeartbeatStats hbs;
  plugins::PluginStats plugins;
  // Fifty plugins with latencies 20 to 69. Those with i divisible by 5 (0, 5, …, 45, ten plugins)
  // get one failure each.
  for (int i = 0; i < 50; ++i) {
    const std::string name = "plugin_" + std::to_string(i) + ".sh";
    plugins.updateLatency(name, 20 + i);
    if (i % 5 == 0) plugins.updateFailedNum(name);
  }
  http::PushStats push;
  delivery::ServiceAddrs none = [](const std::string&) {
    return absl::StatusOr<std::set<std::string>>();
  };
  delivery::GrpcCache transfer_pool(clock, none), hbs_pool(clock, none);
  const common::HostPaths own("/");
  http::Stats stats(http::StatsSources{
      transfer, hbs, plugins, push, {}, transfer_pool, hbs_pool, nullptr, own, {}});
  size_t bytes = 0;
  // Builds and renders the whole table on every iteration; only the size of the last one is kept.
  for (auto _ : state) bytes = stats.Answer().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatsAnswer)->Unit(benchmark::kMicrosecond);

// "/api/stats" of an agent binary with no collectors, on one kept-alive connection.
void BM_AgentStats(benchmark::State& state) {
  int port = testing::FreeLoopbackPort();
  pid_t pid = StartPlainAgent(AGENT_BINARY, "http_bench_stats", port);
  if (!WaitUp(port)) {
    Stop(pid);
    state.SkipWithError("the agent did not answer");
    return;
  }
  ScrapeCost(state, pid, port, "/api/stats");
  Stop(pid);
}
// A fixed 5000 iterations, so one agent process serves the whole run.
BENCHMARK(BM_AgentStats)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_AgentMetricsScrape(benchmark::State& state) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "http_bench_agent";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int port = testing::FreeLoopbackPort();
  int sink_port = testing::FreeLoopbackPort();
  // A transfer server in its own process receives the agent's periodic pushes during the scrapes.
  pid_t sink = Spawn({TRANSFER_SERVER, "-port", std::to_string(sink_port), "-stats-seconds", "0"});
  // Every collector on, as the example configuration selects them, delivering to our server.
  std::ofstream(dir / "cfg.json") << R"({"ip": "127.0.0.2", "zk": "", "hostroot": ")"
                                  << testing::HostView((dir / "host").string())
                                  << R"(", "plugin": {}, "heartbeat": {},
    "transfer": {"enabled": true, "interval": 1, "timeout": 5, "addr": "127.0.0.1:)"
                                  << sink_port
                                  << R"("}, "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1,
    "diskio": 1, "agent": 1}, "log": {"logdir": ")"
                                  << (dir / "log").string() << R"(", "logprefix": "agent",
    "loglevel": "ERROR"}, "limit": {"cpu_disable": true, "memory_disable": true},
    "collector": {"diskstats": {"deviceName": {"whitelist": ["^sd", "^vd", "^nvme"]}},
                  "filesys": {"mountDevice": {"whitelist": ["^/dev/"]}}},
    "http": {"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )"
                                  << port << R"(}, "package": {"size": 100, "frequency": 5,
    "queuelen": 1000}, "resend": {}})";
  // The agent is started with the configuration written just above.
  pid_t pid = Spawn({AGENT_BINARY, "-c", (dir / "cfg.json").string()});
  if (!WaitUp(port)) {
    Stop(pid);
    Stop(sink);
    state.SkipWithError("the agent did not answer");
    return;
  }
  std::this_thread::sleep_for(5s);  // every group has run and filled its gauges
  ScrapeCost(state, pid, port, "/api/metrics");
  Stop(pid);
  Stop(sink);
}
BENCHMARK(BM_AgentMetricsScrape)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_NodeExporterScrape(benchmark::State& state) {
  const char* exe = "/usr/bin/prometheus-node-exporter";
  // Skips the run when the exporter binary is missing or cannot be executed.
  if (access(exe, X_OK) != 0) {
    state.SkipWithError("prometheus-node-exporter is not installed (scripts/install-deps)");
    return;
  }
  int port = testing::FreeLoopbackPort();
  // Default collectors are switched off and only the families the agent also exposes are switched
  // on, so both scrapes cover the same ground.
  pid_t pid = Spawn({exe, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                     "--collector.disable-defaults", "--collector.cpu", "--collector.meminfo",
                     "--collector.loadavg", "--collector.filefd", "--collector.filesystem",
                     "--collector.diskstats", "--collector.netdev", "--log.level=error"});
  if (!WaitUp(port)) {
    Stop(pid);
    state.SkipWithError("the node exporter did not answer");
    return;
  }
  ScrapeCost(state, pid, port, "/metrics");
  Stop(pid);
}
BENCHMARK(BM_NodeExporterScrape)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

// "/api/update" of an agent binary in its own process, delivering to our transfer server in
// another, with `pushers` programs posting 100 values at once over kept-alive connections.
void BM_AgentUpdate(benchmark::State& state, const std::string& binary, int pushers) {
  // Each round, every pusher posts 20 times, as in BM_UpdateThroughApi.
  constexpr int kPerRound = 20;
  int port = testing::FreeLoopbackPort();
  int sink_port = testing::FreeLoopbackPort();
  pid_t sink = Spawn({TRANSFER_SERVER, "-port", std::to_string(sink_port), "-stats-seconds", "0"});
  pid_t pid =
      StartPlainAgent(binary, "http_bench_update", port, "127.0.0.1:" + std::to_string(sink_port));
  if (!WaitUp(port)) {
    Stop(pid);
    Stop(sink);
    state.SkipWithError("the agent did not answer");
    return;
  }
  Pushers push(port, pushers);
  // The CPU baseline is read after WaitUp, so the agent's start-up is not counted.
  const double cpu0 = CpuMs(pid);
  for (auto _ : state) {
    if (!push.Round(kPerRound)) {
      state.SkipWithError(push.error.c_str());
      // `break` rather than `return`, so the agent and the sink are still stopped below.
      break;
    }
  }
  const double requests = static_cast<double>(state.iterations() * pushers * kPerRound);
  // CpuMs gives milliseconds; the × 1000 turns the per-request figure into microseconds.
  state.counters["agent_cpu_us_per_request"] = (CpuMs(pid) - cpu0) * 1000.0 / requests;
  state.SetItemsProcessed(state.iterations() * pushers * kPerRound * 100);
  Stop(pid);
  Stop(sink);
}

// The BENCHMARK macros register their runs before main starts; the runs registered here follow
// them.
int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_AgentVersion/new",
                               [](benchmark::State& s) { BM_AgentVersion(s, AGENT_BINARY); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(100000);
  // One entry per agent binary, labelled "new" or "old" in the benchmark names; each lambda holds
  // its own copy of the path.
  std::vector<std::pair<std::string, std::string>> agents = {{"new", AGENT_BINARY}};
  if (const char* old = std::getenv("OLD_AGENT")) agents.emplace_back("old", old);
  for (const auto& [label, path] : agents) {
    for (int pushers : {1, 4}) {
      benchmark::RegisterBenchmark(
          ("BM_AgentUpdate/" + label + "/" + std::to_string(pushers)).c_str(),
          [path = path, pushers](benchmark::State& s) { BM_AgentUpdate(s, path, pushers); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  if (const char* old = std::getenv("OLD_AGENT")) {
    benchmark::RegisterBenchmark("BM_AgentVersion/old",
                                 [old](benchmark::State& s) { BM_AgentVersion(s, old); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(100000);
  }
  (void)log::TryInitLogger((std::filesystem::temp_directory_path() / "http_bench_log").string(),
                           "agent", ".log", 50, "ERROR");
  // Initialize runs after every registration above, so a benchmark filter passed on the command
  // line applies to all of them.
  benchmark::Initialize(&argc, argv);
  // Any argument the library did not recognise ends the program with status 1 before any benchmark
  // runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
