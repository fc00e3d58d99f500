// The gateway's one configuration file, JSON, read by the hardened reader. Unknown keys are
// refused (a misspelt key would otherwise silently leave a default in force), and so are keys
// given twice, values of the wrong type and values out of bounds. Keys are matched exactly.
//
// {
//   "listen": "0.0.0.0:8433",            transfer calls (gRPC); required, port 1-65535
//   "zk": "127.0.0.1:2181",              ZooKeeper "host:port[,host:port...]"; with "ns",
//   "ns": "/kestrel3/transfer",          announce there (both or neither; "/a/b", no "/" at the
//   end) "token": "0123456789",               the transfer token calls must carry (optional; 1-256
//   "token_file": "/etc/...",             visible ASCII characters; or read from a file, not both)
//   "metrics_listen": "127.0.0.1:9433",  our own metrics (optional)
//   "labels": {"cluster": "eu-1"},       added to every series: at most 16; names of letters,
//                                        digits and "_", not starting with a digit or "__", not
//                                        "endpoint"; values 1-1024 bytes and within
//                                        max_label_value_bytes
//   "string_log": "/var/log/...json",    text values as JSON lines (optional)
//   "string_log_max_mb": 64,             rotated past this size, one old file kept (1-10240)
//   "max_values_per_call": 100000,       (1-10000000)
//   "max_message_mb": 64,                (1-1024)
//   "max_labels": 30,                    (2-1000, and room for "__name__", "endpoint" and labels)
//   "max_label_value_bytes": 4096,       (16-1048576)
//   "drain_seconds": 10,                 on SIGTERM, how long writes in flight may go on (0-300)
//   "remote_write": {                    required
//     "url": "http://127.0.0.1:9090/api/v1/write",   required; http:// or https://, no user in it
//     "timeout": 10,                     seconds per write, fractions allowed (0.1-300)
//     "max_inflight": 16,                calls writing at once; more fail at once (1-1024)
//     "max_samples_per_write": 2000,     (1-100000)
//     "bearer_token_file": "/etc/...",   optional
//     "basic_auth": {"user": "u", "password_file": "/etc/..."}   optional, not with a bearer token
//   }
// }
//
// Whole numbers must be written as such (2, not 2.0 or "2"). Text values may not be empty or
// hold control characters. A secret file is read whole (at most 64 KiB) and the line ends at its
// end are dropped; an empty one is refused.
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
// read relative to the working directory. Errors start with "gateway config: " and say which key
// is wrong and why; of the file's text they quote only keys, label names, file paths and
// numbers, so no secret (nor a URL that may hold one) can reach a log.
absl::StatusOr<GatewayConfig> ParseGatewayConfig(std::string_view text);
// The same for the file at `path` (at most 1 MiB); errors name the path.
absl::StatusOr<GatewayConfig> LoadGatewayConfig(const std::string& path);

}  // namespace agent::gateway
