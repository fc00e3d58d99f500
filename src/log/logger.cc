/*
 * Formats log lines in the caller's thread and hands them, through a bounded queue under one
 * mutex, to a writer thread that passes whole batches to a sink. The sink is either a plain
 * descriptor or a RotateLogger that writes dated files and moves to the next index once a file
 * reaches its size limit. Output pushes a line and wakes the writer; RealWrite swaps the queue
 * out, writes without the lock and counts written lines so Flush can wait for a target; Close
 * marks the queue closed, lets the writer drain it and joins. A process-wide holder keeps every
 * installed logger alive, and ReplaceGlogger pauses the new logger until the old one has drained.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/errors.h"
#include "common/file.h"
#include "common/local_time.h"
#include "common/thread_name.h"
#include "re2/re2.h"

namespace agent::log {
namespace {

// Never deleted, so the reference stays valid even while static objects are destroyed at exit.
common::RealClock& DefaultClock() {
  static auto* clock = new common::RealClock();
  return *clock;
}

}  // namespace

std::string_view LevelWord(int level) {
  // Indexed by level: 0 gives the empty word, 1 "[DEBUG]" up to 6 "[FATAL]"; levels outside 0..6
  // also give the empty word.
  static constexpr std::string_view kWords[] = {"",        "[DEBUG]", "[INFO]", "[WARN]",
                                                "[ERROR]", "[PANIC]", "[FATAL]"};
  if (level < 0 || level > 6) return "";
  return kWords[level];
}

int LevelFromWord(std::string_view w) {
  if (w == "DEBUG" || w == "debug") return kLevelDebug;
  if (w == "INFO" || w == "info") return kLevelInfo;
  if (w == "WARN" || w == "warn") return kLevelWarn;
  if (w == "ERROR" || w == "error") return kLevelError;
  // PANIC and FATAL have no word here, so a level set by word never goes above error.
  return kLevelInfo;
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, const std::tm& day) {
  char date[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; zero padding keeps month and
  // day at two digits each.
  std::snprintf(date, sizeof date, "%d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  std::string s;
  s.reserve(dir.size() + prefix.size() + 16);
  s.append(dir).push_back('/');
  s.append(prefix).append(date);
  return s;
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, const std::tm& day) {
  std::string s = TodayLogPrefix(dir, prefix, day);
  // The index is plain decimal with no padding, e.g. dir "log", prefix "app_", idx 3, suffix
  // ".log" gives "log/app_<8 digits>3.log".
  s.append(std::to_string(idx)).append(suffix);
  return s;
}

absl::StatusOr<int64_t> ParseIdx(std::string_view name, std::string_view dir,
                                 std::string_view prefix, std::string_view suffix) {
  // The check looks for dir anywhere in name, while the removal cuts the first dir.size()+1
  // characters (dir and its slash, as LogName writes them); min keeps the cut inside a short name.
  if (!dir.empty()) {
    if (name.find(dir) == std::string_view::npos) {
      return absl::InvalidArgumentError("invalid log filename");
    }
    name.remove_prefix(std::min(name.size(), dir.size() + 1));
  }
  // Prefix and suffix are pattern text on purpose: the "." of ".log" matches any character.
  RE2 re(std::string(prefix) + "[0-9]{8}(.*)" + std::string(suffix), RE2::Quiet);
  // The single group captures everything between the eight date digits and the suffix, e.g. prefix
  // "app_", suffix ".log" and name "app_<8 digits>12.log" capture "12".
  std::string group;
  // Parentheses in prefix or suffix would add groups; the count check rejects such patterns rather
  // than reading the wrong capture.
  if (!re.ok() || re.NumberOfCapturingGroups() != 1 ||
      !RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re, &group)) {
    return absl::InvalidArgumentError("parse idx failed: invalid format");
  }
  std::string_view digits = group;
  bool neg = false;
  // The sign is stripped here because from_chars takes no leading '+'.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The capture must be all digits and within 32-bit signed range: "-2147483648" parses,
  // "2147483648" fails, and an empty capture fails too.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      v > (neg ? 2147483648LL : 2147483647LL)) {
    return absl::InvalidArgumentError("strconv.ParseInt: parsing \"" + group +
                                      "\": invalid syntax or value out of range");
  }
  return neg ? -v : v;
}

void AppendHeader(std::string& out, std::string_view prefix, int flags, common::WallTime t,
                  int level) {
  out.append(prefix);
  if (flags & (kFlagDate | kFlagTime | kFlagMicroseconds)) {
    // The date and time part changes once a second: keep it per thread.
    thread_local int64_t cached_sec = INT64_MIN;
    thread_local int cached_flags = -1;
    thread_local std::string cached;
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    int64_t sec = secs.time_since_epoch().count();
    if (sec != cached_sec || flags != cached_flags) {
      const bool date = flags & kFlagDate;
      // kFlagMicroseconds alone counts as a time flag, so it also prints hours, minutes and
      // seconds.
      const bool time = flags & (kFlagTime | kFlagMicroseconds);
      cached = common::FormatLocalTime(secs, date && time ? "[%Y-%m-%d %H:%M:%S"
                                             : date       ? "[%Y-%m-%d "
                                                          : "%H:%M:%S");
      cached_sec = sec;
      cached_flags = flags;
    }
    out.append(cached);
    if (flags & (kFlagTime | kFlagMicroseconds)) {
      if (flags & kFlagMicroseconds) {
        // Microseconds are the distance to the floored second, 0..999999, written as plain
        // decimal; the buffer holds the dot and up to six digits.
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
        char buf[16];
        buf[0] = '.';
        auto r = std::to_chars(buf + 1, buf + sizeof buf, micros);
        out.append(buf, r.ptr);
      }
      out.append("] ");
    }
  }
  // An out-of-range level adds nothing, since LevelWord returns the empty word.
  if (flags & kFlagLevel) out.append(LevelWord(level));
}

// ---- Logger ----

struct Logger::Queue {
  std::mutex mu;
  // not_empty wakes the writer, not_full wakes producers blocked on a full queue, and progress
  // wakes Flush after each batch and at writer exit.
  std::condition_variable not_empty, not_full, progress;
  std::vector<std::string> lines;
  bool closed = false;
  // While set the writer leaves queued lines in place; producers keep adding until the capacity is
  // reached.
  bool paused = false;
  // Set once the writer has left its loop, so Flush stops waiting even when written never reaches
  // its target.
  bool writer_done = false;
  // accepted and written only grow, under mu, so Flush can wait for a fixed target count.
  uint64_t accepted = 0;
  uint64_t written = 0;
};

class Logger::Sink {
 public:
  virtual ~Sink() = default;
  // Called only from the writer thread, with lines in queue order; Close comes once, after the
  // last batch.
  virtual void Write(std::string* lines, size_t n) = 0;
  virtual void Close() = 0;
};

class Logger::FdSink final : public Logger::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string* lines, size_t n) override {
    buf_.clear();
    // The batch is joined so it reaches the descriptor in one WriteFully call; buf_ keeps its
    // capacity across batches.
    for (size_t i = 0; i < n; ++i) buf_.append(lines[i]);
    (void)common::WriteFully(fd_, buf_);  // write errors are ignored
  }
  void Close() override {
    // Descriptors 0, 1 and 2 are left open; fd_ becomes -1 either way.
    if (fd_ > 2) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buf_;
};

namespace {
class RotateSink final : public Logger::Sink {
 public:
  // Shares the RotateLogger with the Logger, which also keeps it for rotate_logger().
  explicit RotateSink(std::shared_ptr<RotateLogger> r) : r_(std::move(r)) {}
  void Write(std::string* lines, size_t n) override { r_->WriteLines(lines, n); }
  void Close() override { r_->CloseFile(); }

 private:
  std::shared_ptr<RotateLogger> r_;
};
}  // namespace

Logger::Logger(std::string line_prefix, std::string name_prefix, int flags, common::Clock* clock,
               std::unique_ptr<Sink> sink, std::shared_ptr<RotateLogger> rotate)
    : line_prefix_(std::move(line_prefix)),
      name_prefix_(std::move(name_prefix)),
      flags_(flags),
      clock_(clock != nullptr ? clock : &DefaultClock()),
      queue_(std::make_unique<Queue>()),
      sink_(std::move(sink)),
      rotate_(std::move(rotate)) {
  queue_->lines.reserve(kQueueCapacity);
  // The thread uses this at once, so it is started only after every member is initialised.
  writer_ = std::thread([this] {
    common::SetThreadName("log-writer");
    RealWrite();
  });
}

// Close joins the writer, so queued lines are written before the members it uses are destroyed.
Logger::~Logger() { Close(); }

std::shared_ptr<Logger> Logger::New(int fd, std::string prefix, int flags, common::Clock* clock) {
  return std::shared_ptr<Logger>(
      new Logger(prefix, prefix, flags, clock, std::make_unique<FdSink>(fd), nullptr));
}

absl::StatusOr<std::shared_ptr<Logger>> Logger::NewRotate(std::string dir, std::string prefix,
                                                          std::string suffix, int64_t size_mb,
                                                          common::Clock* clock) {
  if (clock == nullptr) clock = &DefaultClock();
  // Megabytes become bytes by shifting: 50 gives 52428800.
  auto rotate = RotateLogger::Create(std::move(dir), prefix, std::move(suffix),
                                     size_mb * (int64_t{1} << 20), clock);
  if (!rotate.ok()) return rotate.status();
  auto sink = std::make_unique<RotateSink>(*rotate);
  return std::shared_ptr<Logger>(
      new Logger("", std::move(prefix), kStdFlags, clock, std::move(sink), *std::move(rotate)));
}

bool Logger::Output(int level, std::string_view message) {
  // The level check comes before any formatting, so disabled lines cost one atomic load.
  if (level < level_.load(std::memory_order_relaxed)) return true;
  std::string line;
  line.reserve(40 + message.size());
  AppendHeader(line, line_prefix_, flags_, clock_->Now(), level);
  line.append(message);
  if (!message.empty() && message.back() != '\n') line.push_back('\n');

  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  while (!q.closed && q.lines.size() >= kQueueCapacity) q.not_full.wait(lock);
  // Checked after waiting too: a Close while blocked on a full queue returns false, so Emit can
  // retry on the replacement.
  if (q.closed) return false;
  bool was_empty = q.lines.empty();
  q.lines.push_back(std::move(line));
  ++q.accepted;
  // Only queued lines are counted, indexed directly by level; level 6 has no slot.
  if (level >= 0 && level < 6) level_stats_[level].fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  // The writer sleeps only on an empty queue, so only the empty-to-non-empty push must wake it;
  // notifying after unlock spares it a held mutex.
  if (was_empty) q.not_empty.notify_one();
  return true;
}

int64_t Logger::LevelStat(int level) const {
  if (level < 0 || level >= 6) return 0;
  return level_stats_[level].load(std::memory_order_relaxed);
}

void Logger::RealWrite() {
  Queue& q = *queue_;
  std::vector<std::string> batch;
  batch.reserve(kQueueCapacity);
  std::unique_lock lock(q.mu);
  for (;;) {
    // Closing overrides a pause, so lines queued while paused are still written at close.
    q.not_empty.wait(lock, [&] { return q.closed || (!q.paused && !q.lines.empty()); });
    if (q.lines.empty() && q.closed) break;
    // The swap takes every queued line at once and leaves the queue the batch's emptied, reserved
    // buffer.
    batch.swap(q.lines);
    lock.unlock();
    // Blocked producers may continue once the lines are taken, while the sink writes without the
    // lock.
    q.not_full.notify_all();
    sink_->Write(batch.data(), batch.size());
    size_t n = batch.size();
    batch.clear();
    lock.lock();
    q.written += n;
    q.progress.notify_all();
  }
  q.writer_done = true;
  std::vector<std::string>().swap(q.lines);  // a closed logger may stay allocated: keep it small
  lock.unlock();
  // The sink is closed outside the lock after the final batch; the notify then lets Flush waiters
  // see writer_done.
  sink_->Close();
  q.progress.notify_all();
}

void Logger::Flush() {
  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  // Only lines accepted before this call are waited for; later pushes don't extend the wait.
  uint64_t target = q.accepted;
  q.progress.wait(lock, [&] { return q.written >= target || q.writer_done; });
}

void Logger::SetPaused(bool paused) {
  {
    std::lock_guard lock(queue_->mu);
    queue_->paused = paused;
  }
  queue_->not_empty.notify_all();
}

void Logger::Close() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->not_empty.notify_all();
  queue_->not_full.notify_all();
  // A thread can't join itself, so a Close from the writer only marks the queue closed; a second
  // Close finds the thread already joined.
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

// ---- RotateLogger ----

absl::StatusOr<std::shared_ptr<RotateLogger>> RotateLogger::Create(std::string dir,
                                                                   std::string prefix,
                                                                   std::string suffix,
                                                                   int64_t size_bytes,
                                                                   common::Clock* clock) {
  // An empty dir means the working directory; one trailing slash is dropped so names get no double
  // slash, and "/" stays whole.
  if (dir.empty()) dir.push_back('.');
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::shared_ptr<RotateLogger> r(
      new RotateLogger(dir, std::move(prefix), std::move(suffix), size_bytes, clock));

  // Resume the day's newest file after a restart.
  std::string pattern = TodayLogPrefix(r->dir_, r->prefix_, r->LocalNow()) + "*";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  // GLOB_NOMATCH means no file for today yet, so index 0 is kept.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    globfree(&g);
    return absl::InvalidArgumentError("syntax error in pattern " + pattern);
  }
  std::string picked;
  int64_t picked_mtime = 0;
  off_t picked_size = 0;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const char* path = g.gl_pathv[i];
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    struct stat st;
    int sr = ::fstat(fileno(f), &st);
    std::fclose(f);
    if (sr != 0) continue;
    // Files that can't be opened or stat'ed are skipped; ties in modification second go to the
    // later path in glob's sorted order.
    if (picked.empty() || st.st_mtim.tv_sec >= picked_mtime) {
      picked = std::string(path);
      picked_mtime = st.st_mtim.tv_sec;
      picked_size = st.st_size;
    }
  }
  globfree(&g);
  if (!picked.empty()) {
    auto idx = ParseIdx(picked, r->dir_, r->prefix_, r->suffix_);
    // An unparsable index falls back to 0; a picked file already over the limit moves on, e.g. a
    // 60 MiB file at index 3 with a 50 MiB limit resumes at index 4.
    int64_t i = idx.ok() ? *idx : 0;
    if (picked_size > r->size_) ++i;
    r->idx_ = i;
  }
  // Opening here makes a directory or permission problem fail creation instead of the first write.
  if (absl::Status st = r->OpenLogf(); !st.ok()) return st;
  return r;
}

RotateLogger::~RotateLogger() { CloseFile(); }

std::tm RotateLogger::LocalNow() const { return common::LocalCalendar(clock_->Now()); }

std::string RotateLogger::current_name() const {
  std::lock_guard lock(name_mu_);
  return name_;
}

absl::Status RotateLogger::OpenLogf() {
  std::error_code ec;
  // Directory errors are reported only if the open then fails, since the directory may already
  // exist.
  std::filesystem::create_directories(dir_, ec);
  std::string name = LogName(dir_, prefix_, suffix_, idx_.load(), LocalNow());
  // O_APPEND keeps writes at the end even when another process appends to the same file; the
  // process umask reduces the mode.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) {
    if (ec) return absl::InternalError("mkdir " + dir_ + ": " + ec.message());
    return common::ErrnoError("open " + name, errno);
  }
  // The old descriptor is closed only after the new one opened, so a failed switch keeps writing
  // to the previous file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  // name_mu_ guards only name_, which current_name() reads from other threads.
  std::lock_guard lock(name_mu_);
  name_ = std::move(name);
  return absl::OkStatus();
}

void RotateLogger::Flush(std::string& buf) {
  if (buf.empty()) return;
  // The current name may have been removed from outside, or the date may have moved on: write
  // to a file of the current name.
  std::string name = LogName(dir_, prefix_, suffix_, idx_.load(), LocalNow());
  struct stat st;
  // After a date change the name carries the new date and doesn't exist yet, so this reopens at
  // the same index; other stat errors leave the current descriptor in use.
  if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) (void)OpenLogf();
  if (fd_ >= 0) (void)common::WriteFully(fd_, buf);  // write errors are ignored
  buf.clear();
}

void RotateLogger::WriteLines(std::string* lines, size_t n) {
  std::string buf;
  for (size_t i = 0; i < n; ++i) {
    uint64_t c = cnt_.fetch_add(1) + 1;
    if (c % 100 == 0) {
      // Every hundredth line: switch to the next index once the file has reached the limit.
      Flush(buf);
      struct stat st;
      // Size is checked only at these points, so a file can pass size_ by up to 99 lines.
      if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size >= size_) {
        idx_.fetch_add(1);
        (void)OpenLogf();
      }
    }
    buf.append(lines[i]);
  }
  Flush(buf);
}

void RotateLogger::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- process-wide logger ----

namespace {

// The process-wide logger. Every logger ever installed is kept (closed once replaced), so
// callers can use the current one through a plain pointer without counting references.
struct GlobalLogger {
  // Read without the mutex; the acquire loads pair with exchange, so a reader sees a fully built
  // logger.
  std::atomic<Logger*> current{nullptr};
  std::mutex mu;
  std::vector<std::shared_ptr<Logger>> installed;
};

GlobalLogger& Holder() {
  // Never deleted, so installed loggers stay valid through exit.
  static auto* holder = new GlobalLogger();
  return *holder;
}

Logger* Install(std::shared_ptr<Logger> logger) {
  GlobalLogger& h = Holder();
  std::lock_guard lock(h.mu);
  Logger* raw = logger.get();
  h.installed.push_back(std::move(logger));
  // The previous logger stays owned by installed, so the caller can close it without it being
  // freed.
  return h.current.exchange(raw);
}

std::mutex& InitMu() {
  // Serialises TryInitLogger with the lazy creation in Glogger, so two threads don't both build a
  // default logger.
  static auto* mu = new std::mutex();
  return *mu;
}

[[noreturn]] void InitFailed(const absl::Status& st) {
  std::string msg = "Init Logger fail: " + std::string(st.message()) + "\n";
  // stdout is flushed so its buffered output comes before the message; _exit skips atexit handlers
  // and static destructors.
  std::fflush(stdout);
  (void)common::WriteFully(1, msg);
  ::_exit(255);
}

}  // namespace

absl::Status TryInitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           std::string level, common::Clock* clock) {
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "trellis_";
  if (suffix.empty()) suffix = ".log";
  // size is in MiB, as NewRotate takes it.
  if (size <= 0) size = 50;
  if (level.empty()) level = "DEBUG";
  std::lock_guard lock(InitMu());
  auto lg = Logger::NewRotate(std::move(dir), std::move(prefix), std::move(suffix), size, clock);
  if (!lg.ok()) return lg.status();
  (*lg)->SetOutputLevelString(level);
  // The level is set before installing, so no caller sees the new logger at the default debug
  // level.
  ReplaceGlogger(*std::move(lg));
  return absl::OkStatus();
}

void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                std::string level, common::Clock* clock) {
  absl::Status st = TryInitLogger(std::move(dir), std::move(prefix), std::move(suffix), size,
                                  std::move(level), clock);
  if (!st.ok()) InitFailed(st);
}

void ReplaceGlogger(std::shared_ptr<Logger> logger) {
  // The new logger holds its lines until the old one has written all of its own, so the order
  // of lines in a shared file is kept; callers meanwhile only queue.
  logger->SetPaused(true);
  Logger* raw = logger.get();
  Logger* old = Install(std::move(logger));
  // Close joins the old writer after it has drained every queued line, and only then does the new
  // writer start; callers still holding the old pointer are moved on by Emit.
  if (old != nullptr) old->Close();
  raw->SetPaused(false);
}

Logger* Glogger() {
  Logger* lg = Holder().current.load(std::memory_order_acquire);
  // The fast path is one atomic load; the second load under InitMu catches a logger installed
  // while waiting.
  if (lg != nullptr) return lg;
  std::lock_guard lock(InitMu());
  lg = Holder().current.load(std::memory_order_acquire);
  if (lg != nullptr) return lg;
  auto created = Logger::NewRotate("log", "trellis_", ".log", 50, nullptr);
  if (!created.ok()) InitFailed(created.status());
  lg = created->get();
  // Installed without pausing: current was null under InitMu, so there was no old logger to drain
  // first.
  Install(*std::move(created));
  return lg;
}

void SetLogLevel(std::string_view word) { Glogger()->SetOutputLevelString(word); }

void ShutdownLogger() {
  // The closed logger stays current, so later lines find Output false and Emit drops them.
  if (Logger* lg = Holder().current.load()) lg->Close();
}

void Emit(Logger* lg, int level, std::string_view message) {
  // A false Output means lg was closed; the line moves to the current logger, and the loop ends
  // when that is lg itself or none, e.g. after ShutdownLogger the line is dropped.
  while (!lg->Output(level, message)) {
    Logger* current = Holder().current.load(std::memory_order_acquire);
    if (current == nullptr || current == lg) return;  // shut down for good
    lg = current;
  }
}

}  // namespace agent::log
