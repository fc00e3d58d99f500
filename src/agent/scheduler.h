// The collection scheduler: collector functions run in fixed groups, each group on its own
// interval as a recurring job of the timer pool; every sample is stamped with the host, the
// pass's second and the interval and put on the receive queue. Also the history refreshes that
// keep the readings the collectors compute rates from, on the same pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/timer_pool.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "model/metric.h"

namespace agent {

// A collector function under its qualified name ("agent/funcs.CpuMetrics"), which the log lines
// show.
struct CollectorFunc {
  std::string name;
  std::function<model::CollectResult()> fn;
};

// One collector group.
struct FuncsAndInterval {
  std::vector<CollectorFunc> Fs;
  int64_t Interval = 0;
  // The readings the group computes rates from: taken a second before each pass and again right
  // before it, so the values describe the last second.
  std::vector<std::function<void()>> Readings;
};

// The scheduler's statistics since start.
struct SchedulerStats {
  std::atomic<int64_t> BuiltInProcesNum{0};
  std::atomic<int64_t> BuiltInCurrentLatency{0};  // milliseconds
  std::atomic<int64_t> BuiltInMaxLatency{0};      // milliseconds
  std::atomic<int64_t> LastUploadTime{0};         // Unix seconds
};

// The collector groups, in their fixed order; each runs its functions in one pass, on the
// interval of its setting.
enum class Group {
  kProcessesPorts,  // transfer.interval
  kDiskIo,          // interval.diskio
  kSocketsTop,      // transfer.interval
  kLoad,            // interval.load
  kMemory,          // interval.mem
  kCpu,             // interval.cpu
  kNetwork,         // interval.net
  kDiskSpace,       // transfer.interval
  kAgent,           // interval.agent
  kProcessPercent,  // transfer.interval, and so are the rest
  kAddressResolution,
  kRetry,
  kFilledData,
  kKernelLog,
  kOpenFiles,
};

// A collector function and the group it runs in.
struct GroupedCollector {
  Group group;
  CollectorFunc func;
};

// A reading taken before the passes of a group.
struct GroupedReading {
  Group group;
  std::function<void()> read;
};

// The groups in their fixed order, each with its functions in the order given, its readings and
// its interval taken from `cfg` now (0 or less: 60); a group without functions is left out.
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg,
                                           const std::vector<GroupedCollector>& collectors,
                                           const std::vector<GroupedReading>& readings = {});

// With no separators the whole qualified name; otherwise the last non-empty field after
// splitting at any of them.
std::string GetFunctionName(std::string_view qualified, std::string_view separators = {});

class Scheduler {
 public:
  // `put` queues one pass's samples, waiting while the queue is full; false once delivery stops.
  using PutFn = std::function<bool(model::MetricList&)>;

  Scheduler(config::ConfigStore& config, common::Clock& clock, common::Random& random,
            SchedulerStats& stats, PutFn put);

  // Sleeps a second, then adds every group to `pool` unless transfer is disabled. Groups of one
  // interval share one random start offset, drawn once for that interval, so that their passes
  // fall in the same second.
  void Collect(const std::vector<FuncsAndInterval>& mappers, TimerPool& pool, std::stop_token stop);
  // Adds one group: its first tick at `first_tick`, then one every interval. Readings run a second
  // before each tick and at it (at a one-second interval only at it), in the reading lane; the pass
  // follows the second reading in the pass lane. A tick that falls due while the group's pass still
  // runs starts its pass as soon as that one ends; the ticks missed beyond it are dropped.
  void collect(int64_t interval, const std::vector<CollectorFunc>& fs, TimerPool& pool,
               common::MonoTime first_tick,
               const std::vector<std::function<void()>>& readings = {});
  // One pass of a group: call, stamp, queue. Returns false once the queue refuses samples.
  bool Pass(int64_t interval, const std::vector<CollectorFunc>& fs);
  void updateBuildInLatency(common::MonoTime start);

  // A history refresh on `pool`: runs now, and again `pause()` after each run has ended.
  void AddHistory(TimerPool& pool, std::function<void(std::stop_token)> refresh,
                  std::function<common::Duration()> pause);
  // The history loop: each of `each_second` in order, once a second, on `pool`.
  void InitDataHistory(TimerPool& pool, std::vector<std::function<void()>> each_second);

 private:
  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  SchedulerStats& stats_;
  PutFn put_;
};

}  // namespace agent
