// A real ZooKeeper server process (Debian's package) for tests and benchmarks: started in the
// foreground on a free 127.0.0.1 port with a data directory of its own, ready once "srvr"
// reports a mode, stopped by its process id. Free of the client library, so programs built on
// either of its two builds (threaded, single-threaded) can start one.
#pragma once

#include <sys/types.h>

#include <string>

namespace agent::testing {

struct ZkProcessOptions {
  // Connections one client address may hold; 0: no limit (a fleet simulated from 127.0.0.1
  // needs that); below 0: the server's default.
  int max_client_cnxns = -1;
  int heap_mb = 256;
};

class ZkProcess {
 public:
  explicit ZkProcess(ZkProcessOptions opts = {});  // picks a port and a directory; does not start
  ~ZkProcess();
  ZkProcess(const ZkProcess&) = delete;
  ZkProcess& operator=(const ZkProcess&) = delete;

  void Start();  // returns once the server serves requests; throws when it does not
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string connstr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The answer to a four-letter command ("srvr", "mntr", ...); empty when none came.
  std::string FourLetter(const std::string& cmd) const;

 private:
  ZkProcessOptions opts_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace agent::testing
