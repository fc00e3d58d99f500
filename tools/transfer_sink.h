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

#include "sink_server.h"

namespace agent::tools {

class TransferSink : public SinkServer {
 public:
  // `record_file`: when set, every sample received is appended there as one JSON line.
  explicit TransferSink(std::string record_file = "");
  ~TransferSink();
  TransferSink(const TransferSink&) = delete;
  TransferSink& operator=(const TransferSink&) = delete;

  // Besides the shared switches: the number of samples every answer reports invalid. A call the
  // caller gave up on records nothing.
  void ReportInvalid(int64_t k) { invalid_ = k; }

  int64_t samples() const { return samples_; }
  std::map<std::string, int64_t> PerMetric() const;

  // Every number request that reached the service, in arrival order, once KeepRequests is on:
  // its samples as JSON lines (the spool's line form) and whether it was answered. A request
  // is not delivered when it was told to fail or refused it, or its caller gave up on it first.
  struct Received {
    std::vector<std::string> lines;
    bool delivered = false;
    std::string ip;       // the request's Ip
    std::string session;  // its SessionId
    size_t bytes = 0;     // its serialized size
  };
  void KeepRequests(bool on) { keep_requests_ = on; }
  std::vector<Received> Requests() const;

 private:
  class Service;
  friend class Service;

  std::string record_file_;
  mutable std::mutex mu_;  // guards the tables below
  std::map<std::string, int64_t> per_metric_;
  std::vector<Received> requests_;
  std::atomic<bool> keep_requests_{false};
  std::atomic<int64_t> invalid_{0};
  std::atomic<int64_t> samples_{0};
};

}  // namespace agent::tools
