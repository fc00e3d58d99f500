// Processor time: the history loop reads /proc/stat about once a second and keeps the two newest
// readings; the collector reports the share of each state between them, per cpu and for the
// whole host, and how many processors spend at least 50/70/85/90 percent in soft interrupts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/emitter.h"
#include "common/host_paths.h"
#include "metrics/gauges.h"
#include "model/metric.h"

namespace agent::collectors {

// The counters of one "cpu" line, in clock ticks. Total sums every number on the line,
// guest_nice and later columns included.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t Total = 0;

  bool operator==(const CpuUsage&) const = default;
};

// One reading of /proc/stat.
struct ProcStat {
  std::map<std::string, CpuUsage, std::less<>> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
};

// Parsing is a pure function of the file's text. A word that does not parse is logged and
// skipped (its counter stays 0, the total lacks it) and clears `*all_parsed`; parseLine leaves
// such a line out of the reading.
CpuUsage parseCpuFields(const std::vector<std::string_view>& words, bool* all_parsed = nullptr);
void parseLine(std::string_view line, ProcStat& ps);
ProcStat ParseProcStat(std::string_view text);

// JSON form of the two slots for the cache view: [slot0, slot1], each null when empty.
std::string ProcStatsJson(const std::optional<ProcStat> (&slots)[2]);

// The gauges that mirror this family's samples.
extern const MirrorTable kCpuMirrors;

class Cpu {
 public:
  Cpu(const common::HostPaths& paths, metrics::Gauges& gauges);

  absl::StatusOr<ProcStat> CurrentProcStat() const;
  // Reads /proc/stat and pushes the reading into the history. Called by the history loop only.
  absl::Status UpdateCpuStat();
  // Pushes a reading that was taken elsewhere (the loop's own path goes through here too).
  void Push(ProcStat reading);

  bool CpuPrepared() const;
  // A copy of both slots, newest first.
  void GetProcStats(std::optional<ProcStat> (&out)[2]) const;

  // The collector.
  model::CollectResult CpuMetrics();

 private:
  const common::HostPaths& paths_;
  metrics::Gauges& gauges_;
  // procStatHistory[0] is the newest reading; both slots are guarded by psLock.
  mutable std::shared_mutex psLock;
  std::optional<ProcStat> procStatHistory[2];
};

}  // namespace agent::collectors
