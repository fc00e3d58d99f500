// The framework logger: levelled lines formatted in the calling thread, queued, and written to
// size-rotated, dated files by one writer thread per logger. File I/O and rotation checks happen
// only on the writer's side, so a caller pays for formatting and a queue push.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/format.h"

namespace agent::log {

enum Level : int {
  kLevelNone = 0,
  kLevelDebug = 1,
  kLevelInfo = 2,
  kLevelWarn = 3,
  kLevelError = 4,
  kLevelPanic = 5,
  kLevelFatal = 6,
};

// Header flags: date, time, microseconds, level word. Bits 16 and 32 are carried without effect.
inline constexpr int kFlagDate = 1;
inline constexpr int kFlagTime = 2;
inline constexpr int kFlagMicroseconds = 4;
inline constexpr int kFlagLevel = 64;
inline constexpr int kStdFlags = 119;

inline constexpr size_t kQueueCapacity = 1000;

std::string_view LevelWord(int level);
// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4; anything else 2.
int LevelFromWord(std::string_view word);

// "<dir>/<prefix><yyyymmdd><idx><suffix>" for the local date in `day`.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, const std::tm& day);
// "<dir>/<prefix><yyyymmdd>".
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, const std::tm& day);
// The index in a log file name (see the .cc for the exact pattern rules).
absl::StatusOr<int64_t> ParseIdx(std::string_view name, std::string_view dir,
                                 std::string_view prefix, std::string_view suffix);

// Appends the line header for `flags` at time `t` (local time) and `level`.
void AppendHeader(std::string& out, std::string_view prefix, int flags, common::WallTime t,
                  int level);

class RotateLogger;

// A levelled logger. Lines are accepted when their level is at least `Level`, formatted at once
// and queued (the caller waits only while kQueueCapacity lines are already waiting); the writer
// thread hands them to the sink in order.
class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A logger on an already open descriptor (not closed by the logger when it is 0, 1 or 2).
  static std::shared_ptr<Logger> New(int fd, std::string prefix, int flags,
                                     common::Clock* clock = nullptr);
  // A logger on rotating files "<dir>/<prefix><date><idx><suffix>" of at most `size_mb` MiB.
  // The line prefix is empty; Prefix() answers the file prefix.
  static absl::StatusOr<std::shared_ptr<Logger>> NewRotate(std::string dir, std::string prefix,
                                                           std::string suffix, int64_t size_mb,
                                                           common::Clock* clock = nullptr);

  // The single emitting path. False when this logger has been closed and took nothing.
  bool Output(int level, std::string_view message);

  bool Enabled(int level) const { return level >= level_.load(std::memory_order_relaxed); }
  std::string Prefix() const { return name_prefix_; }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  void SetOutputLevelString(std::string_view word) { SetOutputLevel(LevelFromWord(word)); }
  int64_t LevelStat(int level) const;

  // Stops accepting lines, writes every queued line, closes the file and ends the writer.
  void Close();
  // Waits until every line accepted so far has been written.
  void Flush();

  // The rotating writer behind this logger, or null.
  RotateLogger* rotate_logger() const { return rotate_.get(); }

  // Where the writer thread puts lines.
  class Sink;

 private:
  struct Queue;
  class FdSink;
  Logger(std::string line_prefix, std::string name_prefix, int flags, common::Clock* clock,
         std::unique_ptr<Sink> sink, std::shared_ptr<RotateLogger> rotate);
  void RealWrite();
  void SetPaused(bool paused);
  friend void ReplaceGlogger(std::shared_ptr<Logger> logger);

  const std::string line_prefix_;
  const std::string name_prefix_;
  const int flags_;
  common::Clock* clock_;
  std::atomic<int> level_{kLevelDebug};
  std::atomic<int64_t> level_stats_[6] = {};
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<Sink> sink_;
  std::shared_ptr<RotateLogger> rotate_;
  std::thread writer_;
};

// The size-switching file writer behind a rotating Logger; its state is touched only by the
// owning logger's writer thread, except the read-only accessors.
class RotateLogger {
 public:
  static absl::StatusOr<std::shared_ptr<RotateLogger>> Create(std::string dir, std::string prefix,
                                                              std::string suffix,
                                                              int64_t size_bytes,
                                                              common::Clock* clock);
  ~RotateLogger();

  // Writes lines in order, switching files as the rotation rules say.
  void WriteLines(std::string* lines, size_t n);
  void CloseFile();

  int64_t idx() const { return idx_.load(); }
  std::string current_name() const;
  uint64_t count() const { return cnt_.load(); }

 private:
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
               common::Clock* clock)
      : dir_(std::move(dir)),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)),
        size_(size),
        clock_(clock) {}
  absl::Status OpenLogf();
  void Flush(std::string& buf);
  std::tm LocalNow() const;

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  common::Clock* clock_;
  std::atomic<uint64_t> cnt_{0};
  std::atomic<int64_t> idx_{0};
  int fd_ = -1;
  mutable std::mutex name_mu_;
  std::string name_;  // name of the open file
};

// ---- the process-wide logger ----

// (Re)creates the process-wide logger. Empty arguments take defaults: dir "log", prefix
// "trellis_", suffix ".log", size 50 (also for size <= 0), level "DEBUG". On failure prints
// "Init Logger fail: <error>" on standard output and ends the process with status 255.
void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                std::string level, common::Clock* clock = nullptr);
// As InitLogger, but returns the failure instead of ending the process.
absl::Status TryInitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           std::string level, common::Clock* clock = nullptr);
void SetLogLevel(std::string_view word);
// The current process-wide logger (created with the defaults when absent). A logger that has
// been replaced is closed but stays allocated, so a pointer taken from here is always safe.
Logger* Glogger();
// Installs `logger` as the process-wide logger and closes the one it replaces.
void ReplaceGlogger(std::shared_ptr<Logger> logger);
// Writes everything queued and closes the process-wide logger; later lines are dropped.
void ShutdownLogger();

// Hands a formatted line to `lg`, or to its replacement when `lg` was closed meanwhile.
void Emit(Logger* lg, int level, std::string_view message);

template <typename MakeText>
void LogAt(int level, MakeText&& make) {
  Logger* lg = Glogger();
  if (!lg->Enabled(level)) return;
  Emit(lg, level, make());
}

// Items joined by blanks, ending with a line end.
template <typename... A>
void DEBUG(const A&... a) {
  LogAt(kLevelDebug, [&] { return common::Sprintln(a...); });
}
template <typename... A>
void INFO(const A&... a) {
  LogAt(kLevelInfo, [&] { return common::Sprintln(a...); });
}
template <typename... A>
void WARN(const A&... a) {
  LogAt(kLevelWarn, [&] { return common::Sprintln(a...); });
}
template <typename... A>
void ERROR(const A&... a) {
  LogAt(kLevelError, [&] { return common::Sprintln(a...); });
}
// A format and its arguments.
template <typename... A>
void DEBUGF(std::string_view f, const A&... a) {
  LogAt(kLevelDebug, [&] { return common::Sprintf(f, a...); });
}
template <typename... A>
void INFOF(std::string_view f, const A&... a) {
  LogAt(kLevelInfo, [&] { return common::Sprintf(f, a...); });
}
template <typename... A>
void WARNF(std::string_view f, const A&... a) {
  LogAt(kLevelWarn, [&] { return common::Sprintf(f, a...); });
}
template <typename... A>
void ERRORF(std::string_view f, const A&... a) {
  LogAt(kLevelError, [&] { return common::Sprintf(f, a...); });
}

}  // namespace agent::log
