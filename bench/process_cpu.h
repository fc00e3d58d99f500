// CPU time of another process, read from /proc/<pid>/stat, for benchmarks that measure a server
// in a process of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file.h"
#include "common/parse.h"

namespace agent::bench {

// User + system time of `pid` in clock ticks; 0 when it cannot be read.
inline uint64_t CpuTicks(pid_t pid) {
  auto text = common::ToString("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return 0;
  // The command name may hold blanks: count fields after its closing parenthesis.
  std::string_view s = *text;
  auto words = common::Fields(s.substr(s.rfind(')') + 1));
  // After ")": state is word 0, utime word 11, stime word 12.
  if (words.size() < 13) return 0;
  return common::ParseUintOr(words[11]) + common::ParseUintOr(words[12]);
}

// The same in milliseconds.
inline double CpuMs(pid_t pid) {
  return static_cast<double>(CpuTicks(pid)) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace agent::bench
