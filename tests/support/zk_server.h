// A real ZooKeeper server (Debian's package) for tests and benchmarks, started as ZkProcess
// starts it, with an admin session that creates and removes nodes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zk_process.h"

typedef struct _zhandle zhandle_t;

namespace agent::testing {

class ZkServer {
 public:
  ZkServer();  // picks a port and a directory; does not start
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // One server per test binary, started on first use.
  static ZkServer& Shared();

  void Start() { process_.Start(); }  // returns once the server serves requests
  void Stop();
  bool running() const { return process_.running(); }
  int port() const { return process_.port(); }
  std::string connstr() const { return process_.connstr(); }

  // Admin operations; parents are created as needed. Each fails the test on error.
  void Create(const std::string& path, const std::string& data = "");
  void Delete(const std::string& path);
  void DeleteTree(const std::string& path);
  // The names of the children of `path`; empty when it has none or does not exist.
  std::vector<std::string> Children(const std::string& path);
  // Ends a session from the server's side, as if it had timed out.
  void ExpireSession(int64_t session_id, const std::string& password);

 private:
  zhandle_t* Admin();

  ZkProcess process_;
  zhandle_t* admin_ = nullptr;
};

// A name-node record with the given address.
std::string NameNode(const std::string& ip, uint32_t port);

}  // namespace agent::testing
