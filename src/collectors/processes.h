// The watched processes the heartbeat server names (one value set per running instance, with a
// guard that folds the tags of targets whose pids keep changing), the host-wide counts of
// processes by state, and the task count against the kernel's pid space.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/emitter.h"
#include "collectors/proc_scan.h"
#include "collectors/process_cpu.h"
#include "collectors/procfs.h"
#include "common/clock.h"
#include "common/ttl_cache.h"
#include "config/targets.h"
#include "metrics/gauges.h"
#include "model/metric.h"

namespace agent::collectors {

// The tag text of a process type: 1 "cmd", 2 "arg", anything else "".
std::string_view ProcessTypeName(int32_t type);

// More than this many new pids put a record to sleep.
inline constexpr int kNewPidThreshold = 5;
// How long after it last went to sleep a record's tags keep pid -1.
inline constexpr int64_t kSleepSeconds = 180;
inline constexpr std::chrono::hours kRecordLifetime{8};
inline constexpr std::chrono::hours kRecordSweep{24};
inline constexpr std::chrono::hours kPidLifetime{1};
inline constexpr std::chrono::hours kPidSweep{2};

// What the collector remembers of one target between passes.
struct ProcHistoryWithName {
  ProcHistoryWithName(common::Clock& clock, const config::MonitorProcess& target);

  std::string Name;
  int32_t Type = 0;
  // The tag items ("process=...", "pid=...", "type=..."); Tag() joins them.
  std::vector<std::string> TagItems;
  common::TtlCache<int32_t, bool> ThreadsMap;
  int64_t sleepTime = 0;  // Unix seconds of the last fall asleep; 0 if never
  int newThreadNum = 0;   // pids first seen while awake since made or last woken
  bool status = true;     // awake: tags carry the real pid
  bool newCreate = true;  // true only in the pass that made the record

  std::string Tag() const;
  // Accounts one matching pid at `now` (Unix seconds); raises `stable` for a known pid seen
  // while asleep.
  void setProcRecord(int& stable, int32_t pid, int64_t now);
};

// True when every instance of the pass was a pid already known while asleep.
inline bool isRecoveryProcState(int stable, int total) { return stable == total; }

struct Process {
  double Count = 0;        // tasks (threads) of all processes
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// The gauges that mirror the watched processes' samples.
extern const MirrorTable kProcessesMirrors;

class Processes {
 public:
  // The processes come from `scanner`'s scans, the targets from its interests.
  Processes(const ProcScanner& scanner, common::Clock& clock, metrics::Gauges& gauges,
            const ProcessCpu& cpu);

  model::CollectResult ProcessMetricsSafe();
  model::CollectResult ProcessStatus();
  model::CollectResult ProcessPercent();
  absl::StatusOr<Process> ProcessPercentThread();

  // Found in ProcessDataMap (and put to sleep when too many new pids came), or a new record not
  // stored yet.
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const config::MonitorProcess& target);

 private:
  const ProcScanner& scanner_;
  const ProcFs& fs_;
  common::Clock& clock_;
  metrics::Gauges& gauges_;
  const ProcessCpu& cpu_;
  // Used by the first group's task only.
  common::TtlCache<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
  // The mirrored records each target made in its last pass, whose series stay when a pass
  // cannot read that target.
  std::map<std::string, std::vector<Record>> last_records_;
};

}  // namespace agent::collectors
