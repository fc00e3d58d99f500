/*
 * Keeps one record per agent address in a map sorted by address, plus a list of the same addresses
 * with the most recent first. Each map entry holds an iterator into that list, so Touch can move
 * an address to the front in constant time. Beat and Version parse the address, then take mu_ and
 * call Touch, which evicts from the tail of the list. Readers take the same lock and either copy
 * or count.
 */
#include "agent_registry.h"

namespace agent::tools {

// A bound of 0 becomes 1, so Touch always has an older entry to evict and never evicts the one it
// just added.
AgentRegistry::AgentRegistry(common::Clock& clock, size_t max_agents)
    : clock_(clock), max_agents_(max_agents > 0 ? max_agents : 1) {}

AgentRegistry::Entry& AgentRegistry::Touch(const HostAddress& addr) {
  // try_emplace builds an Entry only when the address is missing; `added` tells which case this
  // is.
  auto [it, added] = agents_.try_emplace(addr);
  if (!added) {
    // splice relinks the node in place, so every stored recency iterator stays valid.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second;
  }
  recency_.push_front(addr);
  it->second.recency = recency_.begin();
  // The new address sits at the front, so the back is the least recent. With bound 1, a second
  // address makes size 2, which evicts the first.
  if (agents_.size() > max_agents_) {
    agents_.erase(recency_.back());
    recency_.pop_back();
    ++forgotten_;
  }
  return it->second;
}

bool AgentRegistry::Beat(std::string_view ip, int64_t count) {
  const std::optional<HostAddress> addr = ParseHostAddress(ip);
  if (!addr) return false;
  // The time is read before the lock is taken, which keeps the critical section short.
  const common::WallTime now = clock_.Now();
  std::lock_guard lock(mu_);
  Agent& a = Touch(*addr).agent;
  a.last_beat = now;
  ++a.beats;
  a.count = count;
  return true;
}

bool AgentRegistry::Version(std::string_view ip, std::string_view version) {
  const std::optional<HostAddress> addr = ParseHostAddress(ip);
  if (!addr || version.empty() || version.size() > kMaxVersionBytes) return false;
  for (char c : version) {
    // Only bytes 0x20 to 0x7e pass, so "1.2\n" is refused whole.
    if (c < 0x20 || c >= 0x7f) return false;
  }
  std::lock_guard lock(mu_);
  Touch(*addr).agent.version.assign(version);
  return true;
}

std::vector<std::pair<HostAddress, AgentRegistry::Agent>> AgentRegistry::Snapshot() const {
  std::vector<std::pair<HostAddress, Agent>> out;
  std::lock_guard lock(mu_);
  out.reserve(agents_.size());
  for (const auto& [addr, entry] : agents_) out.emplace_back(addr, entry.agent);
  return out;
}

size_t AgentRegistry::AliveSince(common::WallTime since) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [addr, entry] : agents_) {
    // The beats check leaves out agents known only from a version report, whose last_beat is still
    // the epoch.
    if (entry.agent.beats > 0 && entry.agent.last_beat >= since) ++n;
  }
  return n;
}

size_t AgentRegistry::size() const {
  std::lock_guard lock(mu_);
  return agents_.size();
}

int64_t AgentRegistry::forgotten() const {
  std::lock_guard lock(mu_);
  return forgotten_;
}

}  // namespace agent::tools
