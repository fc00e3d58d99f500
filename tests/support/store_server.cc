/*
 * Runs a metrics store binary as a child process on a free loopback port with its own temporary
 * directory, and reads what it holds through its HTTP API. Start spawns Argv() and polls
 * ReadyPath() until it answers 200. Query, QueryRange and SeriesCount call BeforeRead, then parse
 * the JSON answer into StoreSample values. The Prometheus and VictoriaMetrics classes supply
 * command lines. VictoriaMetrics adds a flush before each read and a reader for its
 * line-per-series export. Setup failures throw std::runtime_error, while read failures come back
 * as a status.
 */
#include "store_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "free_port.h"
#include "httplib.h"
#include "model/json.h"
#include "spawn_server.h"

extern char** environ;

namespace agent::testing {
namespace {

using model::JsonDocument;
using model::JsonValue;

// Throws instead of returning a status, so setup errors in constructors and Start reach the test
// as an exception.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("store test server: " + what);
}

// Percent-encodes every byte outside letters, digits and - _ . ~, so PromQL survives in a query
// string: up{job="a"} becomes up%7Bjob%3D%22a%22%7D.
std::string UrlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string Seconds(int64_t ms) {
  char buf[32];
  // Milliseconds become seconds with three decimals, as the API takes them: 1700000000123 gives
  // "1700000000.123".
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000);
  return buf;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A value of the query API: [<seconds>, "<value>"].
absl::Status AppendPoint(const JsonValue& point, const std::map<std::string, std::string>& labels,
                         std::vector<StoreSample>* out) {
  std::vector<JsonValue> items;
  for (const JsonValue& v : point.items()) items.push_back(v);
  if (items.size() != 2 || !items[0].IsNumber() || !items[1].IsString())
    return absl::InvalidArgumentError("query: a point is not [time, \"value\"]");
  StoreSample s;
  s.labels = labels;
  // Rounded rather than truncated, so 1700000000.123 s does not become ...122 ms through
  // floating-point error.
  s.timestamp_ms = std::llround(items[0].GetDouble() * 1000);
  try {
    // Values arrive as strings; stod also reads "NaN" and "+Inf".
    s.value = std::stod(std::string(items[1].GetString()));
  } catch (const std::exception&) {
    return absl::InvalidArgumentError("query: a value is not a number");
  }
  out->push_back(std::move(s));
  return absl::OkStatus();
}

std::map<std::string, std::string> LabelsOf(const JsonValue& metric) {
  std::map<std::string, std::string> labels;
  // Every member of the series' metric object becomes one label, mapping its key to its string
  // value.
  for (const auto& m : metric.members()) labels[std::string(m.key)] = m.value.GetString();
  return labels;
}

}  // namespace

StoreServer::StoreServer() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/agent_store_XXXXXX";
  // mkdtemp fills in the XXXXXX and creates the directory, so two servers never share data.
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
  dir_ = tmpl;
  data_dir_ = dir_ + "/data";
  std::filesystem::create_directories(data_dir_);
  port_ = FreeLoopbackPort();
}

// Stops the store before removing its directory; the error_code form keeps the destructor from
// throwing.
StoreServer::~StoreServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void StoreServer::Start() {
  if (running()) return;
  const std::vector<std::string> argv = Argv();
  const std::string log = log_path();
  // The child runs in dir_ with both outputs appended to log_path() and dies with the test binary.
  pid_ = SpawnServer(argv, log, dir_);
  if (pid_ < 0) Fail("cannot fork");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // A fresh client each pass with 1 s timeouts keeps every pass short, so the exit check and the
    // 60 s deadline are reached.
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(1);
    cli.set_read_timeout(1);
    if (auto res = cli.Get(ReadyPath().c_str()); res && res->status == 200) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Cleared before Fail, since the child is already reaped and the destructor's Stop must not
      // signal a pid that may be reused.
      pid_ = -1;
      Fail(argv[0] + " exited while starting; see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Ends the half-started store before throwing.
      Stop();
      Fail(argv[0] + " not ready within 60 s; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void StoreServer::Stop() {
  if (!running()) return;
  StopServer(pid_, std::chrono::seconds(20));
  pid_ = -1;
}

absl::StatusOr<std::string> StoreServer::Get(const std::string& path_and_query) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = cli.Get(path_and_query.c_str());
  if (!res) return absl::UnavailableError("GET " + path_and_query + ": no answer");
  if (res->status != 200) {
    return absl::UnavailableError("GET " + path_and_query + ": " + std::to_string(res->status) +
                                  " " + res->body.substr(0, 300));
  }
  return res->body;
}

absl::StatusOr<std::vector<StoreSample>> StoreServer::ReadResult(
    const std::string& path_and_query) {
  // Runs before every read; VictoriaMetricsServer flushes here.
  BeforeRead();
  absl::StatusOr<std::string> body = Get(path_and_query);
  if (!body.ok()) return body.status();
  JsonDocument doc;
  if (absl::Status st = doc.Parse(*body); !st.ok()) return st;
  JsonValue result;  // null until found
  // Takes data.result, the last one if repeated. A missing or non-array result fails the read
  // instead of returning no samples.
  for (const auto& top : doc.root().members()) {
    if (top.key != "data") continue;
    for (const auto& d : top.value.members()) {
      if (d.key == "result") result = d.value;
    }
  }
  if (!result.IsArray())
    return absl::InvalidArgumentError("query: no data.result in " + body->substr(0, 300));
  std::vector<StoreSample> out;
  for (const JsonValue& series : result.items()) {
    std::map<std::string, std::string> labels;
    // Labels are read in a first pass, so they are known whichever order the metric and value
    // members come in.
    for (const auto& m : series.members()) {
      if (m.key == "metric") labels = LabelsOf(m.value);
    }
    // An instant query gives one "value" point per series and a range query a "values" list. The
    // first bad point fails the whole read.
    for (const auto& m : series.members()) {
      if (m.key == "value") {
        if (absl::Status st = AppendPoint(m.value, labels, &out); !st.ok()) return st;
      } else if (m.key == "values") {
        for (const JsonValue& p : m.value.items()) {
          if (absl::Status st = AppendPoint(p, labels, &out); !st.ok()) return st;
        }
      }
    }
  }
  return out;
}

absl::StatusOr<std::vector<StoreSample>> StoreServer::Query(const std::string& promql,
                                                            std::optional<int64_t> time_ms) {
  return ReadResult("/api/v1/query?query=" + UrlEncode(promql) +
                    "&time=" + Seconds(time_ms.value_or(NowMs())));
}

absl::StatusOr<std::vector<StoreSample>> StoreServer::QueryRange(const std::string& promql,
                                                                 int64_t start_ms, int64_t end_ms,
                                                                 std::chrono::seconds step) {
  // step goes as whole seconds, so 15 s gives "&step=15"; start and end are seconds with
  // millisecond decimals.
  return ReadResult("/api/v1/query_range?query=" + UrlEncode(promql) +
                    "&start=" + Seconds(start_ms) + "&end=" + Seconds(end_ms) +
                    "&step=" + std::to_string(step.count()));
}

absl::StatusOr<size_t> StoreServer::SeriesCount(const std::string& match) {
  BeforeRead();
  absl::StatusOr<std::string> body =
      Get("/api/v1/series?match[]=" + UrlEncode(match) +
          "&start=1&end=" + Seconds(NowMs() + int64_t{24} * 3600 * 1000));
  if (!body.ok()) return body.status();
  JsonDocument doc;
  if (absl::Status st = doc.Parse(*body); !st.ok()) return st;
  for (const auto& top : doc.root().members()) {
    // A data member that is not an array is skipped; with no array found, the call fails.
    if (top.key != "data" || !top.value.IsArray()) continue;
    size_t n = 0;
    for ([[maybe_unused]] const JsonValue& s : top.value.items()) ++n;
    return n;
  }
  return absl::InvalidArgumentError("series: no data in " + body->substr(0, 300));
}

// ---- Prometheus ----

PrometheusServer::PrometheusServer(std::chrono::minutes out_of_order_window) {
  // dir_ is already set because the StoreServer constructor runs first; Argv points --config.file
  // at this file.
  std::ofstream cfg(dir_ + "/prometheus.yml");
  cfg << "# Written by the test: nothing is scraped; samples come by remote write only.\n"
      << "scrape_configs: []\n";
  // A zero window leaves the storage section out, so Prometheus keeps its default handling of
  // out-of-order samples.
  if (out_of_order_window.count() > 0) {
    cfg << "storage:\n  tsdb:\n    out_of_order_time_window: " << out_of_order_window.count()
        << "m\n";
  }
}

std::vector<std::string> PrometheusServer::Argv() const {
  // Every address is Prometheus' default: the listen address is always given.
  return {"/usr/bin/prometheus", "--web.listen-address=127.0.0.1:" + std::to_string(port_),
          "--storage.tsdb.path=" + data_dir_, "--config.file=" + dir_ + "/prometheus.yml",
          "--web.enable-remote-write-receiver"};
}

// ---- VictoriaMetrics ----

VictoriaMetricsServer::VictoriaMetricsServer() = default;

std::vector<std::string> VictoriaMetricsServer::Argv() const {
  return {"/usr/bin/victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
          "-storageDataPath=" + data_dir_, "-retentionPeriod=100y",
          // Queries see the newest samples (by default the last 30 s are left out) and never
          // answer from a cache filled before a write.
          "-search.latencyOffset=0s", "-search.disableCache"};
}

void VictoriaMetricsServer::BeforeRead() {
  // Samples just written wait in memory for about a second before a search sees them.
  (void)Get("/internal/force_flush");
}

// Reads one JSON object per line, pairing values[i] with timestamps[i]:
// {"metric":{"job":"a"},"values":[1,2],"timestamps":[1000,2000]} gives two job=a samples.
absl::StatusOr<std::vector<StoreSample>> VictoriaMetricsServer::Export(const std::string& match) {
  BeforeRead();
  absl::StatusOr<std::string> body = Get("/api/v1/export?match[]=" + UrlEncode(match));
  if (!body.ok()) return body.status();
  std::vector<StoreSample> out;
  size_t at = 0;
  while (at < body->size()) {
    size_t end = body->find('\n', at);
    // A last line without a newline is still read, and blank lines are skipped.
    if (end == std::string::npos) end = body->size();
    const std::string_view line(body->data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    JsonDocument doc;
    if (absl::Status st = doc.Parse(line); !st.ok()) return st;
    std::map<std::string, std::string> labels;
    std::vector<double> values;
    std::vector<int64_t> times;
    for (const auto& m : doc.root().members()) {
      if (m.key == "metric") labels = LabelsOf(m.value);
      if (m.key == "values") {
        for (const JsonValue& v : m.value.items()) values.push_back(v.GetDouble());
      }
      if (m.key == "timestamps") {
        for (const JsonValue& v : m.value.items()) times.push_back(v.GetInt64());
      }
    }
    // Unequal arrays fail the whole export rather than pairing a prefix.
    if (values.size() != times.size())
      return absl::InvalidArgumentError("export: values and timestamps differ in number");
    for (size_t i = 0; i < values.size(); ++i) out.push_back({labels, values[i], times[i]});
  }
  return out;
}

}  // namespace agent::testing
