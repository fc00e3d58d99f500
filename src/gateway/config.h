// The gateway's one configuration file, JSON, read by the hardened reader. Unknown keys are
// refused (a misspelt key would otherwise silently leave a default in force).
//
// {
//   "listen": "0.0.0.0:8433",            transfer calls (gRPC)
//   "zk": "127.0.0.1:2181",              ZooKeeper; with "ns", announce there (optional)
//   "ns": "/kestrel3/transfer",
//   "token": "0123456789",               the transfer token calls must carry (optional;
//   "token_file": "/etc/...",             or read from a file, never both)
//   "metrics_listen": "127.0.0.1:9433",  our own metrics (optional)
//   "labels": {"cluster": "eu-1"},       added to every series
//   "string_log": "/var/log/...json",    text values as JSON lines (optional)
//   "string_log_max_mb": 64,             rotated past this size, one old file kept
//   "max_values_per_call": 100000,
//   "max_message_mb": 64,
//   "max_labels": 30,
//   "max_label_value_bytes": 4096,
//   "drain_seconds": 10,                 on SIGTERM, how long writes in flight may go on
//   "remote_write": {
//     "url": "http://127.0.0.1:9090/api/v1/write",
//     "timeout": 10,                     seconds per write
//     "max_inflight": 16,                calls writing at once; more fail at once
//     "max_samples_per_write": 2000,
//     "bearer_token_file": "/etc/...",   optional
//     "basic_auth": {"user": "u", "password_file": "/etc/..."}   optional
//   }
// }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "gateway/mapping.h"
#include "gateway/remote_write.h"

namespace agent::gateway {

struct GatewayConfig {
  std::string listen;  // host:port
  std::string zk, ns;
  std::string token;  // from "token" or the file of "token_file"; a secret, never logged
  std::string metrics_listen;
  std::vector<Label> labels;  // names valid and unique, sorted
  std::string string_log;
  uint64_t string_log_max_bytes = uint64_t{64} << 20;
  size_t max_values_per_call = 100000;
  uint64_t max_message_bytes = uint64_t{64} << 20;
  MappingLimits mapping;
  std::chrono::seconds drain{10};
  StoreOptions store;  // secrets read from their files
  size_t max_inflight = 16;
  size_t max_samples_per_write = 2000;
};

// Reads and checks `text`; files named by the configuration (token, bearer token, password) are
// read relative to the working directory. Errors say which key is wrong and why, and never quote
// a secret.
absl::StatusOr<GatewayConfig> ParseGatewayConfig(std::string_view text);
absl::StatusOr<GatewayConfig> LoadGatewayConfig(const std::string& path);

}  // namespace agent::gateway
