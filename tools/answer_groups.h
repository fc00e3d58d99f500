// What the heartbeat server answers, and for whom: the answer records of one file, a group (the
// records plus the `Hosts` they are for), and the union of the groups matching a host.
//
// An answer file holds one object with any of the members
//   "KlogConfs":        [{"Id": 1, "Name": "<pattern>", "Content": "...", "ShortName": "oom"}]
//   "MonitorItems":     [{"Id": 1, "Frequency": 60, "ScriptName": "...", "ScriptMD5": "...", ...}]
//   "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}]
//   "MonitorPorts":     [22, 8080]
// (member names without regard to case, fields as in the service schema). A group file holds
// the same and a `Hosts` list (host_selector.h); each of its lists is capped at what the agent
// accepts in one answer (heartbeat/calls.h), so a group the agent would refuse is refused here,
// where the operator sees it. The answer file is not capped: tests use it to send the agent
// answers it must refuse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "host_selector.h"
#include "proto/kestrel3.pb.h"

namespace agent::tools {

// The agent refuses an answer holding more than these (heartbeat/calls.h); its RPC client
// refuses one larger than 4 MiB, of which a composed answer keeps 64 KiB clear.
inline constexpr int kMaxRules = 10000;
inline constexpr int kMaxItems = 10000;
inline constexpr int kMaxProcesses = 10000;
inline constexpr int kMaxPorts = 65536;
inline constexpr size_t kMaxAnswerBytes = (4 << 20) - (64 << 10);

struct HeartbeatAnswers {
  kestrel3::KernelLogConfResponse klog;
  kestrel3::MonitorItemsResponse items;
};

// Decodes an answer file's text. Members other than the four above are an error, so a typo does
// not silently give empty answers; the lists are taken as they are.
absl::StatusOr<HeartbeatAnswers> ParseHeartbeatAnswers(std::string_view text);

struct AnswerGroup {
  HostSelector hosts;
  HeartbeatAnswers answers;
};

// Decodes a group file's text: `Hosts` (required, a list of strings; [] matches nobody) and the
// four answer members; any other member is an error.
absl::StatusOr<AnswerGroup> ParseAnswerGroup(std::string_view text);

// The scripts the server serves: name -> MD5 (32 lower-case hex digits), and the address they
// are fetched from ("http://127.0.0.1:8435/scripts/"; the agent appends the name).
struct ServedScripts {
  std::map<std::string, std::string, std::less<>> digests;
  std::string download_base;
};

// What composing left out to stay within the agent's limits.
struct ComposeTally {
  int64_t cut = 0;
};

// The union of `parts` in their order: a plugin item whose every `ScriptName` entry (names are
// separated by commas, as the agent reads them) is a served script gets the served digests and
// download base, then rules are kept once per `Id`, plugins once per `ScriptMD5`, processes
// once per name and type and ports once per number, the first occurrence winning. A rule
// without an Id, or an item without a digest, is kept unless an identical one came before.
// Entries past the agent's count limits or the byte budget are left out and counted in `tally`.
HeartbeatAnswers ComposeAnswers(const std::vector<const HeartbeatAnswers*>& parts,
                                const ServedScripts* scripts, ComposeTally* tally = nullptr);

}  // namespace agent::tools
