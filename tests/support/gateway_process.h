// The real gateway binary for end-to-end tests: a configuration with safe defaults (loopback
// listeners on free ports, a store URL the test gives) and the run of one gateway on it. The
// ports stay the same across Restart, so agents and the name service find it again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::testing {

class GatewayProcess {
 public:
  // Listens on 127.0.0.1 at free ports (transfer calls and metrics) and writes to `store_url`.
  GatewayProcess(const TempDir& dir, std::string store_url);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Top-level configuration keys, each with its value as JSON text; "remote_write" members are
  // merged with RemoteWrite. Call before Start.
  GatewayProcess& Set(const std::string& key, const std::string& json);
  GatewayProcess& RemoteWrite(const std::string& key, const std::string& json);
  GatewayProcess& Announce(const std::string& zk, const std::string& ns);

  std::string ConfigText() const;
  // Writes the configuration, starts the gateway and waits until it serves (its start line);
  // fails the test with its output otherwise.
  ::testing::AssertionResult Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM and wait: the exit status, or absent when it still runs at the deadline.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL, as a crash.
  void Kill();
  bool running() const { return process_ != nullptr; }
  pid_t pid() const { return process_ != nullptr ? process_->pid() : -1; }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int metrics_port() const { return metrics_port_; }
  // GET /metrics; empty when it does not answer.
  std::string Metrics() const;
  // The value of one series of the exposition ("name" or "name{labels}" as rendered), or 0.
  double Counter(const std::string& series) const;
  // What the gateway wrote to standard error, across its runs.
  std::string Stderr() const;

 private:
  std::string dir_;
  int port_, metrics_port_;
  std::vector<std::pair<std::string, std::string>> members_;
  std::vector<std::pair<std::string, std::string>> remote_write_;
  std::unique_ptr<Subprocess> process_;
  std::string past_stderr_;
};

}  // namespace agent::testing
