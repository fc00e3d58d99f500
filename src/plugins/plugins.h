// Plugins: the per-plugin scheduler, one run of a plugin (check, download, execute, decode,
// send), the start of schedulers for new plugins, and the run-time and failure tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

  void updateLatency(const std::string& name, int64_t millis);
  void updateFailedNum(const std::string& name);

  // Numeric values decoded from plugin output since start.
  std::atomic<int64_t> PluginProcesNum{0};

 private:
  mutable std::shared_mutex PluginLatencyMapLocker;
  std::map<std::string, int64_t> PluginLatencyMap;
  mutable std::shared_mutex PluginMaxLatencyLocker;
  std::map<std::string, int64_t> PluginMaxLatencyMap;
  mutable std::shared_mutex PluginFailedLatencyLocker;
  std::map<std::string, int64_t> PluginFailedLatencyMap;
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

  // One complete run on the caller's thread; outcomes are logged and counted.
  void PluginRun(const MonitorItem& plugin);
  void sendTimeoutPoint(const MonitorItem& plugin);

  common::Clock& clock() { return clock_; }
  common::Random& random() { return random_; }
  std::stop_token stop() const { return stop_; }

 private:
  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  PluginStats& stats_;
  delivery::Sender& sender_;
  std::stop_token stop_;
};

// One running plugin: its own task that runs the plugin every `Frequency` seconds after a random
// start offset, one run at a time. Closing `Quit` (Stop) ends the task after a run under way;
// it does not wait for it. The destructor stops and joins.
class PluginScheduler {
 public:
  PluginScheduler(MonitorItem plugin, PluginRunner& runner);
  ~PluginScheduler();
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  void Schedule();
  void Stop() { Quit.request_stop(); }
  // True once the task has ended.
  bool Done() const { return done_.load(); }
  const MonitorItem& Plugin() const { return Plugin_; }

 private:
  void Run();

  MonitorItem Plugin_;
  std::stop_source Quit;
  PluginRunner& runner_;
  std::atomic<bool> done_{false};
  std::jthread task_;
};

// The plugins in force, keyed by `ScriptMD5`. Read and changed by the sync task only.
class PluginSet {
 public:
  explicit PluginSet(PluginRunner& runner) : runner_(runner) {}
  ~PluginSet();

  // Starts a scheduler for every key not held yet, with `Frequency` and `ScriptTimeout` clamped
  // (ClampFrequency, ClampScriptTimeout); a clamped value is logged once, here.
  void AddNewPlugins(const std::map<std::string, MonitorItem>& newPlugins);
  // Closes the scheduler's `Quit` and forgets the plugin. The scheduler's task finishes its run
  // under way and is joined later (by a later call or the destructor), never here.
  void Withdraw(const std::string& key);

  const std::map<std::string, MonitorItem>& Plugins() const { return Plugins_; }
  const std::map<std::string, std::unique_ptr<PluginScheduler>>& PluginsWithScheduler() const {
    return PluginsWithScheduler_;
  }

 private:
  void JoinEnded();

  PluginRunner& runner_;
  std::map<std::string, MonitorItem> Plugins_;
  std::map<std::string, std::unique_ptr<PluginScheduler>> PluginsWithScheduler_;
  std::vector<std::unique_ptr<PluginScheduler>> withdrawn_;
};

}  // namespace agent::plugins
