// Log retention: every ten minutes the agent's own log files older than the retention time are
// deleted, and when more remain than log.logtotalsize / log.logsize allows, those whose index lies
// too far below the newest one. fatal.log and files of other prefixes are never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/clock.h"
#include "config/config.h"

namespace agent::governance {

// The index of a log file name: the number from position 13 of the part before the first "."
// (after the prefix "agent" and eight date digits). Absent when that part is too short to hold
// one; text that is not a number counts as 0.
std::optional<int64_t> LogFileIndex(std::string_view name);

class LogRetention {
 public:
  LogRetention(config::ConfigStore& config, common::Clock& clock);

  // The task: a pass at once, then one every 600 seconds until stopped.
  void CleanLog(std::stop_token stop);
  // One pass.
  void cleanLog();

 private:
  config::ConfigStore& config_;
  common::Clock& clock_;
};

}  // namespace agent::governance
