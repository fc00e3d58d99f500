// The name container (short name -> the instances currently known for it), the decoding of a
// name node's data, and the random delay by which name-service reads are spread. Free of the
// ZooKeeper client, so the fleet simulator runs the same code for every simulated agent.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/random.h"
#include "proto/name_node.pb.h"

namespace agent::discovery {

using kestrel3::NameNodeContent;

inline constexpr char kTransferNs[] = "transferns";
inline constexpr char kTransferGray[] = "transfergray";
inline constexpr char kHeartbeatNs[] = "heartbeatns";

// One server instance.
struct Instance {
  std::string ip;
  int64_t port = 0;
  std::string Addr() const { return ip + ":" + std::to_string(port); }
};

// Short name -> the instances currently known for it.
class NameContainer {
 public:
  void SetName(const std::string& short_name, const std::string& full_name,
               const NameNodeContent& nnc);
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& full_names,
                    const std::vector<NameNodeContent>& name_nodes);
  void ClearNameValues(const std::string& short_name);
  absl::StatusOr<Instance> GetName(const std::string& short_name, common::Random& random) const;
  absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name) const;
  std::string Dump() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC;
  std::map<std::string, std::vector<std::string>> MapNameValues;
};

// The data of one child node as a record; an error when it does not decode or lacks a required
// field.
absl::StatusOr<NameNodeContent> DecodeNameNode(const std::string& data);

// A uniform random delay in [0, window_ms) milliseconds; none for a window of 0 or less. A fleet
// of N agents that each wait such a delay after the same change reads at about N / window.
common::Duration SpreadDelay(common::Random& random, int64_t window_ms);

}  // namespace agent::discovery
