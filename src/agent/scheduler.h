// The collection scheduler: collector functions run in fixed groups, each group on its own
// interval in its own task; every sample is stamped with the host, the pass's second and the
// interval and put on the receive queue. Also the history loop that keeps the readings the
// collectors compute rates from.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// The name of a group's thread, from its first collector (at most 15 characters when shown).
std::string GroupThreadName(const std::vector<CollectorFunc>& fs);

// The collector groups, in their fixed order; each runs its functions in one task, on the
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
  // Starts a task that runs until the agent stops.
  using StartTaskFn = std::function<void(std::function<void(std::stop_token)>)>;

  Scheduler(config::ConfigStore& config, common::Clock& clock, common::Random& random,
            SchedulerStats& stats, PutFn put);

  // Sleeps a second, then starts one task per group unless transfer is disabled.
  void Collect(const std::vector<FuncsAndInterval>& mappers, const StartTaskFn& start,
               std::stop_token stop);
  // The body of one group task.
  void collect(int64_t interval, const std::vector<CollectorFunc>& fs, std::stop_token stop,
               const std::vector<std::function<void()>>& readings = {});
  // One pass of a group: call, stamp, queue. Returns false once the queue refuses samples.
  bool Pass(int64_t interval, const std::vector<CollectorFunc>& fs);
  void updateBuildInLatency(common::MonoTime start);

  // The history loop: runs each of `each_second` in order, then sleeps a second, until stopped.
  void InitDataHistory(const std::vector<std::function<void()>>& each_second, std::stop_token stop);

 private:
  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  SchedulerStats& stats_;
  PutFn put_;
};

}  // namespace agent
