// Announces one of our servers in ZooKeeper the way the agent's name service expects: an
// ephemeral child of the service's node whose data is a NameNodeContent record with the server's
// address. The child goes away when the announcer is destroyed or the process ends.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"

typedef struct _zhandle zhandle_t;

namespace agent::tools {

class NameAnnouncer {
 public:
  NameAnnouncer() = default;
  ~NameAnnouncer();
  NameAnnouncer(const NameAnnouncer&) = delete;
  NameAnnouncer& operator=(const NameAnnouncer&) = delete;

  // Creates `parent` (and its parents) when missing and the child "<ip>:<port>" under it.
  // `connstr` is a ZooKeeper connection string ("127.0.0.1:2181").
  absl::Status Announce(const std::string& connstr, const std::string& parent,
                        const std::string& ip, uint32_t port);
  // The announced child's path; empty before Announce succeeded.
  const std::string& path() const { return path_; }

 private:
  zhandle_t* zh_ = nullptr;
  std::string path_;
};

}  // namespace agent::tools
