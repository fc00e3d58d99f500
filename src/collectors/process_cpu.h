// The CPU percents of single processes: the table the collectors read (GProcessCPUMap), the two
// refreshers the history loop runs (the agent and its updater; the watched processes), the
// finder of the updater process, and the resident-memory reading of one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/procfs.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/targets.h"
#include "exec/runner.h"

namespace agent::collectors {

// The updater is a program of its own; the agent only looks for it.
inline constexpr std::string_view kUpdaterPattern = "agent-update/bin/agent-update";
inline constexpr std::chrono::seconds kPgrepTimeout{5};
inline constexpr std::chrono::seconds kCpuWindow{1};

// The updater's pid as decimal text: "pgrep -f" for kUpdaterPattern run by `run` (without a
// shell, whose command line would hold the pattern too), at most `timeout`. Errors: "process
// not exist" (none), "multiple process" (more than one), or the time-out.
absl::StatusOr<std::string> getPid(exec::CommandRunner& run, common::Random& random,
                                   std::chrono::nanoseconds timeout = kPgrepTimeout);

// As getPid, from the command lines under the host root instead of "pgrep -f": the processes
// whose command line (arguments joined by blanks; the name in stat for a process without one)
// contains `pattern`, `self` left out as pgrep leaves itself out. The pattern is taken as plain
// text: the updater's pattern holds no character a regular expression treats specially.
absl::StatusOr<std::string> FindPidByCmdline(const ProcFs& fs, std::string_view pattern,
                                             int32_t self);

// The lines of `bytesData` that contain `process` (every line when it is empty).
std::vector<std::string_view> getProcessBytes(std::string_view bytesData, std::string_view process);

// The pids of the "ps aux" lines (second word) that contain one of the targets' names, in order
// of first appearance, each once. Lines of fewer than 4 words are passed over; a second word
// that is not a number is logged and passed over.
std::vector<int32_t> SelectPsPids(std::string_view ps_out,
                                  const std::vector<config::MonitorProcess>& targets);

// SelectPsPids on the output of "ps aux" run by `run`; the command's failure is the error.
absl::StatusOr<std::vector<int32_t>> SelectPidsWithPs(
    exec::CommandRunner& run, common::Random& random,
    const std::vector<config::MonitorProcess>& targets);

// As SelectPsPids, from the host root instead of "ps aux": the pids, ascending, whose text holds
// a target's name, where a process's text is what "ps aux" shows of it apart from the figures:
// the user name (from the host's passwd; the uid's number when it has none) and the command
// line, or "[name]" for a process without one ("[name] <defunct>" for a zombie). Processes that
// end during the scan are passed over.
absl::StatusOr<std::vector<int32_t>> SelectProcPids(
    const ProcFs& fs, const std::vector<config::MonitorProcess>& targets);

// Resident memory in whole mebibytes.
absl::StatusOr<int32_t> GetMemUsage(const ProcFs& fs, int32_t pid);

class ProcessCpu {
 public:
  using FindUpdater = std::function<absl::StatusOr<std::string>()>;
  using SelectPids = std::function<absl::StatusOr<std::vector<int32_t>>(
      const std::vector<config::MonitorProcess>&)>;

  // `self` is the agent's own pid as the host root shows it. The watched processes are the
  // pids `select_pids` gives for the targets.
  ProcessCpu(const ProcFs& fs, common::Clock& clock, int32_t self, FindUpdater find_updater,
             SelectPids select_pids);
  // The watched processes are selected by SelectPidsWithPs through `run`; `run` and `random`
  // must outlive the collector.
  ProcessCpu(const ProcFs& fs, common::Clock& clock, int32_t self, FindUpdater find_updater,
             exec::CommandRunner& run, common::Random& random);

  void addProcessStat(int32_t pid, double cpu);
  // The last measured percent; an error (logged) when the pid was never measured.
  absl::StatusOr<double> getProcessStat(int32_t pid) const;

  // CPU percent of `pids` over one window of kCpuWindow: every pid's processor time is read,
  // the clock sleeps once, and every pid is read again, so the window lasts one second however
  // many pids there are. A pid that cannot be read gives 0 (logged). Absent when stopped.
  std::optional<std::map<int32_t, double>> MeasureCpu(const std::vector<int32_t>& pids,
                                                      std::stop_token stop = {});
  // One pid, as MeasureCpu.
  double GetPIDCPUPercent(int32_t pid, std::stop_token stop = {});

  // The agent and, when it runs, its updater, measured in one window; negative values stored
  // as 0.
  void UpdateProcessStat(std::stop_token stop = {});
  // Every pid selected for the targets, measured in one window.
  void UpdateCommonProcessStat(const std::vector<config::MonitorProcess>& targets,
                               std::stop_token stop = {});

  const ProcFs& fs() const { return fs_; }

 private:
  const ProcFs& fs_;
  common::Clock& clock_;
  const int32_t self_;
  FindUpdater find_updater_;
  SelectPids select_pids_;
  // Replaces the pids one refresher measured (`own`: the agent and its updater; else the
  // watched ones) and drops the entries neither refresher measures any more, so processes that
  // ended leave the table.
  void keepOnly(bool own, std::vector<int32_t> pids);

  // The last measured percent of every pid a refresher measured in its last window; written by
  // the refreshers, read by the collectors.
  mutable std::shared_mutex GProcessCPUMapLocker;
  std::map<int32_t, double> GProcessCPUMap;
  std::vector<int32_t> own_pids_, watched_pids_;  // sorted; under GProcessCPUMapLocker
};

}  // namespace agent::collectors
