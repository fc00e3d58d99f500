// TCP helpers.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "absl/status/statusor.h"

namespace agent::common {

// Splits "host:port"; the host of "[::1]:80" comes without brackets. No port gives an error.
absl::Status SplitHostPort(const std::string& hostport, std::string* host, std::string* port);

// Connects to "host:port" within `timeout` and returns the connection's local address as
// "address:port" (IPv6 addresses in brackets). The connection is closed before returning.
absl::StatusOr<std::string> DialLocalAddr(const std::string& hostport,
                                          std::chrono::milliseconds timeout,
                                          std::stop_token stop = {});

}  // namespace agent::common
