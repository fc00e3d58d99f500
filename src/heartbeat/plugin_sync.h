// The plugin and target synchronisation: every period the monitor items are fetched from the
// heartbeat server, the process and port targets are published, script files no plugin names
// any more are removed, withdrawn plugins are stopped and new ones started. A second task copies
// the plugins' run-time and failure tables into their gauges.
#pragma once

#include <stop_token>
#include <string>

#include "common/clock.h"
#include "config/config.h"
#include "config/targets.h"
#include "heartbeat/calls.h"
#include "metrics/gauges.h"
#include "plugins/plugins.h"

namespace agent::heartbeat {

// Why the directory clean-up may not run on `dir`; empty when it may. Refused: an empty or
// relative setting, and one that resolves to "/" or to a system directory itself.
std::string CleanupRefusal(const std::string& dir);

class PluginSync {
 public:
  PluginSync(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
             plugins::PluginSet& plugins, config::MonitorTargets& targets);

  // One sync after a successful call; false when the call failed (nothing changed).
  bool SyncOnce(std::stop_token stop);
  // The sync task: a sync every `heartbeat.interval` seconds (60 when 0 or less, read once),
  // the first one a period after the start.
  void syncMinePlugins(std::stop_token stop);

 private:
  // Removes the files of the plugin directory that no item names; false when it cannot be listed.
  bool CleanDirectory(const kestrel3::MonitorItemsResponse& resp, const std::string& dir);

  HeartbeatCalls& calls_;
  config::ConfigStore& config_;
  common::Clock& clock_;
  plugins::PluginSet& plugins_;
  config::MonitorTargets& targets_;
};

// Copies the tables into the three plugin gauges (label "plugin=" + the plugin's name) at once
// and then every `heartbeat.interval` seconds (60 when 0 or less, read once).
void pluginsToPrometheus(const plugins::PluginStats& stats, metrics::Gauges& gauges,
                         config::ConfigStore& config, common::Clock& clock, std::stop_token stop);
// One pass of it.
void CopyPluginGauges(const plugins::PluginStats& stats, metrics::Gauges& gauges);

}  // namespace agent::heartbeat
