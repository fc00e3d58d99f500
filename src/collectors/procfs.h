// Per-process facts from /proc under the host root: pure parsers of each file's text, and a
// reader that joins the paths and applies the clock-tick and page-size units.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/host_paths.h"

namespace agent::collectors {

// The fields of /proc/<pid>/stat the agent uses. Times are in clock ticks, rss in pages.
struct PidStat {
  int32_t pid = 0;
  std::string comm;  // the name between the first "(" and the last ")"
  char state = 0;
  int32_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t num_threads = 0;
  uint64_t starttime = 0;  // ticks after boot
  int64_t rss = 0;         // pages
};

// /proc/<pid>/stat. The name may hold blanks and parentheses, so it ends at the last ")".
absl::StatusOr<PidStat> ParsePidStat(std::string_view text);

struct PidStatus {
  std::string name;  // "Name:"
  char state = 0;    // first character of "State:"; 0 when the field is missing or empty
  int32_t ppid = -1;
  int64_t uid = -1;  // the real uid (first number of "Uid:"); -1 when missing
};

// /proc/<pid>/status. Lines that do not parse are passed over.
PidStatus ParsePidStatus(std::string_view text);

// /proc/<pid>/cmdline: arguments separated by NUL bytes, one trailing NUL dropped. Empty text
// (kernel threads, zombies) gives an empty list; an empty argument stays an empty element.
std::vector<std::string> ParseCmdline(std::string_view text);

// /proc/<pid>/statm: the second number, resident pages.
absl::StatusOr<uint64_t> ParseStatmResident(std::string_view text);

// The "btime" line of /proc/stat: boot time in Unix seconds.
absl::StatusOr<uint64_t> ParseBootTime(std::string_view proc_stat);

// /proc/sys/kernel/pid_max (white space around the number allowed).
absl::StatusOr<uint64_t> ParsePidMax(std::string_view text);

// True when a /proc entry name begins with a digit (what counts as a process or task entry).
bool IsPidEntry(std::string_view name);

// Units of the host's counters. Tests set them; production asks the system.
struct ProcUnits {
  int64_t clock_ticks = 100;  // per second
  int64_t page_size = 4096;   // bytes
  static ProcUnits System();
};

// Reads one host's /proc. Every method reads the files afresh; a process that ended between
// two reads gives a not-found error.
class ProcFs {
 public:
  explicit ProcFs(const common::HostPaths& paths, ProcUnits units = ProcUnits::System());

  const ProcUnits& units() const { return units_; }
  const common::HostPaths& paths() const { return paths_; }

  // The numeric entries of /proc, ascending.
  absl::StatusOr<std::vector<int32_t>> Pids() const;
  // The names of the entries of /proc/<pid>/task that begin with a digit.
  absl::StatusOr<std::vector<std::string>> TaskIds(const std::string& pid_entry) const;

  absl::StatusOr<PidStat> Stat(int32_t pid) const;
  absl::StatusOr<PidStatus> Status(int32_t pid) const;
  absl::StatusOr<std::vector<std::string>> Cmdline(int32_t pid) const;
  // Resident set size in bytes (statm's resident pages times the page size).
  absl::StatusOr<uint64_t> RssBytes(int32_t pid) const;
  // Entries of /proc/<pid>/fd that are links (to anything), as the directory lists them.
  absl::StatusOr<int64_t> NumFds(int32_t pid) const;
  // User plus system processor time in seconds.
  absl::StatusOr<double> CpuSeconds(int32_t pid) const;
  // Start time in milliseconds since the epoch (boot time plus the start ticks).
  absl::StatusOr<int64_t> CreateTimeMs(int32_t pid) const;

  absl::StatusOr<uint64_t> BootTime() const;
  absl::StatusOr<uint64_t> PidMax() const;

  std::string PidPath(int32_t pid, std::string_view file) const;

 private:
  const common::HostPaths& paths_;
  ProcUnits units_;
};

}  // namespace agent::collectors
