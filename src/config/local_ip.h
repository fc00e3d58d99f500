// The host's own address: from the SSH daemon's ListenAddress, else from the local end of a TCP
// connection to a ZooKeeper server.
#pragma once

#include <array>
#include <optional>
#include <stop_token>
#include <string>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "config/config.h"

namespace agent::config {

// A parsed address in its 16-byte form (IPv4 addresses as ::ffff:a.b.c.d).
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text);
// Private IPv4 (10/8, 172.16/12, 192.168/16) that is not loopback or link-local.
bool isPriviteIP(const std::array<uint8_t, 16>& ip);
// A private IPv4 address that is not a wildcard.
bool checkAddr(std::string_view addr);
// The first usable "ListenAddress <addr>" of <host root>/etc/ssh/sshd_config.
std::optional<std::string> getSSHAddr(const common::HostPaths& paths);

class LocalIpResolver {
 public:
  LocalIpResolver(ConfigStore& store, const common::HostPaths& paths, common::Clock& clock)
      : store_(store), paths_(paths), clock_(clock) {}

  // Finds the address and stores it as `ip`. The error says that every ZooKeeper server failed.
  // With `announce` the success line of the ZooKeeper method goes to standard error.
  absl::Status Resolve(bool announce, std::stop_token stop = {});

  // At start: a failure ends the process. Later (announce false): a failure is logged and the
  // current address is kept, since the agent already has one.
  void InitLocalIp(bool announce, std::stop_token stop = {});

  std::chrono::milliseconds dial_timeout{10000};

 private:
  ConfigStore& store_;
  const common::HostPaths& paths_;
  common::Clock& clock_;
};

}  // namespace agent::config
