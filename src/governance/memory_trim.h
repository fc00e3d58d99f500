// Memory trimming: the agent touches much more code while starting (loading and initialising its
// libraries, reading the configuration) than while running, and all of it stays counted in its
// resident set. Once start-up is done, and every ten minutes after, the agent drops from its page
// tables the library and program pages that are mapped privately, read-only and unmodified, and
// returns freed heap to the system. Nothing is lost: those pages are the file's own contents and
// stay in the page cache, so the next access maps them again (as after the kernel's own
// reclaim); what the agent keeps using comes back within a pass of the collectors.
//
// These functions read the agent's own /proc/self files, not the host root: they act on this
// process's address space, which a fixture tree cannot describe.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace agent::governance {

struct MappedRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool operator==(const MappedRange&) const = default;
};

// The ranges of a /proc/<pid>/smaps text that may be dropped: a regular file mapped privately,
// readable and not writable, with resident pages and not one page of its own (anonymous or
// privately dirty), and not an I/O, locked or huge-page mapping.
std::vector<MappedRange> CleanFileRanges(std::string_view smaps);

struct TrimResult {
  size_t ranges = 0;
  int64_t rss_before_kb = 0;
  int64_t rss_after_kb = 0;
};

// One pass over this process.
TrimResult TrimMemory();

// The task: a pass `first` after it starts, then one every `every`, until stopped.
void TrimMemoryTask(common::Clock& clock, std::stop_token stop, common::Duration first,
                    common::Duration every);

}  // namespace agent::governance
