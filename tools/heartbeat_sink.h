// Our own heartbeat server: a real gRPC server of the HeartBeater service on 127.0.0.1. It
// answers from a small JSON file that it reads again whenever its text changes, records every
// request it receives, and can be told to fail or stall. Tests, benchmarks and the demo use it,
// and it lets an operator try the agent without a back end.
//
// The answer file holds one object with any of the members
//   "KlogConfs":        [{"Id": 1, "Name": "<pattern>", "Content": "...", "ShortName": "oom"}]
//   "MonitorItems":     [{"Id": 1, "Frequency": 60, "ScriptName": "...", "ScriptMD5": "...", ...}]
//   "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}]
//   "MonitorPorts":     [22, 8080]
// (member names without regard to case, fields as in the service schema). A missing file gives
// empty answers; a file that does not decode leaves the previous answers in force.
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
#include "proto/kestrel3.pb.h"
#include "sink_server.h"

namespace agent::tools {

// What the answer file says.
struct HeartbeatAnswers {
  kestrel3::KernelLogConfResponse klog;
  kestrel3::MonitorItemsResponse items;
};

// Decodes an answer file's text. Members other than the four above are an error, so a typo does
// not silently give empty answers.
absl::StatusOr<HeartbeatAnswers> ParseHeartbeatAnswers(std::string_view text);

class HeartbeatSink : public SinkServer {
 public:
  static constexpr size_t kKeptRequests = 10000;

  // `answers_file`: where the answers come from (empty: every answer is empty).
  // `record_file`: when set, every request is appended there as one JSON line
  // {"Method":"HeartbeatAlive","Request":{...}}.
  explicit HeartbeatSink(std::string answers_file = "", std::string record_file = "");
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

 private:
  class Service;
  friend class Service;

  // Reads the answer file again when its text changed.
  HeartbeatAnswers CurrentAnswers();
  void Record(const char* method, const google::protobuf::Message& req);

  const std::string answers_file_;
  const std::string record_file_;
  mutable std::mutex mu_;  // guards the answers and the records below
  std::string answers_text_;
  HeartbeatAnswers answers_;
  std::string answers_error_;
  std::deque<kestrel3::HeartbeatAliveRequest> beats_;
  std::deque<kestrel3::KernelLogConfRequest> klog_requests_;
  std::deque<kestrel3::MonitorItemsRequest> item_requests_;
  std::deque<kestrel3::ReportVersionRequest> versions_;
};

}  // namespace agent::tools
