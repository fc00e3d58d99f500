/*
 * Starts a ZooKeeper session and waits up to ten seconds for it to connect. It then creates each
 * missing ancestor of the parent node, followed by the ephemeral child "<ip>:<port>" holding a
 * serialized NameNodeContent. The handle stays in zh_ until the destructor closes it, which ends
 * the session and with it the child.
 */
#include "name_announce.h"

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <thread>

#include "proto/name_node.pb.h"

namespace agent::tools {

NameAnnouncer::~NameAnnouncer() {
  if (zh_ != nullptr) zookeeper_close(zh_);  // the ephemeral child goes with the session
}

absl::Status NameAnnouncer::Announce(const std::string& connstr, const std::string& parent,
                                     const std::string& ip, uint32_t port) {
  // Accepts "/a/b" and refuses "a/b", "/a/", "/" and "", so the prefix walk below always has a
  // node after each slash.
  if (parent.empty() || parent[0] != '/' || parent.back() == '/') {
    return absl::InvalidArgumentError("name announce: want a node path like /a/b, got \"" + parent +
                                      "\"");
  }
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  // 10000 ms session timeout, no watcher and no client id, so each call starts a new session.
  zh_ = zookeeper_init(connstr.c_str(), nullptr, 10000, nullptr, nullptr, 0);
  if (zh_ == nullptr) return absl::UnavailableError("name announce: cannot start a session");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zoo_state(zh_) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() > deadline) {
      return absl::UnavailableError("name announce: no ZooKeeper session with " + connstr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // For "/a/b", the first pass creates "/a"; the second finds no more slash, creates "/a/b" and
  // stops. ZNODEEXISTS is accepted, so existing ancestors are left as they are.
  for (size_t slash = parent.find('/', 1);; slash = parent.find('/', slash + 1)) {
    std::string node = parent.substr(0, slash);
    // Persistent nodes with no data and an open ACL; only the child below is ephemeral.
    int rc = zoo_create(zh_, node.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) {
      return absl::UnavailableError("name announce: create " + node + ": " + zerror(rc));
    }
    if (slash == std::string::npos) break;
  }
  kestrel3::NameNodeContent nnc;
  nnc.set_ip(ip);
  nnc.set_port(port);
  const std::string data = nnc.SerializeAsString();
  const std::string child = parent + "/" + ip + ":" + std::to_string(port);
  // A child left by an earlier run of this server lives until its session times out: replace it.
  zoo_delete(zh_, child.c_str(), -1);
  int rc = zoo_create(zh_, child.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
  if (rc != ZOK)
    return absl::UnavailableError("name announce: create " + child + ": " + zerror(rc));
  // Set only once the child exists.
  path_ = child;
  return absl::OkStatus();
}

}  // namespace agent::tools
