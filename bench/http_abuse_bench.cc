// What each abuse of the local API costs the real agent in resident memory: the agent's resident
// set just before a case, its peak during the case (the kernel's high-water mark, reset before
// each case) and what remains once the case's connections are gone. Run against the agent built
// here, and, when OLD_AGENT names another agent binary, against that one in the same run.
//
// Every case is sent to 127.0.0.1 (the relay's to 127.0.0.3) with the default limits (64 MiB
// bodies, 4 MiB relay bodies, 64 MiB for the bodies held at once, 100 000 values a body, 1 MiB a
// string, 10 s read time-out). The agent delivers what it takes to a transfer sink in this
// process, so a case's peak includes sending its values on. BM_PluginOutputAtCap decodes one plugin
// output at its default cap (1 MiB, 10 000 entries) in a child process of its own and reports that
// process's peak growth.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "config/config.h"
#include "free_port.h"
#include "host_view.h"
#include "httplib.h"
#include "plugins/plugins.h"
#include "raw_client.h"
#include "transfer_sink.h"

extern char** environ;

namespace {

using agent::testing::Raw;
using namespace std::chrono_literals;

int64_t StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

bool Alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

bool Answers(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(3s);
  c.set_read_timeout(3s);
  auto r = c.Get("/api/version");
  return r && r->status == 200;
}

struct Agent {
  Agent(const std::string& binary, const std::string& transfer) {
    dir = std::filesystem::temp_directory_path() / ("http_abuse_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    port = agent::testing::FreeLoopbackPort();
    std::ofstream(dir / "cfg.json")
        << R"({"ip": "127.0.0.2", "zk": "", "hostroot": ")"
        << agent::testing::HostView((dir / "host").string()) << R"(", "plugin": {},
      "heartbeat": {}, "transfer": {"enabled": false, "timeout": 60, "addr": ")"
        << transfer << R"("}, "interval": {},
      "log": {"logdir": ")"
        << (dir / "log").string() << R"(", "logprefix": "agent", "loglevel": "ERROR"},
      "limit": {"cpu_disable": true, "memory_disable": true}, "collector": {},
      "http": {"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )"
        << port << R"(},
      "package": {"size": 100, "frequency": 5, "queuelen": 1000}, "resend": {}})";
    std::string cfg = (dir / "cfg.json").string();
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-c"),
                               cfg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && !Answers(port); ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2s);
  }
  ~Agent() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = -1;
};

void SendChunked(int port, uint64_t total) {
  Raw c(port);
  if (!c.Send("POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"))
    return;
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  for (uint64_t sent = 0; sent < total; sent += 1 << 20) {
    if (!c.Send(chunk)) return;
  }
  (void)c.Send("0\r\n\r\n");
  (void)c.Read(2s);
}

void SendLengthless(int port, uint64_t total) {
  Raw c(port);
  if (!c.Send("POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return;
  const std::string block(1 << 20, 'x');
  for (uint64_t sent = 0; sent < total; sent += block.size()) {
    if (!c.Send(block)) return;
  }
  (void)c.Read(2s);
}

void HeaderFlood(int port) {
  Raw c(port);
  if (!c.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "X: a\r\n";
  for (uint64_t sent = 0; sent < (uint64_t{20} << 20); sent += lines.size()) {
    if (!c.Send(lines)) return;
  }
  (void)c.Read(2s);
}

void Trickle(int port, int clients, std::chrono::seconds span) {
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < clients; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    (void)slow.back()->Send("GET /api/version HTTP/1.1\r\nX-Slow: ");
  }
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& s : slow) (void)s->Send("a");
    std::this_thread::sleep_for(200ms);
  }
}

void Idle(int port, int clients, std::chrono::seconds span) {
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < clients; ++i) idle.push_back(std::make_unique<Raw>(port));
  std::this_thread::sleep_for(span);
}

// `n` programs at once, each posting a list of zeros of `bytes` (its parsed form is the largest
// per byte of text).
void Zeros(int port, int n, size_t bytes) {
  std::string body = "[0";
  body.reserve(bytes);
  while (body.size() + 3 < bytes) body += ",0";
  body += "]";
  std::vector<std::thread> pushers;
  for (int i = 0; i < n; ++i) {
    pushers.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60s);
      c.set_write_timeout(60s);
      (void)c.Post("/api/update", body, "application/json");
    });
  }
  for (auto& t : pushers) t.join();
}

// `n` senders that each declare a body of the cap (64 MiB) and send 1 KiB of it every 200 ms.
void SlowBodiesAtCap(int port, int n, std::chrono::seconds span) {
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < n; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    (void)slow.back()->Send("POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(64 << 20) + "\r\n\r\n");
  }
  const std::string piece(1024, '0');
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& s : slow) (void)s->Send(piece);
    std::this_thread::sleep_for(200ms);
  }
}

std::string EmptyValues(size_t bytes) {
  std::string body = R"({"MetricValues":[{})";
  body.reserve(bytes);
  while (body.size() + 5 <= bytes) body += ",{}";
  return body + "]}";
}

// `n` guests at once, each posting `bytes` of empty values to the relay's "/upload".
void RelayEmptyValues(int port, int n, size_t bytes) {
  const std::string body = EmptyValues(bytes);
  std::vector<std::thread> guests;
  for (int i = 0; i < n; ++i) {
    guests.emplace_back([&] {
      httplib::Client c("127.0.0.3", port);
      c.set_read_timeout(60s);
      c.set_write_timeout(60s);
      (void)c.Post("/upload", body, "application/json");
    });
  }
  for (auto& t : guests) t.join();
}

// One body just under the 64 MiB cap made of few but long strings, which the count before
// parsing lets through: `values` values whose Metric and Tags share the body, posted to `path`
// (a bare list for "/api/update", a request record otherwise). 64 values make strings of half a
// MiB, within the string cap.
void LongStrings(int port, const std::string& host, const std::string& path, int values,
                 size_t bytes, bool with_value = true) {
  const bool record = path != "/api/update";
  const size_t each = (bytes - 64) / static_cast<size_t>(values) - 96;
  std::string body = record ? R"({"Token":"0123456789","MetricValues":[)" : "[";
  body.reserve(bytes);
  for (int i = 0; i < values; ++i) {
    body += i ? "," : "";
    body += R"({"Metric":"a.b.)" + std::string(each / 2, 'm') + R"(","Endpoint":"h","Tags":"k=)";
    body += std::string(each - each / 2, 'v') + (with_value ? R"(","Value":1,)" : R"(",)");
    body += R"("Timestamp":5})";
  }
  body += record ? "]}" : "]";
  httplib::Client c(host, port);
  c.set_read_timeout(60s);
  c.set_write_timeout(60s);
  (void)c.Post(path, body, "application/json");
}

void DeepNesting(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10s);
  (void)c.Post("/api/update", std::string(300000, '['), "application/json");
}

const std::vector<std::pair<std::string, std::function<void(int)>>>& Cases() {
  static const std::vector<std::pair<std::string, std::function<void(int)>>> kCases = {
      {"deep_nesting_300k", DeepNesting},
      {"chunked_200MiB", [](int port) { SendChunked(port, uint64_t{200} << 20); }},
      {"lengthless_270MB", [](int port) { SendLengthless(port, 270'000'000); }},
      {"header_flood_20MiB", HeaderFlood},
      {"trickle_200_clients_12s", [](int port) { Trickle(port, 200, 12s); }},
      {"idle_2000_connections_5s", [](int port) { Idle(port, 2000, 5s); }},
      {"zeros_3x40MiB_at_once", [](int port) { Zeros(port, 3, size_t{40} << 20); }},
      {"slow_bodies_200_at_cap_12s", [](int port) { SlowBodiesAtCap(port, 200, 12s); }},
      {"relay_upload_64MiB_empty_values",
       [](int port) { RelayEmptyValues(port, 1, size_t{64} << 20); }},
      {"relay_upload_16x4MiB_empty_values",
       [](int port) { RelayEmptyValues(port, 16, (size_t{4} << 20) - 1024); }},
      {"update_64MiB_64_values_of_1MiB_strings",
       [](int port) {
         LongStrings(port, "127.0.0.1", "/api/update", 64, (size_t{64} << 20) - 1024);
       }},
      // Values without a "Value" are of either form until one with a "Value" comes.
      {"update_64MiB_64_values_of_1MiB_strings_without_a_Value",
       [](int port) {
         LongStrings(port, "127.0.0.1", "/api/update", 64, (size_t{64} << 20) - 1024, false);
       }},
      {"update_64MiB_one_value_of_a_60MiB_string",
       [](int port) {
         LongStrings(port, "127.0.0.1", "/api/update", 1, (size_t{64} << 20) - 1024);
       }},
      {"upload_64MiB_64_values_of_1MiB_strings",
       [](int port) {
         LongStrings(port, "127.0.0.1", "/api/upload", 64, (size_t{64} << 20) - 1024);
       }},
      {"relay_upload_4MiB_2_values_of_2MiB_strings",
       [](int port) { LongStrings(port, "127.0.0.3", "/upload", 2, (size_t{4} << 20) - 1024); }},
  };
  return kCases;
}

void BM_Abuse(benchmark::State& state, const std::string& binary, size_t which) {
  const auto& [name, run] = Cases()[which];
  for (auto _ : state) {
    static agent::tools::TransferSink* sink = [] {
      auto* s = new agent::tools::TransferSink();
      if (!s->Start().ok()) std::abort();
      return s;
    }();
    Agent agent(binary, sink->addr());
    if (!Alive(agent.pid) || !Answers(agent.port)) {
      state.SkipWithError("the agent did not start");
      return;
    }
    const int64_t before = StatusKb(agent.pid, "VmRSS");
    std::ofstream("/proc/" + std::to_string(agent.pid) + "/clear_refs") << "5";  // reset the peak
    run(agent.port);
    const int64_t peak = StatusKb(agent.pid, "VmHWM");
    // Let the agent drop the case's connections (read time-out, then the sweep).
    std::this_thread::sleep_for(12s);
    const bool running = Alive(agent.pid);
    const bool alive = running && Answers(agent.port);
    state.counters["running"] = running ? 1 : 0;  // the process did not die
    state.counters["alive"] = alive ? 1 : 0;      // and it answers a normal request
    const int64_t now = running ? StatusKb(agent.pid, "VmRSS") : -1;
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["peak_growth_kb"] = running ? static_cast<double>(peak - before) : -1;
    state.counters["after_growth_kb"] = running ? static_cast<double>(now - before) : -1;
  }
}

// One plugin output at the default caps: 1 MiB holding 10 000 entries, decoded in a child
// process; its resident growth (peak over the start) comes back through a pipe.
void BM_PluginOutputAtCap(benchmark::State& state) {
  std::string out = "[";
  const size_t cap = size_t{agent::config::kDefaultMaxOutputMb} << 20;
  const int entries = static_cast<int>(agent::config::kDefaultPluginMaxValues);
  const size_t each = cap / static_cast<size_t>(entries) - 2;
  for (int i = 0; i < entries; ++i) {
    std::string entry = R"({"Value":)" + std::to_string(i) + R"(.5,"Tags":"k=)";
    entry += std::string(each - entry.size() - 2, 'v') + R"("})";
    out += (i ? "," : "") + entry;
  }
  out += "]";
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      const int64_t before = StatusKb(getpid(), "VmRSS");
      std::ofstream("/proc/self/clear_refs") << "5";
      agent::plugins::MetricValues values;
      absl::Status s = agent::plugins::DecodeNumericOutput(out, &values);
      int64_t result[2] = {StatusKb(getpid(), "VmHWM") - before, s.ok() ? values.size() : -1};
      (void)!write(fds[1], result, sizeof result);
      _exit(0);
    }
    close(fds[1]);
    int64_t result[2] = {-1, -1};
    (void)!read(fds[0], result, sizeof result);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    state.counters["output_bytes"] = static_cast<double>(out.size());
    state.counters["entries"] = static_cast<double>(result[1]);
    state.counters["peak_growth_kb"] = static_cast<double>(result[0]);
  }
}
BENCHMARK(BM_PluginOutputAtCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A client whose body is refused before it is read writes into a closed connection.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<std::string, std::string>> binaries = {{"new", AGENT_BINARY}};
  if (const char* old = std::getenv("OLD_AGENT")) binaries.emplace_back("old", old);
  for (const auto& [label, path] : binaries) {
    for (size_t i = 0; i < Cases().size(); ++i) {
      benchmark::RegisterBenchmark(("BM_Abuse/" + Cases()[i].first + "/" + label).c_str(),
                                   [path = path, i](benchmark::State& s) { BM_Abuse(s, path, i); })
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
