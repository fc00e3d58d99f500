// A fleet of simulated agents for tests and benchmarks: each agent has its own ZooKeeper session
// and a child watch on every name-service path, and all of them run on one event loop over the
// client library's single-threaded build, so ten thousand sessions cost one thread (the agent's
// session layer is built on the threaded client, which spends two threads on every session).
//
// Each simulated agent follows the agent's name service: the first load reads every path with
// a watch at once; a fired watch waits SpreadDelay, then reads the children again with a new
// watch and the data of every child; DecodeNameNode and NameContainer::SetNameBatch make the
// list exactly as the agent does; a session that ZooKeeper ended is replaced by a new one when
// the next read is due; a read that fails ends that path's chain of watches until the
// refresh. The agent's refresh (300 s plus a spread delay) runs too.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace agent::testing {

struct FleetOptions {
  std::string connstr;
  int sessions = 100;
  // Short name -> parent path: the agent's table of name-service paths.
  std::map<std::string, std::string> paths;
  int64_t spread_ms = 0;  // the agent's zk_spread_ms
  std::chrono::milliseconds session_timeout{3000};
  std::chrono::seconds refresh{300};
  // Where the client library's own log lines go.
  std::string client_log = "/dev/null";
};

struct FleetStats {
  int agents = 0;
  int connected = 0;        // agents whose session is connected now
  int loaded = 0;           // agents that have loaded every path at least once
  int current = 0;          // agents holding the list given to ExpectList
  int sessions_opened = 0;  // first sessions and replacements
  int sessions_expired = 0;
  int chains_ended = 0;  // reads that failed, ending a path's watches until the refresh
  uint64_t list_reads = 0;
  uint64_t data_reads = 0;
  uint64_t watch_events = 0;
};

class Fleet {
 public:
  // Starts the loop and the admin session; no agent yet.
  explicit Fleet(FleetOptions opts);
  ~Fleet();  // closes every session
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Opens every agent's session at once.
  void Start();
  FleetStats Stats();
  // Milliseconds from Start to each agent's first connected session, and to its first full
  // load, of the agents that got there.
  std::vector<double> ConnectDelays();
  std::vector<double> LoadDelays();

  // From now on an agent is current when its list of `short_name` holds exactly `addrs`
  // ("ip:port", any order); the moment each agent gets there is recorded, and the reads
  // issued are counted in 100 ms buckets from now on.
  void ExpectList(const std::string& short_name, std::vector<std::string> addrs);
  // Milliseconds from ExpectList until each agent was current (agents current already: 0).
  std::vector<double> ReachDelays();
  // Milliseconds from ExpectList until each watch event arrived.
  std::vector<double> WatchDelays();
  // List reads issued per 100 ms since ExpectList.
  std::vector<uint64_t> ReadBuckets();

  // Admin operations through a session of the loop's own; parents are created as needed.
  absl::Status Create(const std::string& path, const std::string& data);
  absl::Status Delete(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::testing
