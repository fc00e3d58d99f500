// The composition root: owns every process-wide object, runs the start sequence in its order,
// and waits for the termination signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/flags.h"
#include "agent/scheduler.h"
#include "collectors/agent_self.h"
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/disk_space.h"
#include "collectors/memory_load_files.h"
#include "collectors/network.h"
#include "collectors/ports.h"
#include "collectors/process_cpu.h"
#include "collectors/processes.h"
#include "collectors/procfs.h"
#include "collectors/sockets_top.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/random.h"
#include "common/thread_name.h"
#include "config/config.h"
#include "config/klog_conf.h"
#include "config/targets.h"
#include "delivery/grpc_cache.h"
#include "delivery/receive.h"
#include "delivery/sender.h"
#include "delivery/spool.h"
#include "delivery/transfer.h"
#include "discovery/name_service.h"
#include "governance/cgroups.h"
#include "governance/log_retention.h"
#include "governance/memory_trim.h"
#include "heartbeat/calls.h"
#include "heartbeat/plugin_sync.h"
#include "http/api.h"
#include "http/relay.h"
#include "http/stats.h"
#include "klog/kernel_log.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "plugins/plugins.h"

namespace agent {

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread (and so in every thread it starts).
// Call first thing in main, before any thread exists.
void BlockTerminationSignals();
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
  void InitFrameworkLogger();
  void InitNames();
  void ResolveLocalAddress();
  void StartPools();
  void SetCGroupSwitch();
  void UpdateKlogConf();
  void StartDelivery();
  void BuildMappers();
  void StartHistory();
  void SyncMinePlugins();
  void StartHeartbeat();
  void StartCleanLog();
  void StartHttp();
  absl::Status Reload();
  void Collect();
  void LimitResources();
  void AnnounceStart();
  void catchFatalInfo();
  bool stop();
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

  void WatchSignals();

  const std::string program_;
  const Flags flags_;
  common::RealClock clock_;
  common::RealRandom random_;
  // The gauges and the registry the exposition serves; the start-time group is registered when
  // the agent is built, before the start sequence.
  metrics::Registry registry_;
  metrics::Gauges gauges_;
  config::ConfigStore config_;
  std::unique_ptr<common::HostPaths> host_paths_;
  std::unique_ptr<discovery::NameService> name_service_;
  // Self-governance: control-group caps and priority, log retention.
  std::unique_ptr<governance::CGroups> cgroups_;
  std::unique_ptr<governance::LogRetention> log_retention_;
  // The transfer and heartbeat connection pools.
  std::unique_ptr<delivery::GrpcCache> GGrpcCache;
  std::unique_ptr<delivery::GrpcCache> HbsGrpcCache;
  // The heartbeat control plane: the calls, and the keyword rules they fetch for the kernel-log
  // watcher (which waits for KlogConfInited).
  heartbeat::HeartbeatStats hbs_stats_;
  std::unique_ptr<heartbeat::HeartbeatClient> hbs_;
  config::KlogConfCache klog_conf_cache_;
  config::KlogConfCache* const KlogConfPointer = &klog_conf_cache_;
  std::atomic<bool> KlogConfInited{false};
  // The delivery road: transfer calls, spool and refill, receive queue and batch sender.
  delivery::TransferStats transfer_stats_;
  std::unique_ptr<delivery::TransferClient> transfer_;
  std::unique_ptr<delivery::Spool> spool_;
  std::unique_ptr<delivery::ReceiveData> ReceiveDataCache;
  std::unique_ptr<delivery::Sender> sender_;
  // Collection: the collector families, the group table and the scheduler.
  std::unique_ptr<collectors::Cpu> cpu_;
  std::unique_ptr<collectors::MemoryLoadFiles> memory_load_files_;
  std::unique_ptr<collectors::SocketsTop> sockets_top_;
  std::unique_ptr<collectors::Network> network_;
  std::unique_ptr<collectors::DiskSpace> disk_space_;
  std::unique_ptr<collectors::DiskIo> disk_io_;
  std::unique_ptr<klog::KernelLogWatcher> klog_;
  // Plugins: their statistics, the runner, the plugins in force and their synchronisation, and
  // the process and port targets the sync publishes for the collectors.
  plugins::PluginStats plugin_stats_;
  std::unique_ptr<plugins::PluginRunner> plugin_runner_;
  std::unique_ptr<plugins::PluginSet> plugin_set_;
  std::unique_ptr<heartbeat::PluginSync> plugin_sync_;
  config::MonitorTargets monitor_targets_;
  // Watched processes and ports, the process counts, the per-process CPU table and the agent's
  // own health; they read the targets above.
  std::unique_ptr<collectors::ProcFs> proc_fs_;
  std::unique_ptr<collectors::ProcessCpu> process_cpu_;
  std::unique_ptr<collectors::Processes> processes_;
  std::unique_ptr<collectors::Ports> ports_;
  std::unique_ptr<collectors::AgentSelf> agent_self_;
  SchedulerStats scheduler_stats_;
  std::unique_ptr<Scheduler> scheduler_;
  std::vector<FuncsAndInterval> Mappers;
  // The local HTTP API and the push endpoints' counters.
  http::PushStats push_stats_;
  // The bare-metal relay and the runtime statistics, served by the HTTP front.
  std::unique_ptr<http::Relay> relay_;
  // The agent's own process, read from the machine's /proc whatever the host root.
  common::HostPaths own_root_{"/"};
  std::unique_ptr<collectors::ProcFs> own_proc_;
  std::unique_ptr<http::Stats> stats_;
  std::unique_ptr<http::HttpApi> http_;
  std::stop_source stop_;
  bool shut_down_ = false;

  // Signals: until the start is announced, a signal ends the process at once (the default
  // action); from then on it is kept for stop().
  std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool signals_armed_ = false;
  int signal_ = 0;
  bool watcher_done_ = false;
  std::thread signal_watcher_;

  std::vector<std::jthread> tasks_;
};

}  // namespace agent
