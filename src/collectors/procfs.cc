/*
 * Reads and parses per-process and kernel files under the host's proc root. Each parser takes file
 * text and returns typed fields, or an InvalidArgument error quoting the start of the text. Each
 * ProcFs reader joins a path built from HostPaths, one whole-file read and one parser. Directory
 * listings keep entries whose name begins with a digit and tell the end of a listing from a read
 * error by errno. ProcUnits, taken from sysconf, turns tick and page counts into seconds,
 * milliseconds and bytes.
 */
#include "collectors/procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "common/errors.h"
#include "common/file.h"
#include "common/parse.h"

namespace agent::collectors {
namespace {

// The whole word must be a number: empty text, trailing characters, a leading blank or '+', and
// out-of-range values all fail; for an unsigned T a '-' fails as well.
template <typename T>
bool ToNumber(std::string_view word, T& out) {
  if (word.empty()) return false;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && ptr == word.data() + word.size();
}

absl::Status Malformed(std::string_view what, std::string_view text) {
  // Quotes at most the first 64 characters, so a large file does not flood the error.
  std::string shown(text.substr(0, 64));
  return absl::InvalidArgumentError(std::string(what) + ": malformed \"" + shown + "\"");
}

// The names of a directory's entries that begin with a digit.
absl::StatusOr<std::vector<std::string>> DigitEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return common::ErrnoError("open " + dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before every call and
  // checked after the loop; it is saved before closedir, which could change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    // Only the first character is checked, so a name like "1x" passes here.
    if (IsPidEntry(e->d_name)) names.emplace_back(e->d_name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return common::ErrnoError("read " + dir, err);
  return names;
}

}  // namespace

absl::StatusOr<PidStat> ParsePidStat(std::string_view text) {
  size_t open = text.find('(');
  // The name may hold blanks and ')', so the last ')' ends it: "42 (a) b) S 1 ..." gives comm "a)
  // b" and state 'S'.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Malformed("stat", text);
  }
  PidStat st;
  if (!ToNumber(common::TrimSpace(text.substr(0, open)), st.pid)) return Malformed("stat", text);
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name, numbered as in proc(5) from 3 (state) on.
  std::vector<std::string_view> f = common::Fields(text.substr(close + 1));
  // Maps the numbering of proc(5) onto the vector: field 3 is f[0], field 24 is f[21].
  auto field = [&](size_t n) { return f[n - 3]; };
  // Fields 3 to 24 are 22 words, so fewer are rejected before any index runs past the end; a state
  // of more than one character is rejected too.
  if (f.size() < 24 - 2 || field(3).size() != 1) return Malformed("stat", text);
  st.state = field(3)[0];
  // utime, stime and starttime are in clock ticks, rss in pages; one bad field rejects the whole
  // line.
  if (!ToNumber(field(4), st.ppid) || !ToNumber(field(14), st.utime) ||
      !ToNumber(field(15), st.stime) || !ToNumber(field(20), st.num_threads) ||
      !ToNumber(field(22), st.starttime) || !ToNumber(field(24), st.rss)) {
    return Malformed("stat", text);
  }
  return st;
}

PidStatus ParsePidStatus(std::string_view text) {
  PidStatus out;
  // The four fields come early in the kernel's file (Uid is about the tenth of some sixty
  // lines): stop once all are seen.
  int seen = 0;
  size_t start = 0;
  while (start < text.size() && seen < 4) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = common::TrimSpace(line.substr(colon + 1));
    if (key == "Name") {
      out.name = std::string(value);
    } else if (key == "State") {
      // "S (sleeping)" gives 'S'; an empty value gives 0.
      out.state = value.empty() ? 0 : value[0];
    } else if (key == "PPid") {
      int32_t v;
      if (ToNumber(value, v)) out.ppid = v;
    } else if (key == "Uid") {
      std::vector<std::string_view> w = common::Fields(value);
      int64_t v;
      // Only the first id on the line is kept.
      if (!w.empty() && ToNumber(w[0], v)) out.uid = v;
    } else {
      continue;
    }
    ++seen;
  }
  return out;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  // The trailing NUL ends the last argument and is dropped so no empty argument follows: "a\0b\0"
  // gives {"a","b"}, while "a\0\0b\0" keeps the empty middle one, {"a","","b"}. Text without a
  // trailing NUL keeps its last piece.
  if (text.back() == '\0') text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) {
      args.emplace_back(text.substr(start));
      break;
    }
    args.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

absl::StatusOr<uint64_t> ParseStatmResident(std::string_view text) {
  std::vector<std::string_view> f = common::Fields(text);
  uint64_t v;
  // The second word is the resident page count; RssBytes turns it into bytes.
  if (f.size() < 2 || !ToNumber(f[1], v)) return Malformed("statm", text);
  return v;
}

absl::StatusOr<uint64_t> ParseBootTime(std::string_view proc_stat) {
  absl::StatusOr<uint64_t> out = absl::NotFoundError("stat: no btime line");
  common::ForEachLine(proc_stat, [&](std::string_view line) {
    std::vector<std::string_view> f = common::Fields(line);
    uint64_t v;
    // Only a line of exactly the two words "btime N" matches; a later match overwrites an earlier
    // one, and none leaves the NotFound error.
    if (f.size() == 2 && f[0] == "btime" && ToNumber(f[1], v)) out = v;
  });
  return out;
}

absl::StatusOr<uint64_t> ParsePidMax(std::string_view text) {
  uint64_t v;
  // Zero is rejected, since ProcessPercentThread divides by this value.
  if (!ToNumber(common::TrimSpace(text), v) || v == 0) return Malformed("pid_max", text);
  return v;
}

bool IsPidEntry(std::string_view name) { return !name.empty() && name[0] >= '0' && name[0] <= '9'; }

ProcUnits ProcUnits::System() {
  ProcUnits u;
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; only positive results replace ProcUnits' defaults.
  if (ticks > 0) u.clock_ticks = ticks;
  if (page > 0) u.page_size = page;
  return u;
}

ProcFs::ProcFs(const common::HostPaths& paths, ProcUnits units) : paths_(paths), units_(units) {}

std::string ProcFs::PidPath(int32_t pid, std::string_view file) const {
  std::string rel = std::to_string(pid);
  // With an empty file the path names the pid's directory itself.
  if (!file.empty()) {
    rel += '/';
    rel += file;
  }
  return paths_.Proc(rel);
}

absl::StatusOr<std::vector<int32_t>> ProcFs::Pids() const {
  absl::StatusOr<std::vector<std::string>> names = DigitEntries(paths_.Proc(""));
  if (!names.ok()) return names.status();
  std::vector<int32_t> pids;
  pids.reserve(names->size());
  for (const std::string& n : *names) {
    int32_t pid;
    // A name that starts with a digit but is not wholly a number is dropped here.
    if (ToNumber(n, pid)) pids.push_back(pid);
  }
  // readdir gives no order, so the pids are sorted ascending.
  std::sort(pids.begin(), pids.end());
  return pids;
}

absl::StatusOr<std::vector<std::string>> ProcFs::TaskIds(const std::string& pid_entry) const {
  // pid_entry is the directory name as listed, and task ids stay text.
  return DigitEntries(paths_.Proc(pid_entry + "/task"));
}

absl::StatusOr<PidStat> ProcFs::Stat(int32_t pid) const {
  absl::StatusOr<std::string> text = common::ToString(PidPath(pid, "stat"));
  if (!text.ok()) return text.status();
  return ParsePidStat(*text);
}

absl::StatusOr<PidStatus> ProcFs::Status(int32_t pid) const {
  absl::StatusOr<std::string> text = common::ToString(PidPath(pid, "status"));
  if (!text.ok()) return text.status();
  return ParsePidStatus(*text);
}

absl::StatusOr<std::vector<std::string>> ProcFs::Cmdline(int32_t pid) const {
  absl::StatusOr<std::string> text = common::ToString(PidPath(pid, "cmdline"));
  if (!text.ok()) return text.status();
  return ParseCmdline(*text);
}

absl::StatusOr<uint64_t> ProcFs::RssBytes(int32_t pid) const {
  absl::StatusOr<std::string> text = common::ToString(PidPath(pid, "statm"));
  if (!text.ok()) return text.status();
  absl::StatusOr<uint64_t> pages = ParseStatmResident(*text);
  if (!pages.ok()) return pages.status();
  // 2560 resident pages of 4096 bytes give 10,485,760 bytes.
  return *pages * static_cast<uint64_t>(units_.page_size);
}

absl::StatusOr<int64_t> ProcFs::NumFds(int32_t pid) const {
  std::string dir = PidPath(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return common::ErrnoError("open " + dir, errno);
  int64_t n = 0;
  char target[PATH_MAX];
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // /proc gives the entry type, which spares a readlink per descriptor; other trees may not.
    if (e->d_type == DT_LNK || (e->d_type == DT_UNKNOWN &&
                                ::readlinkat(::dirfd(d), e->d_name, target, sizeof target) >= 0)) {
      ++n;
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return common::ErrnoError("read " + dir, err);
  return n;
}

absl::StatusOr<double> ProcFs::CpuSeconds(int32_t pid) const {
  absl::StatusOr<PidStat> st = Stat(pid);
  if (!st.ok()) return st.status();
  // 250 user plus 150 system ticks at 100 ticks per second give 4.0 seconds.
  return static_cast<double>(st->utime + st->stime) / static_cast<double>(units_.clock_ticks);
}

absl::StatusOr<int64_t> ProcFs::CreateTimeMs(int32_t pid) const {
  absl::StatusOr<PidStat> st = Stat(pid);
  if (!st.ok()) return st.status();
  absl::StatusOr<uint64_t> boot = BootTime();
  if (!boot.ok()) return boot.status();
  // starttime is multiplied by 1000 before the division so milliseconds survive: 12345 ticks at
  // 100 Hz give 123,450 ms after boot.
  return static_cast<int64_t>(*boot) * 1000 +
         static_cast<int64_t>(st->starttime * 1000 / static_cast<uint64_t>(units_.clock_ticks));
}

absl::StatusOr<uint64_t> ProcFs::BootTime() const {
  // Read again on each call; ProcessMetricsSafe keeps one result per pass.
  absl::StatusOr<std::string> text = common::ToString(paths_.Proc("stat"));
  if (!text.ok()) return text.status();
  return ParseBootTime(*text);
}

absl::StatusOr<uint64_t> ProcFs::PidMax() const {
  absl::StatusOr<std::string> text = common::ToString(paths_.Proc("sys/kernel/pid_max"));
  if (!text.ok()) return text.status();
  return ParsePidMax(*text);
}

}  // namespace agent::collectors
