// Kernel-log keyword alarms: the watcher follows the system log, picks out the kernel's lines,
// matches their messages against the heartbeat server's keyword rules and records the hits; the
// collector turns the hits of an interval into one "sys.host.kernel.log" value per hit (0 for a
// quiet rule). The last handled line is kept in "kernel.record" so that a restart or a reopen of
// the log does not handle the same lines twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/clock.h"
#include "config/klog_conf.h"
#include "klog/file_follower.h"
#include "metrics/registry.h"
#include "model/metric.h"
#include "re2/re2.h"
#include "re2/set.h"

namespace agent::klog {

// One parsed kernel line.
struct klogInfo {
  int64_t timeStamp = 0;    // Unix seconds of the line's time stamp
  std::string facility;     // always "kernel"
  std::string machineTime;  // left empty
  std::string message;      // after the tag and the optional bracketed kernel time

  bool operator==(const klogInfo&) const = default;
};

// "Jan", "2" or "12", "15:04:05" read as local time in `year`; an error when they do not read so.
absl::StatusOr<int64_t> formatTime(std::string_view month, std::string_view day,
                                   std::string_view timeInfo, int year);
// The local calendar year at `now`.
int LocalYear(common::WallTime now);

// A traditional syslog line whose tag is "kernel:" (time stamps read in `year`); absent for any
// other line.
std::optional<klogInfo> analysisKlogString(std::string_view text, int year);

// The record file: option 0 reads the file `path` (an empty file is empty text, not an error);
// option 1 replaces its content with `logText`.
absl::StatusOr<std::string> readOrWriteData(std::string_view logText, int option,
                                            const std::string& path);
// Replaces the file's content through a temporary file and a rename, so that a crash leaves
// either the old or the new text, never a part. The file gets mode 0600; the temporary one
// ("<name>.tmp") is always a new file, never a link followed.
absl::Status writeDateToFile(const std::string& name, std::string_view content);
// 1-based number of the first line equal to `line` (line feeds around both removed), else 0.
// Both scans read only a regular file, and end early on `stop`.
int64_t filescanline(const std::string& filepath, std::string_view line, std::stop_token stop = {});
// Number of lines of the file (0 when it cannot be opened).
int64_t filescaneof(const std::string& filepath, std::stop_token stop = {});

// The hits recorded since the last collection, by rule `Name`. A flood keeps at most
// `max_per_rule` hits per rule between two collections and counts the rest as dropped.
class KernelLogAlarm {
 public:
  struct Hits {
    int64_t kept = 0;
    int64_t dropped = 0;
  };
  explicit KernelLogAlarm(int64_t max_per_rule) : max_per_rule_(max_per_rule) {}

  void appendData(const std::string& name);
  // Hands over the hits and starts afresh.
  std::unordered_map<std::string, Hits> Take();

 private:
  const int64_t max_per_rule_;
  std::mutex mu_;
  std::unordered_map<std::string, Hits> Items;
};

class KernelLogWatcher {
 public:
  static constexpr int64_t kMaxHitsPerRule = 10000;

  // `log_path` is the followed file, already under the host root. `warn` is ProKernelLogWarn.
  KernelLogWatcher(const config::KlogConfCache& rules, const std::atomic<bool>& inited,
                   common::Clock& clock, metrics::GaugeVec& warn, std::string log_path,
                   int64_t max_hits_per_rule = kMaxHitsPerRule);
  ~KernelLogWatcher();

  // The watcher task: waits for the first rules, then follows the log until `stop`, keeping the
  // record file in `dir`.
  void CollectKernelLog(const std::string& dir, std::stop_token stop);
  // The collector.
  model::CollectResult KernelLog();

  // The record file's directory; CollectKernelLog sets it, tests that drive HandleLine too.
  void SetLogDir(const std::string& dir) { recordPath_ = dir + "/kernel.record"; }
  // The log file was just (re)opened: positions `offset` from the record file.
  void PositionOffset();
  // One line from the follower. The record of the last handled kernel line is kept in memory
  // and written by SaveRecord.
  void HandleLine(const FollowedLine& line);
  // Hands every line the follower has now to HandleLine, then writes the record once. `stop`
  // ends a long read.
  size_t Follow(FileFollower& follower, std::stop_token stop = {});
  // Writes the record of the last handled kernel line, when there is a newer one than on disk.
  void SaveRecord();

  // A flood writes the record at least every this many handled kernel lines, so a crash
  // handles at most so many lines twice.
  static constexpr int64_t kRecordEvery = 4096;
  // The `Name` of the first rule, in list order, whose pattern is found in `log`.
  std::optional<std::string> errorKeywordMatch(std::string_view log);

  int64_t offset() const { return offset_; }
  const std::string& log_path() const { return log_path_; }

 private:
  int Year();

  const config::KlogConfCache& rules_;
  const std::atomic<bool>& inited_;
  common::Clock& clock_;
  metrics::GaugeVec& warn_;
  const std::string log_path_;
  std::string recordPath_;
  std::stop_token stop_;  // the task's, for the scans at an open
  int64_t offset_ = 0;
  std::string record_;  // the last handled kernel line, not yet written when record_dirty_
  bool record_dirty_ = false;
  int64_t unsaved_ = 0;
  KernelLogAlarm KernelLogCollector;
  // The patterns of the rule list in force, compiled once per list (the watcher's task only).
  std::shared_ptr<const config::KlogConfList> compiled_for_;
  std::vector<std::unique_ptr<re2::RE2>> compiled_;
  // All the patterns that compile, in one automaton: one pass over a line finds every rule it
  // matches. Null when the set could not be built; the single patterns are used then.
  std::unique_ptr<re2::RE2::Set> set_;
  std::vector<size_t> set_rule_;  // rule index of each pattern in the set
  int64_t year_second_ = -1;
  int year_ = 0;
};

}  // namespace agent::klog
