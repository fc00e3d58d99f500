// The composition root: builds every process-wide object once, in dependency order, then starts
// them in the documented start order, and waits for the termination signal.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/families.h"
#include "agent/flags.h"
#include "agent/scheduler.h"
#include "agent/signals.h"
#include "agent/timer_pool.h"
#include "collectors/procfs.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/random.h"
#include "common/thread_name.h"
#include "config/config.h"
#include "config/klog_conf.h"
#include "config/local_ip.h"
#include "config/targets.h"
#include "delivery/grpc_cache.h"
#include "delivery/receive.h"
#include "delivery/sender.h"
#include "delivery/spool.h"
#include "delivery/transfer.h"
#include "discovery/name_service.h"
#include "governance/cgroups.h"
#include "governance/log_retention.h"
#include "heartbeat/calls.h"
#include "heartbeat/plugin_sync.h"
#include "http/api.h"
#include "http/relay.h"
#include "http/stats.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "plugins/plugins.h"

namespace agent {

// Raises the soft limit on open files to the hard limit (at most 65536): every connection to the
// local API holds a descriptor, and the usual soft limit of 1024 would let a burst of idle
// connections keep everyone else out until they time out.
void RaiseOpenFileLimit();

class Agent {
 public:
  Agent(std::string program, Flags flags);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the start sequence, waits for SIGINT, SIGTERM or SIGQUIT and returns the exit status.
  int Run();

 private:
  void LoadConfiguration();
  void InitLogger();
  // Builds every object below; starts nothing.
  void Build();
  void LoadNameService();
  void ResolveLocalAddress();
  void StartPools();
  void SwitchResourceCaps();
  void StartKeywordRuleFetch();
  void StartDelivery();
  void StartHistory();
  void StartPluginSync();
  void StartHeartbeat();
  void StartLogRetention();
  void StartHttp();
  void StartCollection();
  void LimitResources();
  void AnnounceStart();
  void RecordStartInFatalLog();
  void WaitForSignal();
  absl::Status Reload();
  void Shutdown();

  // Starts a long-running task that ends when the agent stops.
  template <typename Fn>
  void StartTask(Fn&& fn) {
    tasks_.emplace_back(
        [this, fn = std::forward<Fn>(fn)](std::stop_token) { fn(stop_.get_token()); });
  }
  // The same, on a thread named `name` (at most 15 characters) for `top -H`.
  template <typename Fn>
  void StartTask(std::string name, Fn&& fn) {
    tasks_.emplace_back([this, name = std::move(name), fn = std::forward<Fn>(fn)](std::stop_token) {
      common::SetThreadName(name);
      fn(stop_.get_token());
    });
  }

  const std::string program_;
  const Flags flags_;
  TerminationSignals signals_;
  common::RealClock clock_;
  common::RealRandom random_;
  // The gauges and the registry the exposition serves; the start-time group is registered when
  // the agent is built, before the start sequence.
  metrics::Registry registry_;
  metrics::Gauges gauges_;
  config::ConfigStore config_;
  std::stop_source stop_;

  // Statistics and shared state, which need nothing.
  heartbeat::HeartbeatStats hbs_stats_;
  delivery::TransferStats transfer_stats_;
  plugins::PluginStats plugin_stats_;
  SchedulerStats scheduler_stats_;
  http::PushStats push_stats_;
  // The keyword rules the heartbeat calls fetch for the kernel-log watcher (which waits for
  // KlogConfInited), and the process and port targets the plugin sync publishes.
  config::KlogConfCache klog_conf_cache_;
  config::KlogConfCache* const KlogConfPointer = &klog_conf_cache_;
  std::atomic<bool> KlogConfInited{false};
  config::MonitorTargets monitor_targets_;
  // The agent's own process, read from the machine's /proc whatever the host root.
  common::HostPaths own_root_{"/"};

  // Built once the configuration is loaded, in this order.
  std::unique_ptr<common::HostPaths> host_paths_;
  std::unique_ptr<discovery::NameService> name_service_;
  std::unique_ptr<config::LocalIpResolver> ip_resolver_;
  // The transfer and heartbeat connection pools.
  std::unique_ptr<delivery::GrpcCache> GGrpcCache;
  std::unique_ptr<delivery::GrpcCache> HbsGrpcCache;
  // Self-governance: control-group caps and priority, log retention.
  std::unique_ptr<governance::CGroups> cgroups_;
  std::unique_ptr<governance::LogRetention> log_retention_;
  std::unique_ptr<heartbeat::HeartbeatClient> hbs_;
  // The delivery road: transfer calls, spool and refill, receive queue and batch sender, and the
  // one sender every other producer uses.
  std::unique_ptr<delivery::TransferClient> transfer_;
  std::unique_ptr<delivery::Spool> spool_;
  std::unique_ptr<delivery::ReceiveData> ReceiveDataCache;
  std::unique_ptr<delivery::Sender> sender_;
  // Collection: the collector families, their groups and the scheduler.
  std::vector<Family> families_;
  std::vector<FuncsAndInterval> Mappers;
  std::unique_ptr<Scheduler> scheduler_;
  // The collector groups, their readings and the history refreshes: one scheduling thread and
  // a few workers.
  std::unique_ptr<TimerPool> collection_pool_;
  // Plugins: the runner, the plugins in force and their synchronisation.
  std::unique_ptr<plugins::PluginRunner> plugin_runner_;
  std::unique_ptr<plugins::PluginSet> plugin_set_;
  std::unique_ptr<heartbeat::PluginSync> plugin_sync_;
  // The bare-metal relay, the runtime statistics and the local HTTP API.
  std::unique_ptr<http::Relay> relay_;
  std::unique_ptr<collectors::ProcFs> own_proc_;
  std::unique_ptr<http::Stats> stats_;
  std::unique_ptr<http::HttpApi> http_;

  bool shut_down_ = false;
  std::vector<std::jthread> tasks_;
};

}  // namespace agent
