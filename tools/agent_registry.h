// What the control plane remembers of each agent, by the address its requests carry (`Ip`,
// in its canonical form): when it last beat, how many beats this server received from it, the
// count the last beat carried, and the version it last reported. At most `max_agents` are
// remembered; past that the one heard from least recently is forgotten first.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "host_selector.h"

namespace agent::tools {

class AgentRegistry {
 public:
  static constexpr size_t kMaxVersionBytes = 64;

  struct Agent {
    common::WallTime last_beat{};  // epoch when it never beat
    int64_t beats = 0;             // beats received since it was first remembered
    int64_t count = 0;             // the count its last beat carried
    std::string version;           // empty until reported
  };

  AgentRegistry(common::Clock& clock, size_t max_agents);

  // A beat from `ip`; false (nothing remembered) when `ip` is no address.
  bool Beat(std::string_view ip, int64_t count);
  // A version report; false when `ip` is no address or the version is not printable ASCII of
  // at most kMaxVersionBytes (it becomes a label value).
  bool Version(std::string_view ip, std::string_view version);

  // Every agent in address order: a copy taken under the lock in one pass, so rendering it for
  // a scrape does not hold beats up.
  std::vector<std::pair<HostAddress, Agent>> Snapshot() const;
  // Agents whose last beat is at or after `since`.
  size_t AliveSince(common::WallTime since) const;
  size_t size() const;
  int64_t forgotten() const;

 private:
  struct Entry {
    Agent agent;
    std::list<HostAddress>::iterator recency;
  };
  // The entry of `addr`, made (forgetting the least recent past the bound) when missing, and
  // marked as the most recently heard from.
  Entry& Touch(const HostAddress& addr);

  common::Clock& clock_;
  const size_t max_agents_;
  mutable std::mutex mu_;
  std::map<HostAddress, Entry> agents_;
  std::list<HostAddress> recency_;  // most recent first
  int64_t forgotten_ = 0;
};

}  // namespace agent::tools
