// The four calls to the heartbeat server: liveness, keyword rules, monitor items and version.
// Each is one RPC on a connection of the heartbeat pool, which picks the server on its hash ring
// by the agent's configured address. None retries; the tasks decide what a failure means.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "delivery/grpc_cache.h"
#include "proto/kestrel3.pb.h"

namespace agent::heartbeat {

// Answers are outside input: one holding more than these is refused (an error, nothing of it
// used). No real server comes near them; the whole answer is also capped by the RPC client's
// 4 MiB message limit.
inline constexpr int kMaxKlogRules = 10000;
inline constexpr int kMaxMonitorItems = 10000;
inline constexpr int kMaxMonitorProcesses = 10000;
inline constexpr int kMaxMonitorPorts = 65536;
// Answers appear in log lines as escaped excerpts of at most this many bytes.
inline constexpr size_t kBodyExcerptBytes = 4096;

struct HeartbeatStats {
  // Connections the heartbeat pool dialled since start.
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
};

// The calls as the tasks see them. Every call is cancelled when `stop` is requested. Error
// messages that come from the server are escaped excerpts, safe to log as they are.
class HeartbeatCalls {
 public:
  virtual ~HeartbeatCalls() = default;
  virtual absl::StatusOr<kestrel3::HeartbeatAliveResponse> MineHeartbeatAlive(
      int64_t count, std::string ip, std::stop_token stop) = 0;
  virtual absl::StatusOr<kestrel3::KernelLogConfResponse> MineKernelLogKeywords(
      std::string ip, std::stop_token stop) = 0;
  virtual absl::StatusOr<kestrel3::MonitorItemsResponse> MinePlugins(std::string ip,
                                                                     std::stop_token stop) = 0;
  virtual absl::Status ReportVersion(std::string ip, std::string version, std::stop_token stop) = 0;
};

class HeartbeatClient final : public HeartbeatCalls {
 public:
  HeartbeatClient(config::ConfigStore& config, delivery::GrpcCache& pool, common::Clock& clock,
                  common::Random& random, HeartbeatStats& stats);

  absl::StatusOr<kestrel3::HeartbeatAliveResponse> MineHeartbeatAlive(
      int64_t count, std::string ip, std::stop_token stop) override;
  absl::StatusOr<kestrel3::KernelLogConfResponse> MineKernelLogKeywords(
      std::string ip, std::stop_token stop) override;
  absl::StatusOr<kestrel3::MonitorItemsResponse> MinePlugins(std::string ip,
                                                             std::stop_token stop) override;
  absl::Status ReportVersion(std::string ip, std::string version, std::stop_token stop) override;

  // Called with the new count whenever the pool dials a heartbeat connection (the gauge).
  std::function<void(int64_t)> on_connection_created;

 private:
  struct CallText;
  template <typename Req, typename Resp, typename Rpc, typename Fill, typename ReqBody,
            typename RespBody, typename Check>
  absl::StatusOr<Resp> Exchange(const CallText& text, Rpc rpc, Fill fill, ReqBody req_body,
                                RespBody resp_body, Check check, std::stop_token stop);

  config::ConfigStore& config_;
  delivery::GrpcCache& pool_;
  common::Clock& clock_;
  common::Random& random_;
  HeartbeatStats& stats_;
};

// The log forms of the liveness and keyword-rule answers.
std::string AliveResponseJson(const kestrel3::HeartbeatAliveResponse& resp);
std::string KlogResponseJson(const kestrel3::KernelLogConfResponse& resp);

}  // namespace agent::heartbeat
