// Real time-series stores for tests and benchmarks: Debian's Prometheus (remote-write receiver
// on) and VictoriaMetrics, each started in the foreground on a free 127.0.0.1 port with a
// temporary data directory, stopped and removed on destruction. A store can be stopped and
// started again on the same port and data, as a store that goes away and comes back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::testing {

// One sample as the store's HTTP API gives it back.
struct StoreSample {
  std::map<std::string, std::string> labels;  // "__name__" included
  double value = 0;
  int64_t timestamp_ms = 0;
};

class StoreServer {
 public:
  virtual ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  // Returns once the store serves requests; throws std::runtime_error when it does not start
  // (its output is in log_path()).
  void Start();
  // Stops it (SIGTERM, then SIGKILL after 20 s); its data stays for a later Start.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string remote_write_url() const { return base_url() + "/api/v1/write"; }
  const std::string& data_dir() const { return data_dir_; }
  std::string log_path() const { return dir_ + "/server.log"; }

  // An instant query at `time_ms` (now when absent), flattened to one entry per sample: a
  // vector result gives one per series, a matrix result (a range selector such as "m[1h]", the
  // way to read raw samples) one per point.
  absl::StatusOr<std::vector<StoreSample>> Query(const std::string& promql,
                                                 std::optional<int64_t> time_ms = std::nullopt);
  // A range query, flattened the same way.
  absl::StatusOr<std::vector<StoreSample>> QueryRange(const std::string& promql, int64_t start_ms,
                                                      int64_t end_ms, std::chrono::seconds step);
  // The number of series matching `match` (a series selector) over all time.
  absl::StatusOr<size_t> SeriesCount(const std::string& match);

 protected:
  StoreServer();
  virtual std::vector<std::string> Argv() const = 0;
  virtual std::string ReadyPath() const = 0;
  // Called before every read: makes what was written so far searchable.
  virtual void BeforeRead() {}
  absl::StatusOr<std::string> Get(const std::string& path_and_query);

  std::string dir_;       // removed on destruction
  std::string data_dir_;  // inside dir_
  int port_ = 0;

 private:
  absl::StatusOr<std::vector<StoreSample>> ReadResult(const std::string& path_and_query);
  pid_t pid_ = -1;
};

// Prometheus with the remote-write receiver, a configuration of its own (no scrapes) and,
// when asked, an out-of-order window.
class PrometheusServer : public StoreServer {
 public:
  // `out_of_order_window` zero: samples older than the newest of their series are refused.
  explicit PrometheusServer(std::chrono::minutes out_of_order_window = std::chrono::minutes(0));

 protected:
  std::vector<std::string> Argv() const override;
  std::string ReadyPath() const override { return "/-/ready"; }
};

// VictoriaMetrics, holding samples of any age (retention of 100 years) and answering queries
// with the newest samples at once (no latency offset, no result cache).
class VictoriaMetricsServer : public StoreServer {
 public:
  VictoriaMetricsServer();

  // The raw samples of the series matching `match`, from /api/v1/export.
  absl::StatusOr<std::vector<StoreSample>> Export(const std::string& match);

 protected:
  std::vector<std::string> Argv() const override;
  std::string ReadyPath() const override { return "/health"; }
  void BeforeRead() override;
};

}  // namespace agent::testing
