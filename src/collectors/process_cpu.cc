/*
 * Measures the CPU percent of the agent, the updater and the selected watched processes, and keeps
 * them in GProcessCPUMap under GProcessCPUMapLocker. Pids come either from pgrep and "ps aux"
 * output or from one-shot ProcScanner scans that share nothing. UpdateProcessStat and
 * UpdateCommonProcessStat each pick their pids, run MeasureCpu over one sleep window, write the
 * results and then call keepOnly. keepOnly records the sorted pid list of its own side and erases
 * every map entry that neither side's list holds. getProcessStat reads the map under a shared
 * lock.
 */
#include "collectors/process_cpu.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "absl/strings/str_join.h"
#include "collectors/proc_scan.h"
#include "common/file.h"
#include "common/parse.h"
#include "log/logger.h"

namespace agent::collectors {
namespace {

// pgrep is run without a shell, so its path is looked up here.
std::string ProgramPath(std::string_view name) {
  // An unset PATH falls back to "/usr/bin:/bin".
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Empty PATH entries (as in "a::b") are skipped, not taken as the current directory.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // When no directory holds an executable of that name, "/usr/bin/<name>" is used anyway.
  return "/usr/bin/" + std::string(name);
}

}  // namespace

absl::StatusOr<std::string> getPid(exec::CommandRunner& run, common::Random& random,
                                   std::chrono::nanoseconds timeout) {
  // A static local, so the path is resolved once, on the first call, and kept for the life of the
  // process.
  static const std::string pgrep = ProgramPath("pgrep");
  exec::CommandSpec command;
  command.path = pgrep;
  // -f makes pgrep match the pattern against the full command line, not just the process name.
  command.argv = {"pgrep", "-f", std::string(kUpdaterPattern)};
  command.output_cap = 1 << 16;
  exec::CommandOutput r = run.RunProgram(command, timeout, static_cast<int>(random.Intn(1000)));
  if (r.isTimeout) return absl::DeadlineExceededError("pgrep: timeout, killed");
  // A status other than 0 is pgrep finding nothing: the output is then empty.
  std::string_view out = common::TrimSpace(r.out);
  // pgrep prints one pid per line; empty output means none was found.
  if (out.empty()) return absl::NotFoundError("process not exist");
  // A newline left after trimming means at least two pids, which is reported as an error rather
  // than picking one.
  if (out.find('\n') != std::string_view::npos)
    return absl::FailedPreconditionError("multiple process");
  return std::string(out);
}

std::vector<std::string_view> getProcessBytes(std::string_view bytesData,
                                              std::string_view process) {
  std::vector<std::string_view> lines;
  common::ForEachLine(bytesData, [&](std::string_view line) {
    if (line.find(process) != std::string_view::npos) lines.push_back(line);
  });
  return lines;
}

// In "ps aux" output the second field is the PID. Example: "root 1234 0.5 …" gives 1234. A line
// with a non-numeric second field, such as the header, is logged and skipped.
std::vector<int32_t> SelectPsPids(std::string_view ps_out,
                                  const std::vector<config::MonitorProcess>& targets) {
  std::vector<int32_t> pids;
  std::set<int32_t> seen;
  for (const config::MonitorProcess& target : targets) {
    for (std::string_view line : getProcessBytes(ps_out, target.ProcessName)) {
      std::vector<std::string_view> f = common::Fields(line);
      // Lines with fewer than four fields are skipped silently.
      if (f.size() < 4) continue;
      absl::StatusOr<uint64_t> pid = common::ParseUint(f[1]);
      if (!pid.ok() || *pid > INT32_MAX) {
        log::ERROR("[funcs][ProcessMetrics] ParseUint failed:",
                   pid.ok() ? "value out of range" : pid.status().message());
        continue;
      }
      // A pid matched by several targets is kept once, at the place of the first target that
      // matched it.
      if (seen.insert(static_cast<int32_t>(*pid)).second)
        pids.push_back(static_cast<int32_t>(*pid));
    }
  }
  return pids;
}

absl::StatusOr<std::vector<int32_t>> SelectPidsWithPs(
    exec::CommandRunner& run, common::Random& random,
    const std::vector<config::MonitorProcess>& targets) {
  absl::StatusOr<std::string> out = exec::getCmdOutBytes(run, "ps aux", random);
  if (!out.ok()) return out.status();
  return SelectPsPids(*out, targets);
}

absl::StatusOr<int32_t> GetMemUsage(const ProcFs& fs, int32_t pid) {
  absl::StatusOr<uint64_t> rss = fs.RssBytes(pid);
  if (!rss.ok()) return rss.status();
  // RSS in bytes shifted by 20 gives whole MiB, rounded down: 5,767,168 bytes gives 5.
  return static_cast<int32_t>(*rss >> 20);
}

absl::StatusOr<std::string> FindPidByCmdline(const ProcFs& fs, std::string_view pattern,
                                             int32_t self) {
  common::RealClock clock;  // no timing: a scanner that shares nothing scans at every call
  ScanInterests interests;
  interests.updater_pattern = pattern;
  interests.self = self;
  // A zero share window makes Get scan at once; nothing from an earlier scan is reused.
  ProcScanner scanner(fs, clock, interests, common::Duration::zero());
  absl::StatusOr<SnapshotRef> snap = scanner.Get();
  if (!snap.ok()) return snap.status();
  const std::vector<int32_t>& found = (*snap)->Matches().updaters;
  if (found.empty()) return absl::NotFoundError("process not exist");
  if (found.size() > 1) return absl::FailedPreconditionError("multiple process");
  return std::to_string(found.front());
}

absl::StatusOr<std::vector<int32_t>> SelectProcPids(
    const ProcFs& fs, const std::vector<config::MonitorProcess>& targets) {
  config::MonitorTargets named;
  // The scan reads targets through a MonitorTargets, so the vector is wrapped in one for this
  // call.
  named.MonitorProcesses.Set(std::make_shared<const std::vector<config::MonitorProcess>>(targets));
  common::RealClock clock;
  ScanInterests interests;
  interests.targets = &named;
  ProcScanner scanner(fs, clock, interests, common::Duration::zero());
  absl::StatusOr<SnapshotRef> snap = scanner.Get();
  if (!snap.ok()) return snap.status();
  // The selection is copied out before `named` and `scanner`, which the snapshot refers to, go out
  // of scope.
  return (*snap)->Matches().selected;
}

ProcessCpu::ProcessCpu(const ProcFs& fs, common::Clock& clock, int32_t self,
                       FindUpdater find_updater, SelectPids select_pids)
    : fs_(fs),
      clock_(clock),
      self_(self),
      find_updater_(std::move(find_updater)),
      select_pids_(std::move(select_pids)) {}

// Selects pids through "ps aux"; `run` and `random` are captured by reference and must outlive
// this object.
ProcessCpu::ProcessCpu(const ProcFs& fs, common::Clock& clock, int32_t self,
                       FindUpdater find_updater, exec::CommandRunner& run, common::Random& random)
    : ProcessCpu(fs, clock, self, std::move(find_updater),
                 [&run, &random](const std::vector<config::MonitorProcess>& targets) {
                   return SelectPidsWithPs(run, random, targets);
                 }) {}

void ProcessCpu::addProcessStat(int32_t pid, double cpu) {
  std::unique_lock lock(GProcessCPUMapLocker);
  GProcessCPUMap[pid] = cpu;
}

absl::StatusOr<double> ProcessCpu::getProcessStat(int32_t pid) const {
  std::shared_lock lock(GProcessCPUMapLocker);
  auto it = GProcessCPUMap.find(pid);
  if (it == GProcessCPUMap.end()) {
    log::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
    return absl::NotFoundError("[getProcessStat] GProcessCPUMap no this pid");
  }
  return it->second;
}

// Example: ticks go from 500 to 550 over 1.0 s with 100 ticks per second, which gives 50 * 100 /
// (100 * 1.0) = 50%. A process busy on several cores can pass 100%.
std::optional<std::map<int32_t, double>> ProcessCpu::MeasureCpu(const std::vector<int32_t>& pids,
                                                                std::stop_token stop) {
  std::map<int32_t, double> out;
  // Processor time in clock ticks, so that the percent is one exact division, with the start
  // time that tells a process from a later one under the same pid.
  struct Reading {
    int64_t ticks;
    uint64_t started;
  };
  auto read = [this](int32_t pid) -> absl::StatusOr<Reading> {
    absl::StatusOr<PidStat> st = fs_.Stat(pid);
    if (!st.ok()) return st.status();
    return Reading{static_cast<int64_t>(st->utime + st->stime), st->starttime};
  };
  std::map<int32_t, Reading> before;
  for (int32_t pid : pids) {
    absl::StatusOr<Reading> r = read(pid);
    if (!r.ok()) {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n", r.status());
      // A pid whose first reading fails is reported as 0 and is not measured.
      out[pid] = 0;
      continue;
    }
    before[pid] = *r;
  }
  // When no pid could be read, the function returns without sleeping.
  if (before.empty()) return out;
  const common::MonoTime start = clock_.Monotonic();
  // A stop request during the window gives nullopt, so callers leave the map as it was.
  if (!clock_.SleepFor(kCpuWindow, stop)) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(clock_.Monotonic() - start).count();
  for (const auto& [pid, r0] : before) {
    absl::StatusOr<Reading> r1 = read(pid);
    absl::Status bad;
    if (!r1.ok()) {
      bad = r1.status();
    } else if (r1->started != r0.started || r1->ticks < r0.ticks) {
      // The process ended within the window and its pid went to a new one.
      bad = absl::NotFoundError("pid " + std::to_string(pid) + " was taken by a new process");
    } else if (elapsed <= 0) {
      bad = absl::InternalError("no time passed");
    }
    if (!bad.ok()) {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n", bad);
      out[pid] = 0;
      continue;
    }
    // Ticks divided by ticks per second give CPU seconds, and dividing by the elapsed seconds
    // gives the share, times 100.
    out[pid] = static_cast<double>(r1->ticks - r0.ticks) * 100 /
               (static_cast<double>(fs_.units().clock_ticks) * elapsed);
  }
  return out;
}

double ProcessCpu::GetPIDCPUPercent(int32_t pid, std::stop_token stop) {
  std::optional<std::map<int32_t, double>> m = MeasureCpu({pid}, stop);
  // A stopped measurement reads as 0.
  return m ? (*m)[pid] : 0;
}

void ProcessCpu::UpdateProcessStat(std::stop_token stop) {
  // The agent itself is always measured; the updater is added only when found, parsed in range and
  // not the agent's own pid.
  std::vector<int32_t> pids{self_};
  if (absl::StatusOr<std::string> updater = find_updater_(); updater.ok()) {
    absl::StatusOr<uint64_t> pid = common::ParseUint(*updater);
    if (pid.ok() && *pid <= INT32_MAX && static_cast<int32_t>(*pid) != self_) {
      pids.push_back(static_cast<int32_t>(*pid));
    }
  }
  std::optional<std::map<int32_t, double>> m = MeasureCpu(pids, stop);
  if (!m) return;
  // Negative readings are stored as 0.
  for (const auto& [pid, cpu] : *m) addProcessStat(pid, cpu < 0 ? 0 : cpu);
  keepOnly(true, std::move(pids));
}

void ProcessCpu::UpdateCommonProcessStat(const std::vector<config::MonitorProcess>& targets,
                                         std::stop_token stop) {
  if (targets.empty()) {  // nothing to select: no need to list the processes
    keepOnly(false, {});
    return;
  }
  absl::StatusOr<std::vector<int32_t>> pids = select_pids_(targets);
  // A failed selection leaves both the map and watched_pids_ unchanged for this pass.
  if (!pids.ok()) return;
  std::optional<std::map<int32_t, double>> m = MeasureCpu(*pids, stop);
  if (!m) return;
  for (const auto& [pid, cpu] : *m) addProcessStat(pid, cpu);
  keepOnly(false, std::move(*pids));
}

void ProcessCpu::keepOnly(bool own, std::vector<int32_t> pids) {
  // Sorted so the erase below can use binary_search.
  std::sort(pids.begin(), pids.end());
  std::unique_lock lock(GProcessCPUMapLocker);
  (own ? own_pids_ : watched_pids_) = std::move(pids);
  auto measured = [](const std::vector<int32_t>& v, int32_t pid) {
    return std::binary_search(v.begin(), v.end(), pid);
  };
  // An entry stays while either side still lists its pid, so one update never drops the other
  // side's values. A pid whose reading failed stays, stored as 0.
  std::erase_if(GProcessCPUMap, [&](const auto& entry) {
    return !measured(own_pids_, entry.first) && !measured(watched_pids_, entry.first);
  });
}

}  // namespace agent::collectors
