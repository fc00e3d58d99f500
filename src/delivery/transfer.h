// The five client calls to the transfer service. None retries and none spools: that is the
// callers' business. Every request token is masked in logged renderings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "absl/status/status.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "delivery/grpc_cache.h"
#include "model/records.h"

namespace agent::delivery {

// The most a call puts into one request: the default receive cap of a gRPC server (4 MiB). A
// call whose values serialize to more sends them as consecutive requests ("pieces"), each
// holding whole values that add up to at most this size together with the request's own fields
// (a single larger value goes alone). So a server with the default cap takes every piece, and
// a call holds at most one piece serialized besides the values, never a second copy of them all.
// A pushed request whose own fields take more than a quarter of a piece goes whole, since every
// piece would repeat them.
inline constexpr size_t kPieceBytes = size_t{4} << 20;

// The most of a request's text that a request log line carries: the first values that fit and,
// when some are left out or cut, their number and the request's size. Each piece is logged as
// a request of its own, with its own response line.
inline constexpr size_t kLoggedRequestBytes = 1024;

// Process-wide delivery statistics (atomic; a latest/maximum pair is a store and a
// compare-then-store).
struct TransferStats {
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
};

// The answer of a pushed-request call, rendered as JSON by the push endpoints.
using ResultTable = std::map<std::string, std::variant<int64_t, std::string>>;

using MetricValues = google::protobuf::RepeatedPtrField<model::MetricValue>;
using StringMetricValues = google::protobuf::RepeatedPtrField<model::StringMetricValue>;

// One instance of a name-service short name, as "ip:port"; absent when there is none.
using InstanceLookup = std::function<std::optional<std::string>(const std::string& short_name)>;

class TransferClient {
 public:
  TransferClient(config::ConfigStore& config, GrpcCache& pool, InstanceLookup lookup,
                 common::Random& random, TransferStats& stats);

  // Every call takes a stop token: a stop request cancels a call under way, and a call made
  // once stop was requested fails with a cancelled error without dialling or sending anything,
  // so nothing leaves the agent after its termination signal.

  // Every call sends its values in pieces of at most kPieceBytes. The values are lent to the
  // requests, never copied, and every one is given back to the caller's list in its order
  // whatever the outcome, so a caller can retry or spool them. A failed piece ends the call with
  // its error; the pieces before it were delivered, so a retry sends them again (at least once).

  // Sends `values` to the main transfer servers over a pooled connection, under one deadline
  // for all pieces; each piece has a request identifier of its own.
  absl::Status Update(MetricValues* values, int retry, std::stop_token stop = {});
  // The same batch to the gray servers, over a connection of its own.
  absl::Status UpdateGary(MetricValues* values, std::stop_token stop = {});
  absl::Status StringUpdate(StringMetricValues* values, std::stop_token stop = {});
  // Pushed requests: missing Ip and SessionId are filled into `req`. Every piece carries the
  // request's own fields; the table reads as for one call: "Total" every value, "Valid" and
  // "Invalid" summed over the pieces.
  std::pair<absl::Status, ResultTable> ThirdPartUpload(kestrel3::TransferRequest* req, int retry,
                                                       std::stop_token stop = {});
  std::pair<absl::Status, ResultTable> ThirdPartGaryUpload(kestrel3::TransferRequest* req,
                                                           int retry, std::stop_token stop = {});

  // Called with the new count whenever the transfer pool creates a connection (the gauge).
  std::function<void(int64_t)> on_connection_created;

 private:
  std::optional<std::string> MainAddr(const config::GlobalConfig& cfg);

  config::ConfigStore& config_;
  GrpcCache& pool_;
  InstanceLookup lookup_;
  common::Random& random_;
  TransferStats& stats_;
};

// The log form of a text-valued request: {"sessionid","ip","metricvalues":[{"metric",
// "endpoint","tags","value","timestamp"}]}, every key present. The token is not part of it.
std::string formatTransferStringRequest(const kestrel3::TransferStringRequest& req);
// The log form of a response: "Total", "Invalid", "Latency", "Message", "SessionId", all present.
std::string ResponseJson(const kestrel3::TransferResponse& resp);
std::string ResponseJson(const kestrel3::TransferStringResponse& resp);

}  // namespace agent::delivery
