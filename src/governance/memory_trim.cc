/*
 * Frees resident memory of this process in two ways: file-backed pages that can be read back are
 * dropped with madvise, and free heap is returned with malloc_trim. CleanFileRanges reads an smaps
 * text one line at a time. Each header line starts a new candidate mapping, and the key lines that
 * follow can disqualify it. TrimMemory measures VmRSS before and after the pass. TrimMemoryTask
 * runs that pass on the clock until the stop token fires.
 */
#include "governance/memory_trim.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/file.h"
#include "common/parse.h"
#include "log/logger.h"

namespace agent::governance {
namespace {

// A mapping's first line: "begin-end perms offset dev inode [path]".
bool ParseHeader(std::string_view line, MappedRange* range, std::string_view* perms,
                 std::string_view* path) {
  // Example: "7f00-7f10 r-xp 00000000 08:01 1234 /usr/lib/x.so" gives begin 0x7f00, end 0x7f10,
  // perms "r-xp" and path "/usr/lib/x.so"; a line with fewer than five words is rejected.
  auto words = common::Fields(line);
  if (words.size() < 5) return false;
  std::string_view span = words[0];
  size_t dash = span.find('-');
  if (dash == std::string_view::npos) return false;
  // Accepts only a non-empty run of hex digits that uses up the whole text, so "7f0z" and "" both
  // fail.
  auto hex = [](std::string_view s, uintptr_t* v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *v, 16);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  if (!hex(span.substr(0, dash), &range->begin) || !hex(span.substr(dash + 1), &range->end)) {
    return false;
  }
  *perms = words[1];
  // The path is the rest of the line after the inode (it may hold blanks).
  *path = {};
  if (words.size() > 5) {
    // The offset is right only because the words are views into `line` itself; taking the rest of
    // the line keeps blanks inside the path.
    size_t at = static_cast<size_t>(words[5].data() - line.data());
    *path = line.substr(at);
  }
  return true;
}

bool EligiblePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;  // anonymous, [heap], [vdso], ...
  for (std::string_view kind : {"/dev/", "/memfd:", "/SYSV", "/dmabuf:"}) {
    if (path.substr(0, kind.size()) == kind) return false;
  }
  return true;
}

int64_t RssKb() {
  auto text = common::ToString("/proc/self/status");
  if (!text.ok()) return 0;
  std::string_view s = *text;
  size_t at = s.find("VmRSS:");
  if (at == std::string_view::npos) return 0;
  // When VmRSS is the last line and has no newline, the computed length wraps to a huge value and
  // substr clamps it to the end; any failure yields 0.
  auto words = common::Fields(s.substr(at + 6, s.find('\n', at) - at - 6));
  return words.empty() ? 0 : static_cast<int64_t>(common::ParseUintOr(words[0]));
}

}  // namespace

std::vector<MappedRange> CleanFileRanges(std::string_view smaps) {
  std::vector<MappedRange> out;
  MappedRange cur;
  bool candidate = false;
  uint64_t rss = 0;
  // Emits the mapping being read only when it is still a candidate and has at least one resident
  // kB; then it resets so key lines cannot re-mark it.
  auto finish = [&] {
    if (candidate && rss > 0) out.push_back(cur);
    candidate = false;
  };
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps = nl == std::string_view::npos ? std::string_view() : smaps.substr(nl + 1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    size_t blank = line.find(' ');
    // Key lines such as "Rss:   12 kB" have their colon before the first blank. A header has its
    // first blank at the end of the address span, before the colon in the device field.
    bool key_line = colon != std::string_view::npos && colon < blank;
    if (!key_line) {
      finish();
      std::string_view perms, path;
      // An unparsable header leaves candidate false, because finish already cleared it, so its key
      // lines are skipped.
      if (!ParseHeader(line, &cur, &perms, &path)) continue;
      // "r-xp" and "r--p" pass; "rw-p" (writable) and "r-xs" (shared) do not.
      candidate = perms.size() == 4 && perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' &&
                  EligiblePath(path) && cur.end > cur.begin;
      rss = 0;
      continue;
    }
    if (!candidate) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "Rss") {
      auto words = common::Fields(value);
      rss = words.empty() ? 0 : common::ParseUintOr(words[0]);
    } else if (key == "Anonymous" || key == "Private_Dirty" || key == "Locked") {
      auto words = common::Fields(value);
      // A missing number counts as 1 and an unparsable one as a failure, so either one
      // disqualifies the range, just as a non-zero amount does.
      auto kb = words.empty() ? absl::StatusOr<uint64_t>(1) : common::ParseUint(words[0]);
      if (!kb.ok() || *kb != 0) candidate = false;
    } else if (key == "VmFlags") {
      for (std::string_view flag : common::Fields(value)) {
        if (flag == "io" || flag == "pf" || flag == "lo" || flag == "ht" || flag == "wr") {
          candidate = false;
        }
      }
    }
  }
  // The last mapping has no header after it to trigger finish.
  finish();
  return out;
}

TrimResult TrimMemory() {
  TrimResult result;
  result.rss_before_kb = RssKb();
  auto smaps = common::ToString("/proc/self/smaps");
  // If smaps cannot be read, only rss_before_kb is set and both rss_after_kb and ranges stay 0.
  if (!smaps.ok()) {
    log::ERRORF("[cron][TrimMemory] read /proc/self/smaps failed: %v", smaps.status());
    return result;
  }
  for (const MappedRange& r : CleanFileRanges(*smaps)) {
    // Only successful calls are counted; a failure is logged at debug level and the pass goes on.
    if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0) {
      ++result.ranges;
    } else {
      log::DEBUGF("[cron][TrimMemory] dropping a range of %d kB failed: %s",
                  static_cast<uint64_t>((r.end - r.begin) >> 10), std::strerror(errno));
    }
  }
  ::malloc_trim(0);
  result.rss_after_kb = RssKb();
  return result;
}

void TrimMemoryTask(common::Clock& clock, std::stop_token stop, common::Duration first,
                    common::Duration every) {
  // When the stop token ends the first wait, no pass runs at all; after that, each pass is
  // followed by a wait until SleepFor returns false.
  if (!clock.SleepFor(first, stop)) return;
  do {
    TrimResult r = TrimMemory();
    log::INFOF("[cron][TrimMemory] resident memory %d kB -> %d kB, %d file ranges dropped",
               r.rss_before_kb, r.rss_after_kb, r.ranges);
  } while (clock.SleepFor(every, stop));
}

}  // namespace agent::governance
