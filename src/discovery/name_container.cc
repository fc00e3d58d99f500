/*
 * Keeps, behind one reader-writer lock, two maps: full node name to its decoded record, and short
 * name to the list of full names now listed for it. Writers append to a short name's list or
 * replace it, storing the records it points at. Readers pick one entry at random or copy out every
 * record, and Dump renders both maps for logs. DecodeNameNode turns a node's bytes into a record,
 * and SpreadDelay draws the jitter used before reads.
 */
#include "discovery/name_container.h"

#include "common/format.h"
#include "log/logger.h"

namespace agent::discovery {

void NameContainer::SetName(const std::string& short_name, const std::string& full_name,
                            const NameNodeContent& nnc) {
  std::unique_lock lock(mu_);
  // A full name given twice is listed twice, so GetName picks it twice as often.
  MapNNC[full_name] = nnc;
  MapNameValues[short_name].push_back(full_name);
}

void NameContainer::SetNameBatch(const std::string& short_name,
                                 const std::vector<std::string>& full_names,
                                 const std::vector<NameNodeContent>& name_nodes) {
  std::unique_lock lock(mu_);
  std::vector<std::string>& list = MapNameValues[short_name];
  // The old list is cleared before the empty check. An empty batch therefore leaves the short name
  // present but with no entries, which GetName reports as not found.
  list.clear();
  if (full_names.empty() || name_nodes.empty()) return;
  // Pairs are taken by index up to the shorter vector; extra names or records are ignored.
  for (size_t k = 0; k < full_names.size() && k < name_nodes.size(); ++k) {
    MapNNC[full_names[k]] = name_nodes[k];
    list.push_back(full_names[k]);
  }
}

void NameContainer::ClearNameValues(const std::string& short_name) {
  std::unique_lock lock(mu_);
  MapNameValues[short_name].clear();
}

absl::StatusOr<Instance> NameContainer::GetName(const std::string& short_name,
                                                common::Random& random) const {
  std::shared_lock lock(mu_);
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  const std::vector<std::string>& list = it->second;
  if (list.empty()) return absl::NotFoundError("shortname length to zk node empty");
  // The entry index comes from random.Intn over the list size, so each listed entry carries the
  // same weight.
  const std::string& full =
      list[static_cast<size_t>(random.Intn(static_cast<int64_t>(list.size())))];
  if (full.empty()) {
    log::ERRORF("[name_container]no full name for short name %s", short_name);
    return absl::NotFoundError("no full name");
  }
  auto node = MapNNC.find(full);
  if (node == MapNNC.end()) {
    log::ERRORF("[name_container]no name node content for full name %s", full);
    return absl::NotFoundError("no name node");
  }
  return Instance{node->second.ip(), static_cast<int64_t>(node->second.port())};
}

absl::StatusOr<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& short_name) const {
  std::shared_lock lock(mu_);
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& full : it->second) {
    auto node = MapNNC.find(full);
    // A listed name with no record yields a default-constructed record rather than an error, so
    // the output stays as long as the list.
    out.push_back(node == MapNNC.end() ? NameNodeContent() : node->second);
  }
  return out;
}

std::string NameContainer::Dump() const {
  std::shared_lock lock(mu_);
  std::string out = "{";
  for (const auto& [short_name, list] : MapNameValues) {
    // Example: short name a listing n1 (with a record) and n2 (without) gives {a: [n1(ip:port)
    // n2]}. A comma goes before every short name after the first, detected by the text being
    // longer than the opening brace.
    if (out.size() > 1) out += ", ";
    out += short_name + ": [";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += " ";
      out += list[i];
      auto node = MapNNC.find(list[i]);
      if (node != MapNNC.end()) {
        out += common::Sprintf("(%s:%d)", node->second.ip(), node->second.port());
      }
    }
    out += "]";
  }
  return out + "}";
}

absl::StatusOr<NameNodeContent> DecodeNameNode(const std::string& data) {
  NameNodeContent nnc;
  // Parsed partially first so that a missing field is reported here, not by the library.
  if (!nnc.ParsePartialFromString(data)) {
    return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
  }
  if (!nnc.IsInitialized()) {
    return absl::InvalidArgumentError("proto: required field not set: " +
                                      nnc.InitializationErrorString());
  }
  return nnc;
}

common::Duration SpreadDelay(common::Random& random, int64_t window_ms) {
  if (window_ms <= 0) return common::Duration::zero();
  // The delay is whatever random.Intn returns for the window, taken as milliseconds.
  return std::chrono::milliseconds(random.Intn(window_ms));
}

}  // namespace agent::discovery
