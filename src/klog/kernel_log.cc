/*
 * Follows the system log and raises keyword alarms from its kernel lines. CollectKernelLog waits
 * for the rules, then drives a FileFollower whose lines go to HandleLine. HandleLine parses each
 * line numbered past offset_ with analysisKlogString, matches it with errorKeywordMatch and counts
 * hits in the KernelLogAlarm, which KernelLog empties into metric values. Each time the follower
 * opens the file, PositionOffset reads the record file and sets offset_ with filescanline or
 * filescaneof, so lines up to the recorded one are skipped. The alarm's map is the only state here
 * guarded by a mutex.
 */
#include "klog/kernel_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>

#include "common/excerpt.h"
#include "common/local_time.h"
#include "log/logger.h"
#include "re2/re2.h"

namespace agent::klog {
namespace {

// A line in the scans that reaches this many bytes ends the scan as an error, and ScanLines
// returns -1; the follower's own cap is larger.
constexpr size_t kScanLineLimit = 65536;

// Reads errno when it is called, so the callers call it before close or unlink can change errno.
absl::Status Errno(std::string_view what, const std::string& path) {
  return absl::UnknownError(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// A number of `min_digits` to `max_digits` decimal digits, all of `text`.
std::optional<int> Digits(std::string_view text, size_t min_digits, size_t max_digits) {
  // With at most two digits `v` cannot overflow. Digits("7",1,2) is 7, Digits("007",1,2) is
  // absent, and Digits("5",2,2) is absent, so minutes and seconds need both digits.
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Only `a` is lowered, so `b` must already be lower case, as kMonths is: "JAN" matches "jan".
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Each single blank separates two fields, so two blanks in a row leave an empty field: "Jan  5 x"
// gives {"Jan", "", "5", "x"}. Empty text gives one empty field.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// Only line feeds are removed; carriage returns and blanks stay.
std::string_view TrimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Calls `fn(line, number)` for each line (the last one may lack its line feed) until it returns
// false. A line longer than the scan limit is a read error, logged, and ends the scan; the count
// reached is returned either way.
template <typename Fn>
int64_t ScanLines(const std::string& path, const std::stop_token& stop, Fn&& fn) {
  // As the follower: a FIFO at the path would block the open, and has no end to count to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened, or is not a regular file, counts as 0 lines.
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  // `line` carries a line that is split across two 64 KiB reads.
  std::string buf(1 << 16, '\0');
  std::string line;
  int64_t number = 0;
  bool more = true;
  bool too_long = false;
  while (more && !stop.stop_requested()) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      line.append(data.substr(0, lf));
      // Checked before looking for the feed, so a line of exactly 65536 bytes fails even when
      // complete, while 65535 bytes and a feed pass.
      if (line.size() >= kScanLineLimit) {
        too_long = true;
        more = false;
        break;
      }
      // No feed in this chunk: the partial line waits for the next read.
      if (lf == std::string_view::npos) break;
      ++number;
      if (!fn(std::string_view(line), number)) {
        more = false;
        break;
      }
      line.clear();
      data.remove_prefix(lf + 1);
    }
  }
  ::close(fd);
  // Returns -1 however many lines were counted; filescaneof falls back to the count it saw.
  if (too_long) {
    log::ERRORF("[sys][klog][filescaneof] scanner err: %s", "token too long");
    return -1;
  }
  // An unterminated last line is counted and passed to `fn` only when neither `fn`, the limit nor
  // a stop ended the scan. Both "a\nb" and "a\nb\n" count 2 lines.
  if (more && !line.empty() && !stop.stop_requested()) {
    ++number;
    fn(std::string_view(line), number);
  }
  return number;
}

}  // namespace

// tm_year counts years from 1900.
int LocalYear(common::WallTime now) { return common::LocalCalendar(now).tm_year + 1900; }

absl::StatusOr<int64_t> formatTime(std::string_view month, std::string_view day,
                                   std::string_view timeInfo, int year) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const auto bad = [&] {
    return absl::InvalidArgumentError(
        "cannot read time stamp " +
        common::Excerpt(std::string(month) + " " + std::string(day) + " " + std::string(timeInfo)));
  };
  // The loop does not break, but at most one month name can match.
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (month.size() == 3 && SameLetters(month, kMonths[i])) mon = i;
  }
  if (mon < 0) return bad();
  const std::optional<int> mday = Digits(day, 1, 2);
  const size_t c1 = timeInfo.find(':');
  // The second colon is searched only after the first. "10:00" has none and is an error, and in
  // "10:00:00:00" the seconds "00:00" fail Digits.
  const size_t c2 = c1 == std::string_view::npos ? c1 : timeInfo.find(':', c1 + 1);
  if (!mday || c2 == std::string_view::npos) return bad();
  const std::optional<int> hour = Digits(timeInfo.substr(0, c1), 1, 2);
  const std::optional<int> min = Digits(timeInfo.substr(c1 + 1, c2 - c1 - 1), 2, 2);
  const std::optional<int> sec = Digits(timeInfo.substr(c2 + 1), 2, 2);
  // February gains a day in a leap year: ("Feb","29","10:00:00",2023) is an error, and with 2024
  // it reads.
  const int month_days = kDays[mon] + (mon == 1 && IsLeap(year) ? 1 : 0);
  if (!hour || !min || !sec || *hour > 23 || *min > 59 || *sec > 59 || *mday < 1 ||
      *mday > month_days) {
    return bad();
  }
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = *mday;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // Every field is range-checked above, and tm_isdst -1 lets mktime decide daylight saving for
  // that local time.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return bad();
  return static_cast<int64_t>(t);
}

// Example: "Mar 12 10:00:00 host kernel: [123.456] usb 1-1: reset" puts "kernel:" in f[4] and
// "[123.456]" in f[5], so the message is "usb 1-1: reset". "Mar  2 ..." shifts every index by one.
std::optional<klogInfo> analysisKlogString(std::string_view text, int year) {
  // Compiled once, on the first call. PartialMatch skips field ktime when it holds a bracketed
  // decimal number anywhere in it.
  static const RE2 kKernelTime(R"(\[\d+\.\d+\])");
  const std::vector<std::string_view> f = SplitBlanks(text);
  if (f.size() < 6) return std::nullopt;
  // A one-digit day is written with a leading blank, which leaves field 1 empty.
  const size_t shift = f[1].empty() ? 1 : 0;
  const size_t day = 1 + shift, clock = 2 + shift, facility = 4 + shift, ktime = 5 + shift;
  if (facility >= f.size()) return std::nullopt;
  if (f[facility].substr(0, f[facility].find(':')) != "kernel") return std::nullopt;
  absl::StatusOr<int64_t> ts = formatTime(f[0], f[day], f[clock], year);
  if (!ts.ok()) return std::nullopt;
  // With the shift, a six-field line has no field left for ktime and is rejected.
  if (ktime >= f.size()) return std::nullopt;
  size_t first = ktime;
  if (RE2::PartialMatch(f[ktime], kKernelTime)) first = ktime + 1;
  klogInfo info;
  info.timeStamp = *ts;
  info.facility = "kernel";
  // Fields were cut at every single blank, so joining them with one blank each restores the
  // message's own spacing.
  for (size_t i = first; i < f.size(); ++i) {
    if (i > first) info.message.push_back(' ');
    info.message.append(f[i]);
  }
  return info;
}

absl::Status writeDateToFile(const std::string& name, std::string_view content) {
  const std::string tmp = name + ".tmp";
  // The record holds a kernel line: for the agent's user only (0600), and written through a new
  // file of our own. Whatever a crash left at the temporary name, or someone planted there (a
  // link to another file), is removed, never followed or written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Errno("unlink", tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", tmp);
  // Retries after EINTR and continues after a short write until all of `content` is written.
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      absl::Status st = Errno("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", st);
      return st;
    }
    done += static_cast<size_t>(n);
  }
  // Close can report a write error late, so it is checked before the rename makes the file
  // visible.
  if (::close(fd) != 0) {
    absl::Status st = Errno("close", tmp);
    ::unlink(tmp.c_str());
    log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", st);
    return st;
  }
  // The temporary file sits in the same directory, so the rename replaces `name` in one step.
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    absl::Status st = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return st;
  }
  return absl::OkStatus();
}

// Any option other than 1 reads the file.
absl::StatusOr<std::string> readOrWriteData(std::string_view logText, int option,
                                            const std::string& path) {
  if (option == 1) {
    absl::Status st = writeDateToFile(path, logText);
    if (!st.ok()) return st;
    return std::string();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    absl::Status st = Errno("open", path);
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n", st);
    return st;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    absl::Status st = absl::UnknownError("read " + path);
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n", st);
    return st;
  }
  // An empty record file is logged but returned as empty text with an OK status.
  if (text.empty()) {
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n",
                absl::OkStatus());
  }
  return text;
}

// The first equal line wins: with "x" wanted, "a\nx\nx" gives 2. Lines are compared with their
// line feeds trimmed, as the record is stored.
int64_t filescanline(const std::string& filepath, std::string_view line, std::stop_token stop) {
  const std::string_view want = TrimLineFeeds(line);
  int64_t found = 0;
  ScanLines(filepath, stop, [&](std::string_view l, int64_t number) {
    if (TrimLineFeeds(l) != want) return true;
    found = number;
    return false;
  });
  return found;
}

// When ScanLines stops on an over-long line, the count is the lines seen before it.
int64_t filescaneof(const std::string& filepath, std::stop_token stop) {
  int64_t last = 0;
  const int64_t n = ScanLines(filepath, stop, [&](std::string_view, int64_t number) {
    last = number;
    return true;
  });
  return n < 0 ? last : n;
}

// operator[] creates a rule's entry at zero. With max_per_rule_ 0, every hit is dropped.
void KernelLogAlarm::appendData(const std::string& name) {
  std::lock_guard lock(mu_);
  Hits& h = Items[name];
  if (h.kept < max_per_rule_) {
    ++h.kept;
  } else {
    ++h.dropped;
  }
}

std::unordered_map<std::string, KernelLogAlarm::Hits> KernelLogAlarm::Take() {
  std::unordered_map<std::string, Hits> out;
  std::lock_guard lock(mu_);
  // The swap leaves Items empty under the lock, so no hit is counted twice or lost between two
  // Takes.
  out.swap(Items);
  return out;
}

KernelLogWatcher::KernelLogWatcher(const config::KlogConfCache& rules,
                                   const std::atomic<bool>& inited, common::Clock& clock,
                                   metrics::GaugeVec& warn, std::string log_path,
                                   int64_t max_hits_per_rule)
    : rules_(rules),
      inited_(inited),
      clock_(clock),
      warn_(warn),
      log_path_(std::move(log_path)),
      KernelLogCollector(max_hits_per_rule) {}

KernelLogWatcher::~KernelLogWatcher() = default;

// The sleeps run 3, 6, 12, 24, 48 and then 60 seconds. When SleepFor returns false, the task ends
// without following.
void KernelLogWatcher::CollectKernelLog(const std::string& dir, std::stop_token stop) {
  // The rules usually come with the first heartbeat answer, seconds after the start; while the
  // server cannot be reached the looks thin out, from every 3 seconds to once a minute.
  std::chrono::seconds look(3);
  while (!inited_.load()) {
    if (!clock_.SleepFor(look, stop)) return;
    look = std::min(look * 2, std::chrono::seconds(60));
  }
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  SetLogDir(dir);
  // Stored before the follower exists, because PositionOffset, run from inside the follower's
  // open, scans with it.
  stop_ = stop;
  // A missing log file is waited for, so following always starts.
  FileFollower follower(log_path_);
  follower.set_on_open([this] { PositionOffset(); });
  do {
    Follow(follower, stop);
  } while (follower.Wait(stop));
  // Writes a record still pending once Wait has returned false.
  SaveRecord();
}

size_t KernelLogWatcher::Follow(FileFollower& follower, std::stop_token stop) {
  const size_t n = follower.Poll([this](const FollowedLine& line) { HandleLine(line); }, stop);
  SaveRecord();
  return n;
}

// The flags are cleared before the write, so a failed write is not retried until a newer line is
// handled.
void KernelLogWatcher::SaveRecord() {
  if (!record_dirty_) return;
  record_dirty_ = false;
  unsaved_ = 0;
  absl::StatusOr<std::string> saved = readOrWriteData(record_, 1, recordPath_);
  if (!saved.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", saved.status());
  }
}

// The local year is recomputed at most once per clock second; lines within the same second reuse
// it.
int KernelLogWatcher::Year() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  if (now != year_second_) {
    year_second_ = now;
    year_ = LocalYear(clock_.Now());
  }
  return year_;
}

void KernelLogWatcher::PositionOffset() {
  // The last line handled from the previous file decides where the new one starts.
  SaveRecord();
  log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
  absl::StatusOr<std::string> recorded = readOrWriteData("", 0, recordPath_);
  if (!recorded.ok()) {
    log::ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %v\n", recorded.status());
    offset_ = filescaneof(log_path_, stop_);
    log::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
        "offset: %d\n",
        offset_);
    return;
  }
  const int64_t k = filescanline(log_path_, *recorded, stop_);
  if (k > 0) {
    offset_ = k;
    log::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages offset: "
        "%d\n",
        common::Excerpt(*recorded), k);
    return;
  }
  // The record is not in this file: every line now in it counts as already seen.
  offset_ = filescaneof(log_path_, stop_);
  // A one-line file after a rotation holds a line written since: it is handled.
  if (offset_ == 1) offset_ = 0;
  log::INFOF(
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
      "offset: %d\n",
      common::Excerpt(*recorded), offset_);
}

void KernelLogWatcher::HandleLine(const FollowedLine& line) {
  // Lines that are not kernel lines, or that fail to parse, return before the record, so the
  // record always holds a kernel line.
  if (line.number <= offset_) return;
  std::optional<klogInfo> info = analysisKlogString(line.text, Year());
  if (!info) return;
  if (std::optional<std::string> name = errorKeywordMatch(info->message)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n",
                common::Excerpt(line.text));
    KernelLogCollector.appendData(*name);
  }
  // Written once per batch of lines read (and at least every kRecordEvery lines): rewriting
  // the file for each line would cost a flood more than everything else the watcher does.
  record_ = line.text;
  record_dirty_ = true;
  if (++unsaved_ >= kRecordEvery) SaveRecord();
}

// Rules are recompiled only when the cache hands out a different list pointer, not when a list
// changes in place.
std::optional<std::string> KernelLogWatcher::errorKeywordMatch(std::string_view log) {
  std::shared_ptr<const config::KlogConfList> rules = rules_.Items();
  if (!rules || rules->empty()) {
    log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  if (rules != compiled_for_) {
    // Compiled once per rule list; a pattern that does not compile stays null and never matches.
    compiled_.clear();
    for (const config::KlogConf& rule : *rules) {
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(rule.Name, opts);
      if (!re->ok()) {
        log::ERROR("[sys][errorKeywordMatch] rule pattern does not compile:",
                   common::Excerpt(rule.Name), re->error());
        re.reset();
      }
      compiled_.push_back(std::move(re));
    }
    compiled_for_ = rules;
    RE2::Options opts;
    opts.set_log_errors(false);
    set_ = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    set_rule_.clear();
    for (size_t i = 0; i < rules->size(); ++i) {
      if (!compiled_[i]) continue;
      // One pattern the set refuses discards the whole set, and the single patterns are used
      // instead.
      if (set_->Add((*rules)[i].Name, nullptr) < 0) {
        set_.reset();
        break;
      }
      set_rule_.push_back(i);
    }
    if (set_ && !set_->Compile()) set_.reset();
  }
  if (set_) {
    std::vector<int> hit;
    if (!set_->Match(log, &hit) || hit.empty()) return std::nullopt;
    size_t first = rules->size();
    // Set indices map back to rule indices, and the smallest wins, giving the same answer as the
    // loop below. If rule 0 fails to compile, set_rule_ is {1,2}, and a line matching both
    // patterns returns rule 1.
    for (int k : hit) first = std::min(first, set_rule_[static_cast<size_t>(k)]);
    return (*rules)[first].Name;
  }
  for (size_t i = 0; i < rules->size(); ++i) {
    if (compiled_[i] && RE2::PartialMatch(log, *compiled_[i])) return (*rules)[i].Name;
  }
  return std::nullopt;
}

// Hits are taken before the rules are checked, so they are cleared even when there are no rules.
// Hits for names missing from the current list are discarded.
model::CollectResult KernelLogWatcher::KernelLog() {
  std::shared_ptr<const config::KlogConfList> rules = rules_.Items();
  std::unordered_map<std::string, KernelLogAlarm::Hits> hits = KernelLogCollector.Take();
  model::MetricList out;
  if (!rules) return out;
  for (const config::KlogConf& rule : *rules) {
    const std::vector<std::string> tags = {"type=" + rule.ShortName};
    KernelLogAlarm::Hits h;
    if (auto it = hits.find(rule.Name); it != hits.end()) h = it->second;
    // One value of 1 per kept hit: three kept hits give three values, and a quiet rule gives one
    // value of 0.
    for (int64_t i = 0; i < h.kept; ++i) {
      out.push_back(model::NewMetricValue("sys.host.kernel.log", model::kGauge, tags, 1));
    }
    if (h.kept == 0) {
      out.push_back(model::NewMetricValue("sys.host.kernel.log", model::kGauge, tags, 0));
    }
    if (h.dropped > 0) {
      log::WARNF(
          "[sys][KernelLog] rule %s hit more than %d times since the last collection, "
          "%d hits dropped\n",
          common::Excerpt(rule.ShortName), h.kept, h.dropped);
    }
    // The gauge for each rule is set every collection, so it falls back to 0 after a quiet
    // interval.
    warn_.WithLabelValues({rule.ShortName}).Set(h.kept > 0 ? 1 : 0);
  }
  return out;
}

}  // namespace agent::klog
