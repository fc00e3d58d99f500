#include "agent/agent.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/errors.h"
#include "common/file.h"
#include "common/format.h"
#include "config/local_ip.h"
#include "exec/command.h"
#include "heartbeat/tasks.h"
#include "log/logger.h"
#include "log/stderr_log.h"

namespace agent {
namespace {

namespace stdlog = log::stderr_log;

// Standard output carries a few start-up lines that operators watch: write each at once.
void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)common::WriteFully(1, line);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

std::string_view SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

// The long text form of a time: "2006-01-02 15:04:05.123456789 +0000 UTC".
std::string LongTime(common::WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld %s", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60, tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out + zone;
}

}  // namespace

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(lim.rlim_max, 65536);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Agent::Agent(std::string program, Flags flags)
    : program_(std::move(program)), flags_(std::move(flags)) {
  if (absl::Status s = gauges_.RegisterAtStart(registry_); !s.ok()) {
    stdlog::Println("[main] register gauges failed:", s.message());
  }
  signal_watcher_ = std::thread([this] {
    common::SetThreadName("signals");
    WatchSignals();
  });
}

Agent::~Agent() { Shutdown(); }

void Agent::WatchSignals() {
  sigset_t set = TerminationSignals();
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig <= 0) continue;
    std::unique_lock lock(signal_mu_);
    if (watcher_done_) return;
    if (!signals_armed_) {
      // Not yet waiting for a signal: take the default action, as if nothing caught it.
      lock.unlock();
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      continue;
    }
    if (signal_ == 0) signal_ = sig;  // a one-slot queue: later signals are dropped
    signal_cv_.notify_all();
  }
}

int Agent::Run() {
  // Steps 1 to 5 (flags, -v) were done by main.
  LoadConfiguration();    // 6
  InitFrameworkLogger();  // 7, 8, 9
  InitNames();            // 10
  ResolveLocalAddress();  // 11
  StartPools();           // 12, 13, 14
  SetCGroupSwitch();      // 15
  UpdateKlogConf();       // 16
  StartDelivery();        // 17, 18, 19, 22, 23
  BuildMappers();         // 20
  StartHistory();         // 21
  SyncMinePlugins();      // 24
  StartHeartbeat();       // 25
  StartCleanLog();        // 25
  StartHttp();            // 25
  Collect();              // 26
  LimitResources();       // 27
  AnnounceStart();        // 28
  catchFatalInfo();       // 29
  if (stop()) {           // 30
    stdlog::Println("[main] stopping agent ok");
  }
  Shutdown();
  return 0;
}

void Agent::LoadConfiguration() {
  config::LoadConfig(config_, flags_.config, true);
  const std::string& root = config_.Get()->hostroot;
  host_paths_ = std::make_unique<common::HostPaths>(root.empty() ? "/" : root);
}

void Agent::InitFrameworkLogger() {
  auto init = [this] {
    const config::LogConfig& lc = config_.Get()->log;
    // The process-wide logger outlives the agent, so it keeps its own real clock.
    log::InitLogger(lc.logdir, lc.logprefix, lc.logsuffix, lc.logsize, lc.loglevel);
  };
  init();
  // The configuration is not read again: a prefix other than "agent" keeps the agent here.
  while (log::Glogger()->Prefix() != "agent") {
    if (!clock_.SleepFor(std::chrono::seconds(3), stop_.get_token())) return;
    log::INFO("[main] logger init from config failed, retry ...");
    PrintLine("[main] logger init from config failed, retry ...");
    init();
  }
  log::INFO("[main] logger init succeed");
}

void Agent::InitNames() {
  name_service_ = std::make_unique<discovery::NameService>(config_, clock_, random_);
  name_service_->InitNameService();
}

void Agent::ResolveLocalAddress() {
  if (config::IpConfigured(config_.Get()->ip)) return;
  stdlog::Println("[INFO][main][main] ip is not configured,resolve it");
  auto resolver = std::make_shared<config::LocalIpResolver>(config_, *host_paths_, clock_);
  resolver->InitLocalIp(true, stop_.get_token());
  StartTask("ip-resolve", [this, resolver](std::stop_token st) {
    if (clock_.SleepFor(std::chrono::seconds(600), st)) resolver->InitLocalIp(false, st);
  });
}

void Agent::StartPools() {
  auto addrs = [this](const std::string& short_name) {
    return delivery::GetAllServiceAddr(*name_service_, short_name);
  };
  GGrpcCache = std::make_unique<delivery::GrpcCache>(clock_, addrs);
  HbsGrpcCache = std::make_unique<delivery::GrpcCache>(clock_, addrs);
  StartTask("pool-transfer", [this](std::stop_token st) {
    GGrpcCache->ClearExpireConns(discovery::kTransferNs, st);
  });
  StartTask("pool-heartbeat", [this](std::stop_token st) {
    HbsGrpcCache->ClearExpireConns(discovery::kHeartbeatNs, st);
  });
}

void Agent::SetCGroupSwitch() {
  cgroups_ = std::make_unique<governance::CGroups>(config_, *host_paths_, clock_);
  cgroups_->SetCGroupSwitch();
}

void Agent::UpdateKlogConf() {
  hbs_ = std::make_unique<heartbeat::HeartbeatClient>(config_, *HbsGrpcCache, clock_, random_,
                                                      hbs_stats_);
  hbs_->on_connection_created = [this](int64_t n) {
    gauges_.HbsConnCreateNums.WithLabelValues({"HbsCreate"}).Set(static_cast<double>(n));
  };
  StartTask("hb-klog-rules", [this](std::stop_token st) {
    heartbeat::UpdateKlogConf(*hbs_, config_, clock_, KlogConfPointer, KlogConfInited, st);
  });
}

void Agent::StartDelivery() {
  auto lookup = [this](const std::string& short_name) -> std::optional<std::string> {
    auto inst = name_service_->GetInstance(short_name);
    if (!inst) return std::nullopt;
    return inst->Addr();
  };
  transfer_ = std::make_unique<delivery::TransferClient>(config_, *GGrpcCache, lookup, random_,
                                                         transfer_stats_);
  transfer_->on_connection_created = [this](int64_t n) {
    gauges_.TransferConnCreateNums.WithLabelValues({"TransferCreate"}).Set(static_cast<double>(n));
  };
  spool_ = std::make_unique<delivery::Spool>(
      config_, clock_, random_, transfer_stats_,
      [this](delivery::MetricValues* v, bool gray, int retry, std::stop_token st) {
        return gray ? transfer_->UpdateGary(v, st) : transfer_->Update(v, retry, st);
      });
  auto cfg = config_.Get();
  // Taken once at start: queue length, timer period, spool directories and the gray switch.
  ReceiveDataCache = std::make_unique<delivery::ReceiveData>(
      config_, clock_, random_, transfer_stats_, *spool_,
      delivery::BatchSenders{[this](delivery::MetricValues* v, int retry, std::stop_token st) {
                               return transfer_->Update(v, retry, st);
                             },
                             [this](delivery::MetricValues* v, std::stop_token st) {
                               return transfer_->UpdateGary(v, st);
                             }},
      cfg->package.queuelen);
  // Plugins, pushes and the relay send through this; a stop cancels their calls under way, and
  // pushed values it cut short are spooled like the batch.
  sender_ = std::make_unique<delivery::TransferSender>(config_, *transfer_, stop_.get_token(),
                                                       ReceiveDataCache.get());
  StartTask("batch-sender", [this](std::stop_token st) { ReceiveDataCache->StoreMetricValue(st); });
  const int64_t period = cfg->package.frequency;
  StartTask("batch-timer",
            [this, period](std::stop_token st) { ReceiveDataCache->PackageDataTimer(period, st); });
  const std::string datadir = delivery::SpoolDir(cfg->resend);
  StartTask("spool-refill",
            [this, datadir](std::stop_token st) { spool_->FillPointTimmer(datadir, st); });
  if (!cfg->transfer.gray.empty()) {
    const std::string gray_dir = delivery::GraySpoolDir(cfg->resend);
    StartTask("spool-refill-gr",
              [this, gray_dir](std::stop_token st) { spool_->FillPointTimmer(gray_dir, st); });
  }
}

void Agent::BuildMappers() {
  cpu_ = std::make_unique<collectors::Cpu>(*host_paths_, gauges_);
  memory_load_files_ =
      std::make_unique<collectors::MemoryLoadFiles>(*host_paths_, gauges_, registry_);
  sockets_top_ = std::make_unique<collectors::SocketsTop>(*host_paths_, config_, clock_, gauges_,
                                                          random_, ::getpid());
  network_ = std::make_unique<collectors::Network>(*host_paths_, config_, clock_, gauges_);
  disk_space_ = std::make_unique<collectors::DiskSpace>(*host_paths_, gauges_, config_, clock_);
  disk_io_ = std::make_unique<collectors::DiskIo>(*host_paths_, gauges_, config_, clock_,
                                                  [this] { return cgroups_->ReleaseVersion(); });
  proc_fs_ = std::make_unique<collectors::ProcFs>(*host_paths_);
  const int32_t self = static_cast<int32_t>(::getpid());
  // The host root's command lines unless `collector.use_commands` asks for pgrep and ps.
  auto find_updater = [this, self] {
    if (config_.Get()->collector.use_commands) return collectors::getPid(random_);
    return collectors::FindPidByCmdline(*proc_fs_, collectors::kUpdaterPattern, self);
  };
  process_cpu_ = std::make_unique<collectors::ProcessCpu>(
      *proc_fs_, clock_, self, find_updater,
      [this](const std::vector<config::MonitorProcess>& targets)
          -> absl::StatusOr<std::vector<int32_t>> {
        if (!config_.Get()->collector.use_commands) {
          return collectors::SelectProcPids(*proc_fs_, targets);
        }
        absl::StatusOr<std::string> out = exec::getCmdOutBytes("ps aux", random_);
        if (!out.ok()) return out.status();
        return collectors::SelectPsPids(*out, targets);
      });
  processes_ = std::make_unique<collectors::Processes>(*proc_fs_, clock_, gauges_, monitor_targets_,
                                                       *process_cpu_);
  ports_ = std::make_unique<collectors::Ports>(
      gauges_, monitor_targets_,
      collectors::SwitchedPortProbe(config_, collectors::TablePortProbe(*host_paths_),
                                    collectors::CommandPortProbe(collectors::RunShell, random_)));
  agent_self_ = std::make_unique<collectors::AgentSelf>(
      config_, gauges_, *process_cpu_, self, find_updater,
      collectors::RetryCounters{transfer_stats_.TransferRetryNum,
                                transfer_stats_.TransferGrayRetryNum},
      delivery::SpoolDir(config_.Get()->resend));
  CollectorFuncs funcs;
  funcs.PortMetrics = {"agent/funcs.PortMetrics", [this] { return ports_->PortMetrics(); }};
  funcs.ProcessMetricsSafe = {"agent/funcs.ProcessMetricsSafe",
                              [this] { return processes_->ProcessMetricsSafe(); }};
  funcs.ProcessStatus = {"agent/funcs.ProcessStatus",
                         [this] { return processes_->ProcessStatus(); }};
  funcs.ProcessPercent = {"agent/funcs.ProcessPercent",
                          [this] { return processes_->ProcessPercent(); }};
  funcs.AgentMetrics = {"agent/funcs.AgentMetrics", [this] { return agent_self_->AgentMetrics(); }};
  funcs.AgentAddrResolution = {"agent/funcs.AgentAddrResolution",
                               [this] { return agent_self_->AgentAddrResolution(); }};
  funcs.AgentRetry = {"agent/funcs.AgentRetry", [this] { return agent_self_->AgentRetry(); }};
  funcs.FilledDataMetrics = {"agent/funcs.FilledDataMetrics",
                             [this] { return agent_self_->FilledDataMetrics(); }};
  funcs.IOStatsMetrics = {"agent/funcs.IOStatsMetrics",
                          [this] { return disk_io_->IOStatsMetrics(); }};
  funcs.DfMetrics = {"agent/funcs.DfMetrics", [this] { return disk_space_->DfMetrics(); }};
  funcs.NetMetrics = {"agent/funcs.NetMetrics", [this] { return network_->NetMetrics(); }};
  funcs.Top = {"agent/funcs.Top", [this] { return sockets_top_->Top(); }};
  funcs.SocketStatSummaryMetrics = {"agent/funcs.SocketStatSummaryMetrics",
                                    [this] { return sockets_top_->SocketStatSummaryMetrics(); }};
  funcs.LoadAvgMetrics = {"agent/funcs.LoadAvgMetrics",
                          [this] { return memory_load_files_->LoadAvgMetrics(); }};
  funcs.MemMetrics = {"agent/funcs.MemMetrics",
                      [this] { return memory_load_files_->MemMetrics(); }};
  funcs.CpuMetrics = {"agent/funcs.CpuMetrics", [this] { return cpu_->CpuMetrics(); }};
  const std::string& klog_path = config_.Get()->klog.path;
  klog_ = std::make_unique<klog::KernelLogWatcher>(
      *KlogConfPointer, KlogConfInited, clock_, gauges_.ProKernelLogWarn,
      klog_path.empty() ? host_paths_->VarLog("messages") : host_paths_->Host(klog_path));
  funcs.KernelLog = {"agent/funcs.KernelLog", [this] { return klog_->KernelLog(); }};
  funcs.OpenFileNum = {"agent/funcs.OpenFileNum",
                       [this] { return memory_load_files_->OpenFileNum(); }};
  Mappers = agent::BuildMappers(*config_.Get(), funcs);
  scheduler_ = std::make_unique<Scheduler>(
      config_, clock_, random_, scheduler_stats_,
      [this](model::MetricList& items) { return ReceiveDataCache->PutAll(items); });
}

void Agent::StartHistory() {
  // The interface counters on their own interval (60 written back when unset).
  StartTask("hist-net", [this](std::stop_token st) {
    do {
      (void)network_->UpdateIfStats();
      if (config_.Get()->interval.net <= 0) {
        config_.Update([](config::GlobalConfig& c) {
          if (c.interval.net <= 0) c.interval.net = 60;
        });
      }
    } while (clock_.SleepFor(std::chrono::seconds(config_.Get()->interval.net), st));
  });
  // The CPU of the agent and its updater (10 seconds written back when unset), then that of the
  // watched processes every half transfer interval (60 written back when unset).
  StartTask("hist-self-cpu", [this](std::stop_token st) {
    do {
      process_cpu_->UpdateProcessStat(st);
      if (config_.Get()->interval.agent <= 0) {
        config_.Update([](config::GlobalConfig& c) {
          if (c.interval.agent <= 0) c.interval.agent = 10;
        });
      }
    } while (clock_.SleepFor(std::chrono::seconds(config_.Get()->interval.agent), st));
  });
  StartTask("hist-watch-cpu", [this](std::stop_token st) {
    do {
      process_cpu_->UpdateCommonProcessStat(*monitor_targets_.MonitorProcesses.Get(), st);
      if (config_.Get()->transfer.interval <= 0) {
        config_.Update([](config::GlobalConfig& c) {
          if (c.transfer.interval <= 0) c.transfer.interval = 60;
        });
      }
      // Half the interval in milliseconds: whole seconds would make half of 1 s no wait at all,
      // and the loop would spin while no process is watched.
    } while (
        clock_.SleepFor(std::chrono::milliseconds(config_.Get()->transfer.interval * 500), st));
  });
  const std::string logdir = config_.Get()->log.logdir;
  StartTask("klog-watch",
            [this, logdir](std::stop_token st) { klog_->CollectKernelLog(logdir, st); });
  StartTask("hist-cpu-disk", [this](std::stop_token st) {
    scheduler_->InitDataHistory(
        {[this] { (void)cpu_->UpdateCpuStat(); }, [this] { (void)disk_io_->UpdateDiskStats(); }},
        st);
  });
}

// The plugin sync and the plugin gauges. Plugin values go straight to the transfer calls.
void Agent::SyncMinePlugins() {
  const std::stop_token stop = stop_.get_token();
  plugin_runner_ = std::make_unique<plugins::PluginRunner>(config_, clock_, random_, plugin_stats_,
                                                           *sender_, stop);
  plugin_set_ = std::make_unique<plugins::PluginSet>(*plugin_runner_);
  plugin_sync_ = std::make_unique<heartbeat::PluginSync>(*hbs_, config_, clock_, *plugin_set_,
                                                         monitor_targets_);
  StartTask("plugin-sync", [this](std::stop_token st) { plugin_sync_->syncMinePlugins(st); });
  StartTask("plugin-gauges", [this](std::stop_token st) {
    heartbeat::pluginsToPrometheus(plugin_stats_, gauges_, config_, clock_, st);
  });
}

// The version report, then the liveness beat.
void Agent::StartHeartbeat() {
  StartTask("hb-version", [this](std::stop_token st) {
    heartbeat::ReportVersion(*hbs_, config_, clock_, kVersion, st);
  });
  StartTask("hb-alive", [this](std::stop_token st) {
    heartbeat::UpdateHeartbeatAlive(*hbs_, config_, clock_, st);
  });
}

void Agent::Collect() {
  scheduler_->Collect(
      Mappers, [this](std::function<void(std::stop_token)> fn) { StartTask(std::move(fn)); },
      stop_.get_token());
}

void Agent::StartCleanLog() {
  log_retention_ = std::make_unique<governance::LogRetention>(config_, clock_);
  StartTask("log-retention", [this](std::stop_token st) { log_retention_->CleanLog(st); });
}

void Agent::StartHttp() {
  relay_ = std::make_unique<http::Relay>(http::RelayDeps{config_, *sender_, *hbs_, push_stats_});
  own_proc_ = std::make_unique<collectors::ProcFs>(own_root_);
  stats_ = std::make_unique<http::Stats>(http::StatsSources{
      transfer_stats_,
      hbs_stats_,
      plugin_stats_,
      push_stats_,
      {&scheduler_stats_.BuiltInProcesNum, &scheduler_stats_.BuiltInCurrentLatency,
       &scheduler_stats_.BuiltInMaxLatency, &scheduler_stats_.LastUploadTime},
      *GGrpcCache,
      *HbsGrpcCache,
      [this] { return spool_->UnmarshalFailedNum(); },
      http::OwnProcessFacts(*own_proc_, static_cast<int32_t>(::getpid()), clock_)});
  http_ = std::make_unique<http::HttpApi>(
      http::ApiDeps{config_, registry_,
                    [this] {
                      std::optional<collectors::ProcStat> slots[2];
                      cpu_->GetProcStats(slots);
                      return collectors::ProcStatsJson(slots);
                    },
                    [this] { return collectors::DiskStatsJson(disk_io_->GetDiskStats()); },
                    [this] { return Reload(); }, *sender_, push_stats_,
                    [this] { return stats_->Answer(); }, relay_.get()});
  http_->StartHttp([this](std::function<void(std::stop_token)> fn) { StartTask(std::move(fn)); });
}

// A reload that fails keeps the running configuration and logger: a typo must not take down a
// running agent (the start-up load stays fatal), nor leave it half reloaded. The new logger is
// started before the new record is put in place, so a log directory it cannot open fails the
// reload as a whole.
absl::Status Agent::Reload() {
  absl::Status s = config::ReloadConfig(config_, [](const config::GlobalConfig& next) {
    log::INFO("[http][router] reload config,set the loglevel to", next.log.loglevel);
    const config::LogConfig& lc = next.log;
    absl::Status started =
        log::TryInitLogger(lc.logdir, lc.logprefix, lc.logsuffix, lc.logsize, lc.loglevel);
    if (started.ok()) return started;
    return absl::Status(started.code(),
                        common::Join("[http][router] reload config, logger init failed:",
                                     started.message(), "- the running configuration is kept"));
  });
  if (!s.ok()) log::ERROR(s.message());
  return s;
}

void Agent::LimitResources() {
  uint64_t mem_total = 0;
  if (auto mem = collectors::MemInfo(*host_paths_); mem.ok()) {
    mem_total = mem->MemTotal;
  } else {
    log::ERROR("[main] get memory info failed:", mem.status());
  }
  cgroups_->DeleteCGroupsMountPoint(stop_.get_token());
  cgroups_->StartCGroup(mem_total, stop_.get_token());
  // Start-up is over: a minute on, once every collector has run, the pages only starting needed
  // leave the resident set; a pass every ten minutes keeps it at what running needs.
  StartTask("memory-trim", [this](std::stop_token st) {
    governance::TrimMemoryTask(clock_, st, std::chrono::minutes(1), std::chrono::minutes(10));
  });
}

void Agent::AnnounceStart() {
  // From the moment the agent says it has started, a termination signal means the orderly way
  // out: whoever saw the line and sends SIGTERM gets it, not the default action of the start-up.
  {
    std::lock_guard lock(signal_mu_);
    signals_armed_ = true;
  }
  const char* http_proxy = std::getenv("http_proxy");
  const char* https_proxy = std::getenv("https_proxy");
  PrintLine(http_proxy != nullptr ? http_proxy : "");
  PrintLine(https_proxy != nullptr ? https_proxy : "");
  PrintLine("[main] start agent success");
  log::INFO("[main] start agent success");
}

void Agent::catchFatalInfo() {
  std::string dir = config_.Get()->log.logdir;
  if (dir.empty()) dir = "log";
  std::string path = dir + "/fatal.log";
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    absl::Status err = common::ErrnoError("open " + path, errno);
    log::INFOF("[main] open fatal path err: %v \n", err);
    std::string text = common::Sprintf("[main] open fatal path err: %v \n", err);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    PrintLine(text);
    return;
  }
  std::string line = "agent start time: " + LongTime(clock_.Now()) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n",
                common::ErrnoError("write " + path, errno));
  }
  ::dup2(fd, 2);
  ::close(fd);
}

bool Agent::stop() {
  std::unique_lock lock(signal_mu_);
  signals_armed_ = true;  // already so since the start was announced
  signal_cv_.wait(lock, [this] { return signal_ != 0; });
  int sig = signal_;
  lock.unlock();
  stdlog::Printf("[main] stop begin.Signal: %v\n", SignalText(sig));
  log::INFOF("[main] stop agent.Signal: %v\n", SignalText(sig));
  return true;
}

// The way out is bounded: the stop cancels every transfer call under way (the batch sender's,
// the refill's and the pushes'), so nothing waits for a stalled server and nothing is sent after
// the signal; what is in memory (the batch being sent, cancelled pushes, queued samples) is
// written to the spool, so a restart loses nothing.
void Agent::Shutdown() {
  if (shut_down_) return;  // Run ends with it, and the destructor calls it again
  shut_down_ = true;
  stop_.request_stop();
  if (ReceiveDataCache) ReceiveDataCache->Stop();
  if (http_) http_->Stop();  // push handlers end as soon as their calls are cancelled
  if (name_service_) name_service_->Stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  plugin_set_.reset();  // joins the plugin schedulers, which end at the stop
  if (ReceiveDataCache) {
    ReceiveDataCache->SpoolAll();
    const delivery::ReceiveData::Spooled n = ReceiveDataCache->SpooledSinceStop();
    if (n.main > 0) log::INFOF("[main] %d samples written to the spool on the way out", n.main);
    if (n.gray > 0) {
      log::INFOF("[main] %d samples written to the gray spool on the way out", n.gray);
    }
    if (n.lost > 0) {
      log::ERRORF("[main] %d samples could not be written to the spool on the way out: lost",
                  n.lost);
    }
  }
  if (signal_watcher_.joinable()) {
    {
      std::lock_guard lock(signal_mu_);
      watcher_done_ = true;
    }
    // Wake the watcher with a signal meant for it alone.
    pthread_kill(signal_watcher_.native_handle(), SIGTERM);
    signal_watcher_.join();
  }
  log::ShutdownLogger();
}

}  // namespace agent
