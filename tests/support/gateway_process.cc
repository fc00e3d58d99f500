/*
 * Builds a JSON configuration for the gateway binary from ordered key/value lists, writes it into
 * the test directory and runs the binary as a Subprocess. Start waits for a start line on standard
 * error or for the process to exit. Stop and Kill end it and move its standard error into
 * past_stderr_, so Stderr covers every run and a later Start reuses the same ports. Metrics and
 * Counter read the gateway's metrics listener over HTTP.
 */
#include "gateway_process.h"

#include <signal.h>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "free_port.h"

namespace agent::testing {

GatewayProcess::GatewayProcess(const TempDir& dir, std::string store_url)
    : dir_(dir.path()), port_(FreeLoopbackPort()), metrics_port_(FreeLoopbackPort()) {
  // RemoteWrite can replace url or timeout later, because Put overwrites an existing key.
  remote_write_.emplace_back("url", "\"" + store_url + "\"");
  remote_write_.emplace_back("timeout", "5");
}

GatewayProcess::~GatewayProcess() {
  if (process_ != nullptr) {
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(10));
  }
}

namespace {
// Keeps one entry per key in first-set order: a repeated key replaces its value in place, so
// ConfigText writes it once.
void Put(std::vector<std::pair<std::string, std::string>>& m, const std::string& k,
         const std::string& v) {
  for (auto& kv : m) {
    if (kv.first == k) {
      kv.second = v;
      return;
    }
  }
  m.emplace_back(k, v);
}
}  // namespace

GatewayProcess& GatewayProcess::Set(const std::string& key, const std::string& json) {
  Put(members_, key, json);
  return *this;
}

GatewayProcess& GatewayProcess::RemoteWrite(const std::string& key, const std::string& json) {
  Put(remote_write_, key, json);
  return *this;
}

GatewayProcess& GatewayProcess::Announce(const std::string& zk, const std::string& ns) {
  Set("zk", "\"" + zk + "\"");
  return Set("ns", "\"" + ns + "\"");
}

std::string GatewayProcess::ConfigText() const {
  std::ostringstream out;
  out << "{\"listen\": \"127.0.0.1:" << port_
      << "\", \"metrics_listen\": \"127.0.0.1:" << metrics_port_ << "\"";
  // Keys and values are spliced in unescaped, so each value must already be JSON text, e.g.
  // Announce quotes its strings itself.
  for (const auto& [k, v] : members_) out << ", \"" << k << "\": " << v;
  out << ", \"remote_write\": {";
  bool first = true;
  for (const auto& [k, v] : remote_write_) {
    out << (first ? "" : ", ") << "\"" << k << "\": " << v;
    first = false;
  }
  out << "}}";
  return out.str();
}

::testing::AssertionResult GatewayProcess::Start(std::chrono::milliseconds timeout) {
  if (process_ != nullptr) return ::testing::AssertionFailure() << "gateway already running";
  const std::string cfg = dir_ + "/gateway.json";
  // Rewritten on every Start, so Set calls made between a Stop and the next Start take effect.
  std::ofstream(cfg, std::ios::trunc) << ConfigText();
  process_ =
      std::make_unique<Subprocess>(std::vector<std::string>{GATEWAY_BINARY, "-c", cfg}, dir_, dir_);
  const bool up = PollUntil(
      [&] {
        // A zero wait only checks whether the process has exited, which ends the polling early
        // instead of waiting out the timeout.
        return process_->Stderr().find("serving transfer calls") != std::string::npos ||
               process_->Wait(std::chrono::milliseconds(0)).has_value();
      },
      timeout);
  // The start line is checked again because up is also true when the process exited without
  // serving. On failure process_ stays set, so Stop, Kill or the destructor still ends it.
  if (up && process_->Stderr().find("serving transfer calls") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "waiting for the gateway to serve; it wrote:\n"
                                       << process_->Stderr() << "\nconfiguration: " << ConfigText();
}

std::optional<int> GatewayProcess::Stop(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return std::nullopt;
  process_->Signal(SIGTERM);
  std::optional<int> st = process_->Wait(timeout);
  // On a timeout the process stays in process_, so a later Kill or the destructor can still end
  // it.
  if (st) {
    past_stderr_ += process_->Stderr();
    process_.reset();
  }
  return st;
}

void GatewayProcess::Kill() {
  if (process_ == nullptr) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
  past_stderr_ += process_->Stderr();
  process_.reset();
}

std::string GatewayProcess::Metrics() const {
  httplib::Client c("127.0.0.1", metrics_port_);
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  auto r = c.Get("/metrics");
  return r && r->status == 200 ? r->body : "";
}

double GatewayProcess::Counter(const std::string& series) const {
  std::istringstream in(Metrics());
  for (std::string line; std::getline(in, line);) {
    // Matches only when the text before the first blank equals series exactly, so "name" skips
    // "name_total 5". For series x{a="b"} and line `x{a="b"} 3` the result is 3. A missing series
    // or an unreachable listener gives 0.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return 0;
}

std::string GatewayProcess::Stderr() const {
  return past_stderr_ + (process_ != nullptr ? process_->Stderr() : "");
}

}  // namespace agent::testing
