#include "heartbeat/tasks.h"

#include <algorithm>

#include "common/excerpt.h"
#include "log/logger.h"

namespace agent::heartbeat {

using std::chrono::seconds;

void UpdateHeartbeatAlive(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
                          std::stop_token stop) {
  const int64_t sleepTime = config.Get()->heartbeat.alive_interval;
  const seconds period(sleepTime > 0 ? sleepTime : 60);
  const int64_t period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  int64_t aliveCount = 0;
  for (;;) {
    if (aliveCount >= kAliveCountWrap) {
      log::INFO(
          "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    if (!clock.SleepFor(period, stop)) return;
    ++aliveCount;
    auto resp = calls.MineHeartbeatAlive(aliveCount, config.Get()->ip, stop);
    if (stop.stop_requested()) return;
    if (!resp.ok()) {
      log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s",
                  aliveCount, resp.status());
      continue;
    }
    log::INFOF(
        "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
        "duration:%d\n",
        resp->count(), resp->timestamp(), period_ns);
  }
}

void UpdateKlogConf(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
                    config::KlogConfCache* KlogConfPointer, std::atomic<bool>& KlogConfInited,
                    std::stop_token stop) {
  KlogConfInited = false;
  common::Ticker ticker(clock, seconds(kKlogPeriodSeconds));
  int64_t klogCount = 0;
  do {
    auto resp = calls.MineKernelLogKeywords(config.Get()->ip, stop);
    ++klogCount;
    if (stop.stop_requested()) return;
    if (!resp.ok()) {
      log::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", klogCount,
                  resp.status());
      continue;
    }
    if (int n = KlogConfPointer->UpdateKlogConfCache(*resp); n > 0) {
      log::DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, klogCount);
      KlogConfInited = true;
    } else {
      // The answer's session identifier tells the server's side which answer it was.
      log::ERRORF("[cron][UpdataKlogConf] no klog config be found in count %d: %s", klogCount,
                  "SessionId " + common::Excerpt(resp->sessionid(), 64));
    }
  } while (ticker.Wait(stop));
}

void ReportVersion(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
                   const std::string& version, std::stop_token stop) {
  // The first try a second after the start; a failed try is repeated after a pause that doubles
  // from one second up to a minute, so an agent without a reachable server neither floods its
  // log nor its network; a report puts the pause back to one second.
  seconds retry = seconds(1);
  if (!clock.SleepFor(retry, stop)) return;
  int reported = 0;
  while (!stop.stop_requested()) {
    if (!calls.ReportVersion(config.Get()->ip, version, stop).ok()) {
      if (!clock.SleepFor(retry, stop)) return;
      retry = std::min(retry * 2, seconds(kVersionRetryMaxSeconds));
      continue;
    }
    retry = seconds(1);
    if (!clock.SleepFor(seconds(kVersionPauseSeconds), stop)) return;
    if (++reported == kVersionReports) {
      log::INFO("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

}  // namespace agent::heartbeat
