// Log retention: every ten minutes the agent's own log files older than the retention time are
// deleted, and when more remain than log.logtotalsize / log.logsize allows, the oldest by date and
// index. fatal.log, files of other prefixes and the file being written are never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "config/config.h"

namespace agent::governance {

// Where a log file of `prefix` stands among the others: its date digits (the eight characters
// after the prefix) and its index (the number after them, 0 when it is not one). Absent when the
// name is too short to hold a date.
std::optional<std::pair<std::string, int64_t>> LogFileOrder(std::string_view name,
                                                            std::string_view prefix);

class LogRetention {
 public:
  // The full path of the file the logger is writing now (empty when it writes no file); that
  // file is never removed.
  using CurrentFile = std::function<std::string()>;
  // The process-wide logger's current file.
  static std::string LoggerFile();

  LogRetention(config::ConfigStore& config, common::Clock& clock, CurrentFile current = LoggerFile);

  // The task: a pass at once, then one every 600 seconds until stopped.
  void CleanLog(std::stop_token stop);
  // One pass.
  void cleanLog();

 private:
  config::ConfigStore& config_;
  common::Clock& clock_;
  CurrentFile current_;
};

}  // namespace agent::governance
