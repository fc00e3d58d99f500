// Plugins: one run of a plugin (check, download, execute, decode, send), the pool that runs every
// plugin on its period (one scheduling thread, a fixed set of run slots), the start of new
// plugins, and the run-time, failure and skipped-run tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "delivery/sender.h"
#include "model/records.h"
#include "proto/kestrel3.pb.h"

namespace agent::plugins {

using MonitorItem = kestrel3::MonitorItem;
using MetricValues = google::protobuf::RepeatedPtrField<model::MetricValue>;
using StringMetricValues = google::protobuf::RepeatedPtrField<model::StringMetricValue>;

// A plugin's standard output and standard error may each hold `plugin.max_output_mb` (1 MiB
// unless set: its decoding then stays within a few MB); a run that writes more is killed and
// fails. These defaults are those of the items the heartbeat server
// sends.
inline constexpr int64_t kDefaultFrequency = 60;
inline constexpr int64_t kDefaultScriptTimeout = 30;
// What a heartbeat answer's `Frequency` and `ScriptTimeout` are held to, in seconds: a period
// beyond a day or a limit beyond an hour is no plugin's, and far larger values overflow the
// clock's nanoseconds (a period that fires every second, a limit that has always passed).
inline constexpr int64_t kMaxFrequency = 86400;
inline constexpr int64_t kMaxScriptTimeout = 3600;

// 0 or less: the default; otherwise held to [1, maximum].
int64_t ClampFrequency(int64_t seconds);
int64_t ClampScriptTimeout(int64_t seconds);

// Run times and failures per plugin name (the whole `ScriptName`). Entries are never removed;
// the maximum and the failure count never fall. Lock order: latency before maximum; the failure
// lock is never held with another.
class PluginStats {
 public:
  std::map<std::string, int64_t> GetCurrentLatencyMap() const;
  std::map<std::string, int64_t> GetMaxLantencyMap() const;
  std::map<std::string, int64_t> GetFailedNumMap() const;

  // Runs skipped because every run slot was busy when they fell due.
  std::map<std::string, int64_t> GetSkippedNumMap() const;

  void updateLatency(const std::string& name, int64_t millis);
  void updateFailedNum(const std::string& name);
  void updateSkippedNum(const std::string& name);

  // Numeric values decoded from plugin output since start.
  std::atomic<int64_t> PluginProcesNum{0};

 private:
  mutable std::shared_mutex PluginLatencyMapLocker;
  std::map<std::string, int64_t> PluginLatencyMap;
  mutable std::shared_mutex PluginMaxLatencyLocker;
  std::map<std::string, int64_t> PluginMaxLatencyMap;
  mutable std::shared_mutex PluginFailedLatencyLocker;
  std::map<std::string, int64_t> PluginFailedLatencyMap;
  mutable std::shared_mutex skipped_mu_;
  std::map<std::string, int64_t> skipped_;
};

// The "sys.host.plugin.timeout" value: 1 when the run completed, 0 when it was killed.
model::MetricValue generatePluginTimeoutPoint(int64_t pluginTimeoutCheck, const MonitorItem& plugin,
                                              const std::string& endpoint, int64_t timestamp);

// Decodes a plugin's standard output. A JSON null entry is skipped. OK with the values, or the
// decoding error; an output that lists more than `max_values` entries is refused before it is
// parsed (`plugin.max_values`).
absl::Status DecodeNumericOutput(std::string_view out, MetricValues* values,
                                 size_t max_values = config::kDefaultPluginMaxValues);
absl::Status DecodeTextOutput(std::string_view out, StringMetricValues* values,
                              size_t max_values = config::kDefaultPluginMaxValues);

class PluginRunner {
 public:
  // A run's values go to `sender`, whose results the run does not look at. `stop` (the agent's)
  // kills a plugin under way.
  PluginRunner(config::ConfigStore& config, common::Clock& clock, common::Random& random,
               PluginStats& stats, delivery::Sender& sender, std::stop_token stop);
  ~PluginRunner();
  PluginRunner(const PluginRunner&) = delete;
  PluginRunner& operator=(const PluginRunner&) = delete;

  // One complete run on the caller's thread; outcomes are logged and counted.
  void PluginRun(const MonitorItem& plugin);
  void sendTimeoutPoint(const MonitorItem& plugin);

  common::Clock& clock() { return clock_; }
  common::Random& random() { return random_; }
  PluginStats& stats() { return stats_; }
  std::stop_token stop() const { return stop_; }

 private:
  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  PluginStats& stats_;
  delivery::Sender& sender_;
  std::stop_token stop_;
  // Readable for good once the agent stops: every run's wait watches it, so a stop ends the runs
  // under way without a thread per run.
  int stop_fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// One assigned plugin in the pool: its item (with `Frequency` and `ScriptTimeout` clamped) and
// where it stands. The state is the pool's, guarded by the pool's lock.
class PluginScheduler {
 public:
  explicit PluginScheduler(MonitorItem plugin) : Plugin_(std::move(plugin)) {}
  const MonitorItem& Plugin() const { return Plugin_; }

 private:
  friend class PluginPool;
  const MonitorItem Plugin_;
  common::MonoTime due_{};
  uint64_t order_ = 0;      // ties between equal due times: the longer waiting goes first
  bool running_ = false;    // a run of it is handed to a slot or under way
  bool pending_ = false;    // one tick fell due during that run: run again when it ends
  bool withdrawn_ = false;  // Quit closed: no run starts any more
};

// Starts a thread running `body` with the thread's stop token; throws std::system_error when the
// system has no thread to give (a task limit), as std::jthread does.
using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)>)>;
ThreadStarter RealThreads();

// Runs every plugin on its period with a bounded number of runs at once. One scheduling thread
// keeps all plugins in one queue ordered by the next run and sleeps on the clock seam until the
// first is due; `max_concurrent` worker threads (the run slots) each run one plugin at a time and
// wait for its child on their own thread, so the agent's threads are max_concurrent + 1 whatever
// the number of plugins. A run due while every slot is busy is skipped: counted in
// `GetSkippedNumMap` and logged with one warning line, never queued. A run due while the same
// plugin's previous run is under way is held (one at most) and starts when that run ends, so runs
// of one plugin never overlap. A thread that cannot be created is logged once and tried again
// later (a worker a minute later, the scheduler at the next Add); the runs it would have made
// are skipped meanwhile.
class PluginPool {
 public:
  using Run = std::function<void(const MonitorItem&)>;
  PluginPool(common::Clock& clock, common::Random& random, PluginStats& stats, Run run,
             int64_t max_concurrent, std::stop_token stop, ThreadStarter threads = RealThreads());
  // Stops scheduling, lets the runs under way end (the agent's stop kills them) and joins.
  ~PluginPool();
  PluginPool(const PluginPool&) = delete;
  PluginPool& operator=(const PluginPool&) = delete;

  // Queues the plugin: its first run comes a random offset (0 to `Frequency` - 1 seconds) plus
  // one period from now, then every period.
  void Add(const std::shared_ptr<PluginScheduler>& plugin);
  // Closes the plugin's `Quit`: no run of it starts any more; a run under way ends as it will.
  void Withdraw(const std::shared_ptr<PluginScheduler>& plugin);

  // Worker threads running; runs handed to them and not finished.
  int Workers() const;
  int Busy() const;

 private:
  struct Due {
    common::MonoTime at;
    uint64_t order;
    std::shared_ptr<PluginScheduler> plugin;
    bool operator<(const Due& o) const { return at != o.at ? at < o.at : order < o.order; }
  };

  void StartScheduler();                                  // mu_ held
  void StartWorkers(common::MonoTime now);                // mu_ held
  void Queue(const std::shared_ptr<PluginScheduler>& p);  // mu_ held
  // Hands the due plugins to free slots; returns the names of those skipped.
  std::vector<std::string> DispatchDue(common::MonoTime now);  // mu_ held
  void SchedulerLoop();
  void WorkerLoop();
  void Wake();  // mu_ held

  common::Clock& clock_;
  common::Random& random_;
  PluginStats& stats_;
  const Run run_;
  const int max_concurrent_;
  ThreadStarter threads_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::set<Due> queue_;
  std::deque<std::shared_ptr<PluginScheduler>> jobs_;  // never more than the idle workers
  uint64_t next_order_ = 0;
  int workers_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
  bool scheduler_started_ = false;
  common::MonoTime retry_workers_at_{};
  std::stop_source wake_;  // ends the scheduler's sleep: a plugin added, the stop
  std::vector<std::jthread> threads_held_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// The plugins in force, keyed by `ScriptMD5`. Read and changed by the sync task only.
class PluginSet {
 public:
  // The runs go to `runner`, at most `max_concurrent` at once (the setting
  // `plugin.max_concurrent`, read at start).
  explicit PluginSet(PluginRunner& runner,
                     int64_t max_concurrent = config::kDefaultPluginMaxConcurrent,
                     ThreadStarter threads = RealThreads());
  ~PluginSet();

  // Starts every key not held yet, with `Frequency` and `ScriptTimeout` clamped
  // (ClampFrequency, ClampScriptTimeout); a clamped value is logged once, here.
  void AddNewPlugins(const std::map<std::string, MonitorItem>& newPlugins);
  // Closes the plugin's `Quit` and forgets it; a run under way finishes, without being waited
  // for here.
  void Withdraw(const std::string& key);

  const std::map<std::string, MonitorItem>& Plugins() const { return Plugins_; }
  const std::map<std::string, std::shared_ptr<PluginScheduler>>& PluginsWithScheduler() const {
    return PluginsWithScheduler_;
  }
  const PluginPool& pool() const { return pool_; }

 private:
  std::map<std::string, MonitorItem> Plugins_;
  std::map<std::string, std::shared_ptr<PluginScheduler>> PluginsWithScheduler_;
  PluginPool pool_;
};

}  // namespace agent::plugins
