/*
 * Turns answer and group files from JSON text into answer records, and merges several parsed
 * answers into one. Parsing runs in two passes over the same text. CheckMembers first checks the
 * top level: only the four answer keys are allowed, plus `Hosts` for a group. DecodeAnswers then
 * fills the two response records. A group also gets a HostSelector built from its `Hosts` list,
 * and its counts are checked against the agent's limits. ComposeAnswers walks the parts in order,
 * fills in served script digests, drops duplicates through one set per kind, and leaves out
 * entries past the count limits or byte budgets, counting them in the tally.
 */
#include "answer_groups.h"

#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/excerpt.h"
#include "common/parse.h"
#include "model/json.h"
#include "model/records.h"

namespace agent::tools {
namespace {

// Matched without regard to case by IsAnswerKey. CheckMembers's error message spells the same four
// names out by hand, and DecodeAnswers must decode any key listed here, so a new key means
// changing all three.
constexpr std::string_view kAnswerKeys[] = {"KlogConfs", "MonitorItems", "MonitorProcesses",
                                            "MonitorPorts"};

bool IsAnswerKey(std::string_view key) {
  for (auto k : kAnswerKeys) {
    if (common::EqualFold(key, k)) return true;
  }
  return false;
}

// For example, TooMany("KlogConfs", 10001, 10000) yields "KlogConfs: 10001 entries, the agent
// takes at most 10000".
absl::Status TooMany(const char* what, int n, int cap) {
  return absl::InvalidArgumentError(std::string(what) + ": " + std::to_string(n) +
                                    " entries, the agent takes at most " + std::to_string(cap));
}

// The records of an already checked object: each answer record takes its own members and
// ignores the others'.
absl::StatusOr<HeartbeatAnswers> DecodeAnswers(std::string_view text) {
  HeartbeatAnswers out;
  // Both decodes read the whole text. The first failing one returns its status, so items are not
  // decoded when the rules fail.
  if (absl::Status st = model::FromJson(text, &out.klog); !st.ok()) return st;
  if (absl::Status st = model::FromJson(text, &out.items); !st.ok()) return st;
  return out;
}

// What the agent would refuse in one answer, refused in one group.
absl::Status CheckLimits(const HeartbeatAnswers& a) {
  // Lists are checked in a fixed order, and only the first one over its cap is reported.
  if (a.klog.klogconfs_size() > kMaxRules) {
    return TooMany("KlogConfs", a.klog.klogconfs_size(), kMaxRules);
  }
  if (a.items.monitoritems_size() > kMaxItems) {
    return TooMany("MonitorItems", a.items.monitoritems_size(), kMaxItems);
  }
  if (a.items.monitorprocesses_size() > kMaxProcesses) {
    return TooMany("MonitorProcesses", a.items.monitorprocesses_size(), kMaxProcesses);
  }
  if (a.items.monitorports_size() > kMaxPorts) {
    return TooMany("MonitorPorts", a.items.monitorports_size(), kMaxPorts);
  }
  // Ports are decoded as uint32, so values above 65535 get through decoding. Only this function
  // rejects them, and in this file only ParseAnswerGroup calls it.
  for (uint32_t port : a.items.monitorports()) {
    if (port > 65535) {
      return absl::InvalidArgumentError("MonitorPorts: " + std::to_string(port) +
                                        " is not a port number");
    }
  }
  return absl::OkStatus();
}

// Checks the top level of an answer or group file; `hosts` (when given) receives the `Hosts`
// list, which is then allowed and required.
absl::Status CheckMembers(const model::JsonDocument& doc,
                          std::optional<std::vector<std::string>>* hosts) {
  if (!doc.root().IsObject()) {
    return absl::InvalidArgumentError("answers: want an object, got " + doc.root().Describe());
  }
  for (const auto& m : doc.root().members()) {
    // Answer members pass here unread; their contents are checked when DecodeAnswers decodes them.
    if (IsAnswerKey(m.key)) continue;
    // `Hosts` is recognised only when a destination is given, so in a plain answer file it falls
    // through to the unknown-member error.
    if (hosts != nullptr && common::EqualFold(m.key, "Hosts")) {
      if (!m.value.IsArray()) {
        return absl::InvalidArgumentError("Hosts: want a list of strings, got " +
                                          m.value.Describe());
      }
      std::vector<std::string> entries;
      for (const auto& e : m.value.items()) {
        if (!e.IsString()) {
          return absl::InvalidArgumentError("Hosts: want a list of strings, found " + e.Describe());
        }
        // The check comes before the append, so at most kMaxEntries strings are kept and the error
        // fires on the next one.
        if (entries.size() == HostSelector::kMaxEntries) {
          return absl::InvalidArgumentError("Hosts: more than " +
                                            std::to_string(HostSelector::kMaxEntries) + " entries");
        }
        entries.emplace_back(e.GetString());
      }
      *hosts = std::move(entries);
      continue;
    }
    // The list of accepted names in the message includes Hosts only when parsing a group.
    return absl::InvalidArgumentError("answers: unknown member " + common::Excerpt(m.key, 64) +
                                      " (want " + (hosts != nullptr ? "Hosts, " : "") +
                                      "KlogConfs, MonitorItems, MonitorProcesses, MonitorPorts)");
  }
  // An empty `Hosts` array still sets the optional, so [] passes this check.
  if (hosts != nullptr && !hosts->has_value()) {
    return absl::InvalidArgumentError("Hosts: missing (a group names the hosts it is for)");
  }
  return absl::OkStatus();
}

// Splits `s` at commas, as the agent splits ScriptName and ScriptMD5.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  // Empty pieces are kept: "a,,b" gives "a", "", "b", and "" gives a single empty piece. The views
  // point into `s`, which must outlive the result.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Describes a plugin item by the served scripts when it names only served scripts.
void FillServed(const ServedScripts& scripts, kestrel3::MonitorItem* item) {
  // An item without a script name keeps whatever ScriptMD5 and download domain it already has.
  if (item->scriptname().empty()) return;
  std::string digests;
  for (std::string_view name : SplitCommas(item->scriptname())) {
    auto it = scripts.digests.find(name);
    // Digests collect in a local string, so one unserved name leaves the item untouched. With
    // "a.sh,b.sh" both served as d1 and d2, ScriptMD5 becomes "d1,d2".
    if (it == scripts.digests.end()) return;
    if (!digests.empty()) digests.push_back(',');
    digests += it->second;
  }
  item->set_scriptmd5(std::move(digests));
  item->set_downloaddomainname(scripts.download_base);
}

// The bytes an entry adds to an encoded answer: tag, length and body.
size_t EntryBytes(const google::protobuf::Message& m) { return m.ByteSizeLong() + 6; }

}  // namespace

// Answer files get no limits check, so oversized lists pass through to the agent as written.
absl::StatusOr<HeartbeatAnswers> ParseHeartbeatAnswers(std::string_view text) {
  model::JsonDocument doc;
  if (absl::Status st = doc.Parse(text); !st.ok()) return st;
  if (absl::Status st = CheckMembers(doc, nullptr); !st.ok()) return st;
  return DecodeAnswers(text);
}

absl::StatusOr<AnswerGroup> ParseAnswerGroup(std::string_view text) {
  model::JsonDocument doc;
  if (absl::Status st = doc.Parse(text); !st.ok()) return st;
  std::optional<std::vector<std::string>> hosts;
  if (absl::Status st = CheckMembers(doc, &hosts); !st.ok()) return st;
  // Dereferencing is valid because CheckMembers returns an error when `Hosts` is absent.
  auto selector = HostSelector::Parse(*hosts);
  if (!selector.ok()) return selector.status();
  auto answers = DecodeAnswers(text);
  if (!answers.ok()) return answers.status();
  // Limits are checked on the decoded lists, after the selector has parsed.
  if (absl::Status st = CheckLimits(*answers); !st.ok()) return st;
  return AnswerGroup{*std::move(selector), *std::move(answers)};
}

HeartbeatAnswers ComposeAnswers(const std::vector<const HeartbeatAnswers*>& parts,
                                const ServedScripts* scripts, ComposeTally* tally) {
  HeartbeatAnswers out;
  ComposeTally local;
  // When no tally is passed, the cuts are counted into a local value and then dropped.
  ComposeTally& t = tally != nullptr ? *tally : local;
  // Rules have their own budget. Items, processes and ports share item_bytes because all three go
  // into one MonitorItemsResponse.
  size_t klog_bytes = 0, item_bytes = 0;
  std::unordered_set<int64_t> rule_ids;
  std::unordered_set<std::string> rule_bodies, digests, item_bodies;
  // The keys are views into the parts' process names, so the parts must stay alive and unchanged
  // during the call.
  std::set<std::pair<std::string_view, int32_t>> processes;
  std::unordered_set<uint32_t> ports;

  for (const HeartbeatAnswers* part : parts) {
    for (const auto& rule : part->klog.klogconfs()) {
      // A rule is keyed by a nonzero Id, otherwise by its serialized bytes. The key is recorded
      // before the limit check, so a rule cut for space still blocks its later duplicates, and
      // duplicates are never counted as cut.
      const bool fresh = rule.id() != 0 ? rule_ids.insert(rule.id()).second
                                        : rule_bodies.insert(rule.SerializeAsString()).second;
      if (!fresh) continue;
      const size_t bytes = EntryBytes(rule);
      // A cut does not stop the loop: a smaller later rule can still fit under the byte budget.
      if (out.klog.klogconfs_size() >= kMaxRules || klog_bytes + bytes > kMaxAnswerBytes) {
        ++t.cut;
        continue;
      }
      klog_bytes += bytes;
      *out.klog.add_klogconfs() = rule;
    }
    for (const auto& given : part->items.monitoritems()) {
      kestrel3::MonitorItem item = given;
      // Digests are filled in before deduplication, so two items naming the same served scripts
      // collapse into one. The key is the whole comma-joined ScriptMD5 string.
      if (scripts != nullptr) FillServed(*scripts, &item);
      const bool fresh = !item.scriptmd5().empty()
                             ? digests.insert(item.scriptmd5()).second
                             : item_bodies.insert(item.SerializeAsString()).second;
      if (!fresh) continue;
      const size_t bytes = EntryBytes(item);
      if (out.items.monitoritems_size() >= kMaxItems || item_bytes + bytes > kMaxAnswerBytes) {
        ++t.cut;
        continue;
      }
      item_bytes += bytes;
      *out.items.add_monitoritems() = std::move(item);
    }
    for (const auto& p : part->items.monitorprocesses()) {
      // Processes are keyed by name and type together: "sshd" with types 1 and 2 are both kept.
      if (!processes.emplace(p.processname(), p.processtype()).second) continue;
      const size_t bytes = EntryBytes(p);
      if (out.items.monitorprocesses_size() >= kMaxProcesses ||
          item_bytes + bytes > kMaxAnswerBytes) {
        ++t.cut;
        continue;
      }
      item_bytes += bytes;
      *out.items.add_monitorprocesses() = p;
    }
    for (uint32_t port : part->items.monitorports()) {
      if (!ports.insert(port).second) continue;
      // Each port is charged a fixed 5 bytes against the shared item budget.
      if (out.items.monitorports_size() >= kMaxPorts || item_bytes + 5 > kMaxAnswerBytes) {
        ++t.cut;
        continue;
      }
      item_bytes += 5;
      out.items.add_monitorports(port);
    }
  }
  return out;
}

}  // namespace agent::tools
