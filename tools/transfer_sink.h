// Our own transfer server: a real gRPC server of the Transfer service on 127.0.0.1 that records
// what it receives and can be told to fail, stall or report invalid samples. Tests, benchmarks
// and the demo use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace grpc {
class Server;
}

namespace agent::tools {

class TransferSink {
 public:
  // `record_file`: when set, every sample received is appended there as one JSON line.
  explicit TransferSink(std::string record_file = "");
  ~TransferSink();
  TransferSink(const TransferSink&) = delete;
  TransferSink& operator=(const TransferSink&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port, kept across Stop and Start).
  absl::Status Start(int port = 0);
  void Stop();
  bool running() const;
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Behaviour of the calls that follow. A stall ends early when the caller gives up on the call;
  // a call the caller gave up on records nothing.
  void FailAll(bool on) { fail_all_ = on; }
  void FailNext(int64_t n) { fail_next_ = n; }
  void Stall(std::chrono::milliseconds d) { stall_ms_ = d.count(); }
  void ReportInvalid(int64_t k) { invalid_ = k; }

  int64_t calls() const { return calls_; }
  int64_t failed_calls() const { return failed_calls_; }
  int64_t samples() const { return samples_; }
  std::map<std::string, int64_t> PerMetric() const;

  // Every number request that reached the service, in arrival order, once KeepRequests is on:
  // its samples as JSON lines (the spool's line form) and whether it was answered. A request
  // is not delivered when it was told to fail or refused it, or its caller gave up on it first.
  struct Received {
    std::vector<std::string> lines;
    bool delivered = false;
  };
  void KeepRequests(bool on) { keep_requests_ = on; }
  std::vector<Received> Requests() const;

 private:
  class Service;
  friend class Service;

  std::string record_file_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;  // guards server_ and the tables below
  std::map<std::string, int64_t> per_metric_;
  std::vector<Received> requests_;
  std::atomic<bool> keep_requests_{false};
  std::atomic<bool> fail_all_{false};
  std::atomic<int64_t> fail_next_{0};
  std::atomic<int64_t> stall_ms_{0};
  std::atomic<int64_t> invalid_{0};
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> failed_calls_{0};
  std::atomic<int64_t> samples_{0};
};

}  // namespace agent::tools
