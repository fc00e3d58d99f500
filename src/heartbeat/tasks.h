// The three heartbeat tasks: the liveness beat, the keyword-rule fetch and the version report.
// Each runs until `stop` is requested (the version task ends by itself after three reports) and
// waits only on the clock, so tests drive them on a fake one.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "config/config.h"
#include "config/klog_conf.h"
#include "heartbeat/calls.h"

namespace agent::heartbeat {

// The beat count goes back to 0 after this many beats: 360 days of one-minute beats. Kept at
// this documented value, which servers may rely on, rather than a calendar year's 525600.
inline constexpr int64_t kAliveCountWrap = 518400;
inline constexpr int64_t kKlogPeriodSeconds = 300;
inline constexpr int kVersionReports = 3;
inline constexpr int64_t kVersionPauseSeconds = 600;
inline constexpr int64_t kVersionRetryMaxSeconds = 60;

// Beats every `heartbeat.alive_interval` seconds (60 when 0 or less, read once), the first one
// a period after the start, with the counts 1, 2, ... kAliveCountWrap, 1, ... A failed beat is
// not repeated: its count is used up.
void UpdateHeartbeatAlive(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
                          std::stop_token stop);

// Fetches the keyword rules at once and then every 300 seconds into `*KlogConfPointer`.
// `KlogConfInited` is set false at the start and true once a fetch stored rules; an answer
// without rules keeps the rules in force.
void UpdateKlogConf(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
                    config::KlogConfCache* KlogConfPointer, std::atomic<bool>& KlogConfInited,
                    std::stop_token stop);

// Reports `version` three times 600 seconds apart and ends 600 seconds after the third report.
// The first try is a second after the start; failed tries are repeated after 1, 2, 4 ... seconds,
// at most kVersionRetryMaxSeconds apart.
void ReportVersion(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
                   const std::string& version, std::stop_token stop);

}  // namespace agent::heartbeat
