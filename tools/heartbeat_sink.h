// Our own heartbeat server: a real gRPC server of the HeartBeater service, on 127.0.0.1 unless
// told otherwise. It answers from an AnswerBook (answer_book.h: one answer file for every host,
// or group files per host, and the served scripts), can be told to fail or stall, and either
// records the requests it receives (tests, benchmarks, the demo, trying the agent without a back
// end) or, as the fleet's control plane, remembers each agent's beats and version in an
// AgentRegistry and counts its calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent_registry.h"
#include "answer_book.h"
#include "answer_groups.h"
#include "call_counters.h"
#include "proto/kestrel3.pb.h"
#include "sink_server.h"

namespace agent::tools {

class HeartbeatSink : public SinkServer {
 public:
  static constexpr size_t kKeptRequests = 10000;

  // Requests larger than this are refused: the agent's are a few dozen bytes.
  static constexpr int kMaxRequestBytes = 64 << 10;

  // `answers_file`: where the answers come from, for every host (empty: every answer is
  // empty). `record_file`: when set, every request is appended there as one JSON line
  // {"Method":"HeartbeatAlive","Request":{...}}.
  explicit HeartbeatSink(std::string answers_file = "", std::string record_file = "");
  // Answers from `book`. With `agents`, each successful beat and version report is remembered
  // there, a request whose `Ip` is no address (or whose version is no label value) is refused
  // with INVALID_ARGUMENT, and requests are not kept (Beats() and the others stay empty): the
  // registry is what is remembered. With `calls`, every call is counted by method and outcome.
  HeartbeatSink(std::shared_ptr<AnswerBook> book, std::string record_file = "",
                AgentRegistry* agents = nullptr, CallCounters* calls = nullptr);
  ~HeartbeatSink();
  HeartbeatSink(const HeartbeatSink&) = delete;
  HeartbeatSink& operator=(const HeartbeatSink&) = delete;

  // The requests received so far, per method, in arrival order (the last kKeptRequests of each).
  std::vector<kestrel3::HeartbeatAliveRequest> Beats() const;
  std::vector<kestrel3::KernelLogConfRequest> KlogRequests() const;
  std::vector<kestrel3::MonitorItemsRequest> ItemRequests() const;
  std::vector<kestrel3::ReportVersionRequest> Versions() const;
  // Why the answer file was last refused; empty while it decodes.
  std::string answers_error() const;
  AnswerBook& book() { return *book_; }

 private:
  class Service;
  friend class Service;

  void Record(const char* method, const google::protobuf::Message& req);
  // Behave, counted.
  grpc::Status Answer(grpc::ServerContext* ctx, CallCounters::Method method);
  void Count(CallCounters::Method method, CallCounters::Outcome outcome) {
    if (calls_ != nullptr) calls_->Count(method, outcome);
  }

  const std::shared_ptr<AnswerBook> book_;
  const std::string record_file_;
  AgentRegistry* const agents_;
  CallCounters* const calls_;
  mutable std::mutex mu_;  // guards the records below
  std::deque<kestrel3::HeartbeatAliveRequest> beats_;
  std::deque<kestrel3::KernelLogConfRequest> klog_requests_;
  std::deque<kestrel3::MonitorItemsRequest> item_requests_;
  std::deque<kestrel3::ReportVersionRequest> versions_;
};

}  // namespace agent::tools
