// One look at the host's process table, shared by every collector that needs it in a pass: the
// busiest processes, the watched processes and their CPU selection, the counts by state, the
// task count and the updater lookup. A scan lists /proc once and reads each process's stat;
// the other files (task directories, command lines, status files, descriptor directories) are
// read on the first demand of some consumer, each at most once per scan. Groups that run at
// the same tick share one scan; a later pass scans afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "collectors/procfs.h"
#include "common/clock.h"
#include "config/targets.h"

namespace agent::collectors {

// Passes that start at the same tick ask within a few milliseconds of each other; the shortest
// interval between two ticks is one second. A scan younger than this serves the asker.
inline constexpr std::chrono::milliseconds kScanShareWindow{500};
// The most of one command line a scan reads: patterns are looked for in this much.
inline constexpr size_t kCmdlineCap = 128 * 1024;

// What matching needs of a command line, taken from the cmdline file's text in one pass: the
// first argument and the others joined by blanks. A one-string command line with blanks
// (processes that rewrite theirs) counts as the words between its blanks.
class CommandLine {
 public:
  CommandLine() = default;
  // Takes the text over and rewrites it in place: no copy of a long command line is made.
  static CommandLine FromCmdline(std::string text);
  static CommandLine FromArgs(const std::vector<std::string>& args);

  size_t count() const { return count_; }  // arguments (or words)
  std::string_view first() const { return std::string_view(text_).substr(0, first_len_); }
  // The whole line: the arguments joined by blanks.
  std::string_view text() const { return text_; }
  std::string_view rest() const {
    return count_ > 1 ? std::string_view(text_).substr(first_len_ + 1) : std::string_view();
  }

 private:
  size_t count_ = 0;
  size_t first_len_ = 0;
  std::string text_;  // the arguments joined by " "
};

// Whether a command line matches a target (type 1: the last path element of the first argument
// equals the name; type 2: the name occurs in the other arguments joined by blanks).
bool MatchesTarget(const config::MonitorProcess& target, const CommandLine& cmdline, int32_t pid);

// uid -> user name from the text of a passwd file ("name:x:uid:..."); the first line of a uid
// counts.
std::unordered_map<int64_t, std::string> ParsePasswd(std::string_view text);

// What the scan looks for in command lines.
struct ScanInterests {
  // The watched processes (matched by type) and their CPU selection; may be null.
  const config::MonitorTargets* targets = nullptr;
  // The updater's command-line pattern; empty: none looked for.
  std::string updater_pattern;
  // The agent's own process, never taken for the updater.
  int32_t self = 0;
};

// What the command lines of one scan gave. Only the matches are kept, never the lines.
struct CmdlineMatches {
  // The target list the lines were matched against.
  std::shared_ptr<const std::vector<config::MonitorProcess>> targets;
  // Per target, in list order: the matching pids, ascending.
  std::vector<std::vector<int32_t>> instances;
  // The pids whose "ps aux"-like text (user name, then the command line or "[name]") holds some
  // target's name: by target, each pid once.
  std::vector<int32_t> selected;
  // The pids whose command line (the name for a process without one) holds the updater pattern.
  std::vector<int32_t> updaters;
  // A command line that could not be read for another reason than its process having ended:
  // the matching is not trusted for this scan.
  absl::Status error;
};

// The task count of one scan.
struct TaskCount {
  size_t count = 0;  // distinct task ids
  absl::Status error;
  std::string failed_path;  // the task directory that could not be listed
};

// How many files the scans have read, for tests and benchmarks.
struct ScanCounters {
  std::atomic<int64_t> scans{0};
  std::atomic<int64_t> stat_reads{0};
  std::atomic<int64_t> status_reads{0};
  std::atomic<int64_t> cmdline_reads{0};
  std::atomic<int64_t> task_lists{0};
  std::atomic<int64_t> fd_lists{0};
};

class ProcScanner;

// One scan. The eager part (the listing and every stat) is fixed at creation; the lazy parts
// are filled once, by whichever consumer asks first, and are safe to ask from several tasks.
class ProcSnapshot {
 public:
  // Takes over `proc_fd`, the open /proc directory of the scan.
  ProcSnapshot(const ProcScanner& scanner, common::MonoTime taken, int proc_fd,
               std::vector<PidStat> stats);
  ProcSnapshot(const ProcSnapshot&) = delete;
  ProcSnapshot& operator=(const ProcSnapshot&) = delete;
  ~ProcSnapshot();

  common::MonoTime taken() const { return taken_; }
  // The processes whose stat could be read, ascending by pid; those that ended after the
  // listing are not there.
  const std::vector<PidStat>& stats() const { return stats_; }
  const PidStat* Find(int32_t pid) const;

  const TaskCount& Tasks() const;
  const CmdlineMatches& Matches() const;
  // True once some consumer had the command lines matched.
  bool MatchesReady() const { return matches_ready_.load(std::memory_order_acquire); }
  // The real uid (from the status file) and the descriptor count of one process, read on
  // first demand.
  absl::StatusOr<int64_t> Uid(int32_t pid) const;
  absl::StatusOr<int64_t> NumFds(int32_t pid) const;
  // True when `pid`'s command line (its name when it has none) holds `pattern` now; read
  // afresh, not kept.
  bool CmdlineHolds(int32_t pid, std::string_view pattern) const;

 private:
  const ProcScanner& scanner_;
  absl::StatusOr<std::string> Read(int32_t pid, std::string_view file, size_t cap) const;

  const common::MonoTime taken_;
  const int proc_fd_;
  const std::vector<PidStat> stats_;
  mutable std::once_flag tasks_once_, matches_once_;
  mutable TaskCount tasks_;
  mutable CmdlineMatches matches_;
  mutable std::atomic<bool> matches_ready_{false};
  mutable std::mutex mu_;
  mutable std::map<int32_t, absl::StatusOr<int64_t>> uids_;
  mutable std::map<int32_t, absl::StatusOr<int64_t>> fds_;
};

using SnapshotRef = std::shared_ptr<const ProcSnapshot>;

class ProcScanner {
 public:
  // `share` is the age up to which Get() hands out the last scan; zero scans at every call.
  ProcScanner(const ProcFs& fs, common::Clock& clock, ScanInterests interests = {},
              common::Duration share = kScanShareWindow);

  // The last scan when it began less than `max_age` ago, else a new one. Callers that come
  // while a scan runs wait for it and then judge its age as any caller. A listing that fails
  // is the error.
  absl::StatusOr<SnapshotRef> Get(common::Duration max_age) const;
  absl::StatusOr<SnapshotRef> Get() const { return Get(share_); }
  // The last scan when it is young enough for Get(), without scanning; else null.
  SnapshotRef Recent() const;

  const ProcFs& fs() const { return fs_; }
  const ScanInterests& interests() const { return interests_; }
  const ScanCounters& counters() const { return counters_; }

 private:
  friend class ProcSnapshot;
  absl::StatusOr<SnapshotRef> Scan() const;

  const ProcFs& fs_;
  common::Clock& clock_;
  const ScanInterests interests_;
  const common::Duration share_;
  mutable ScanCounters counters_;
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  mutable bool scanning_ = false;
  mutable std::optional<common::MonoTime> last_at_;
  mutable absl::StatusOr<SnapshotRef> last_ = absl::UnavailableError("no scan yet");
};

// The updater's pid from the scans: the pid found once is remembered with its start time and
// answers while that process lives and its command line still holds the pattern (checked in
// the scan of this tick when there is one, else in the process's own two files, so that a
// lookup on its own does not scan); otherwise the scan's command lines are looked at. Errors:
// "process not exist", "multiple process". A second updater started beside a remembered one is
// reported once the first one ends.
class CmdlineLookup {
 public:
  explicit CmdlineLookup(const ProcScanner& scanner) : scanner_(scanner) {}
  absl::StatusOr<std::string> operator()();

 private:
  const ProcScanner& scanner_;
  std::mutex mu_;
  int32_t pid_ = 0;  // 0: none remembered
  uint64_t started_ = 0;
};

}  // namespace agent::collectors
