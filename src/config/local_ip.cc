/*
 * Finds the host's own address and stores it as the config store's `ip`. getSSHAddr scans
 * sshd_config for a ListenAddress line whose single value is a private IPv4 address, using
 * ParseIP, isPriviteIP and checkAddr. If it finds none, Resolve dials each comma-separated
 * ZooKeeper entry in turn and keeps the host part of the local end of the first connection made.
 * InitLocalIp wraps Resolve and decides what a failure means: a stop is ignored, at start it is
 * fatal, and later the previous address stays.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/file.h"
#include "common/net.h"
#include "log/logger.h"
#include "log/stderr_log.h"

namespace agent::config {

namespace stdlog = log::stderr_log;

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isPriviteIP(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool is_v4 = std::memcmp(ip.data(), kV4Prefix, 12) == 0;
  if (is_v4) {
    uint8_t a = ip[12], b = ip[13], c = ip[14];
    if (a == 127) return false;                      // loopback
    if (a == 224 && b == 0 && c == 0) return false;  // link-local multicast
    if (a == 169 && b == 254) return false;          // link-local unicast
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  }
  return false;  // IPv6 addresses have no IPv4 form here, so none is private
}

bool checkAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  auto ip = ParseIP(addr);
  return ip.has_value() && isPriviteIP(*ip);
}

std::optional<std::string> getSSHAddr(const common::HostPaths& paths) {
  const std::string path = paths.Etc("ssh/sshd_config");
  auto reader = common::LineReader::Open(path);
  if (!reader.ok()) {
    log::ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, reader.status());
    return std::nullopt;
  }
  for (;;) {
    auto line = reader->ReadLine();
    if (!line.ok()) {
      log::ERRORF("[config][getSSHAddr] scan %s failed:%v\n", path, line.status());
      return std::nullopt;
    }
    if (!line->has_value()) return std::nullopt;
    std::string_view l = **line;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
    if (l.size() < 13 || !l.starts_with("ListenAddress")) continue;
    // Split at every single blank: "ListenAddress  a" (two blanks) gives three fields.
    size_t blank = l.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view addr = l.substr(blank + 1);
    if (addr.find(' ') != std::string_view::npos) continue;
    if (checkAddr(addr)) return std::string(addr);
  }
}

namespace {

// The address part of "a.b.c.d:port" or "[v6]:port".
std::string HostOf(const std::string& local) {
  if (!local.empty() && local.front() == '[') {
    size_t close = local.find(']');
    return local.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return local.substr(0, local.find(':'));
}

}  // namespace

// The SSH address wins without any dialling. Each ZooKeeper entry then gets ten dials, each
// failure followed by a six-second pause, so one dead entry costs about 60 seconds plus the dial
// timeouts before the next entry is tried.
absl::Status LocalIpResolver::Resolve(bool announce, std::stop_token stop) {
  if (auto ssh = getSSHAddr(paths_)) {
    store_.Update([&](GlobalConfig& c) { c.ip = *ssh; });
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", *ssh);
    return absl::OkStatus();
  }
  // An empty list still yields one empty item, which is dialled like any other.
  std::string zk = store_.Get()->zk;
  size_t start = 0;
  for (;;) {
    size_t comma = zk.find(',', start);
    std::string item =
        zk.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    for (int i = 0; i < 10; ++i) {
      if (stop.stop_requested()) return absl::CancelledError("stopped");
      auto local = common::DialLocalAddr(item, dial_timeout, stop);
      if (local.ok()) {
        std::string ip = HostOf(*local);
        store_.Update([&](GlobalConfig& c) { c.ip = ip; });
        if (announce) {
          stdlog::Println("[INFO][config][InitLocalIp] get local ip success:", ip);
        } else {
          log::INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        return absl::OkStatus();
      }
      stdlog::Println("[ERROR][config][InitLocalIp] get local addr failed", local.status(),
                      "dial count:", i);
      // A stop during the pause ends Resolve at once with a cancelled status.
      if (!clock_.SleepFor(std::chrono::seconds(6), stop)) return absl::CancelledError("stopped");
    }
    stdlog::Println("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return absl::UnavailableError(
      "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

// A cancelled Resolve is silent. Any other error is fatal when announcing; otherwise it goes to
// standard error and the log along with the address already stored.
void LocalIpResolver::InitLocalIp(bool announce, std::stop_token stop) {
  absl::Status st = Resolve(announce, stop);
  if (st.ok() || absl::IsCancelled(st)) return;
  if (announce) stdlog::Fatalln(st.message());
  std::string current = store_.Get()->ip;
  std::string msg = std::string(st.message()) + ", keeping the current address " + current;
  stdlog::Println(msg);
  log::ERROR(msg);
}

}  // namespace agent::config
