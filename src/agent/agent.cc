#include "agent/agent.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "collectors/memory_load_files.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/format.h"
#include "common/local_time.h"
#include "config/local_ip.h"
#include "exec/command.h"
#include "governance/memory_trim.h"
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

}  // namespace

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(lim.rlim_max, 65536);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

Agent::Agent(std::string program, Flags flags)
    : program_(std::move(program)), flags_(std::move(flags)) {
  if (absl::Status s = gauges_.RegisterAtStart(registry_); !s.ok()) {
    stdlog::Println("[main] register gauges failed:", s.message());
  }
}

Agent::~Agent() { Shutdown(); }

int Agent::Run() {
  // Steps 1 to 5 (flags, -v) were done by main.
  LoadConfiguration();      // 6
  InitLogger();             // 7, 8, 9
  Build();                  // 20 among them: every object, nothing started
  LoadNameService();        // 10
  ResolveLocalAddress();    // 11
  StartPools();             // 12, 13, 14
  SwitchResourceCaps();     // 15
  StartKeywordRuleFetch();  // 16
  StartDelivery();          // 17, 18, 19, 22, 23
  StartHistory();           // 21
  StartPluginSync();        // 24
  StartHeartbeat();         // 25
  StartLogRetention();      // 25
  StartHttp();              // 25
  StartCollection();        // 26
  LimitResources();         // 27
  AnnounceStart();          // 28
  RecordStartInFatalLog();  // 29
  WaitForSignal();          // 30
  Shutdown();
  return 0;
}

void Agent::LoadConfiguration() {
  config::LoadConfig(config_, flags_.config, true);
  const std::string& root = config_.Get()->hostroot;
  host_paths_ = std::make_unique<common::HostPaths>(root.empty() ? "/" : root);
}

void Agent::InitLogger() {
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

void Agent::Build() {
  const std::stop_token stop = stop_.get_token();
  name_service_ = std::make_unique<discovery::NameService>(config_, clock_, random_);
  ip_resolver_ = std::make_unique<config::LocalIpResolver>(config_, *host_paths_, clock_);
  auto addrs = [this](const std::string& short_name) {
    return delivery::GetAllServiceAddr(*name_service_, short_name);
  };
  GGrpcCache = std::make_unique<delivery::GrpcCache>(clock_, addrs);
  HbsGrpcCache = std::make_unique<delivery::GrpcCache>(clock_, addrs);
  cgroups_ = std::make_unique<governance::CGroups>(config_, *host_paths_, clock_);
  log_retention_ = std::make_unique<governance::LogRetention>(config_, clock_);
  hbs_ = std::make_unique<heartbeat::HeartbeatClient>(config_, *HbsGrpcCache, clock_, random_,
                                                      hbs_stats_);
  hbs_->on_connection_created = [this](int64_t n) {
    gauges_.HbsConnCreateNums.WithLabelValues({"HbsCreate"}).Set(static_cast<double>(n));
  };

  // The delivery road.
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
  // The queue length is taken once, at start.
  ReceiveDataCache = std::make_unique<delivery::ReceiveData>(
      config_, clock_, random_, transfer_stats_, *spool_,
      delivery::BatchSenders{[this](delivery::MetricValues* v, int retry, std::stop_token st) {
                               return transfer_->Update(v, retry, st);
                             },
                             [this](delivery::MetricValues* v, std::stop_token st) {
                               return transfer_->UpdateGary(v, st);
                             }},
      config_.Get()->package.queuelen);
  // Plugins, pushes and the relay send through this; a stop cancels their calls under way, and
  // pushed values it cut short are spooled like the batch.
  sender_ =
      std::make_unique<delivery::TransferSender>(config_, *transfer_, stop, ReceiveDataCache.get());

  // Collection: every family of the table, grouped for the scheduler.
  FamilyContext ctx{*host_paths_,
                    config_,
                    clock_,
                    random_,
                    gauges_,
                    registry_,
                    static_cast<int32_t>(::getpid()),
                    monitor_targets_,
                    transfer_stats_,
                    klog_conf_cache_,
                    KlogConfInited,
                    [this] { return cgroups_->ReleaseVersion(); }};
  families_ = BuildFamilies(ctx);
  std::vector<GroupedCollector> collectors;
  std::vector<GroupedReading> readings;
  for (const Family& f : families_) {
    collectors.insert(collectors.end(), f.collectors.begin(), f.collectors.end());
    for (const History& h : f.histories) {
      if (h.before) readings.push_back({*h.before, h.each_second});
    }
  }
  Mappers = BuildMappers(*config_.Get(), collectors, readings);
  scheduler_ = std::make_unique<Scheduler>(
      config_, clock_, random_, scheduler_stats_,
      [this](model::MetricList& items) { return ReceiveDataCache->PutAll(items); });
  collection_pool_ = std::make_unique<TimerPool>(clock_);

  // Plugins; their values go straight to the sender.
  plugin_runner_ = std::make_unique<plugins::PluginRunner>(config_, clock_, random_, plugin_stats_,
                                                           *sender_, stop);
  plugin_set_ =
      std::make_unique<plugins::PluginSet>(*plugin_runner_, config_.Get()->plugin.max_concurrent);
  plugin_sync_ = std::make_unique<heartbeat::PluginSync>(*hbs_, config_, clock_, *plugin_set_,
                                                         monitor_targets_);

  // The HTTP side: the relay, the statistics and the API, with one set of guards on bodies.
  auto body_guards = http::BodyGuards::FromConfig(*config_.Get());
  relay_ = std::make_unique<http::Relay>(
      http::RelayDeps{config_, clock_, *sender_, *hbs_, push_stats_, body_guards});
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
      own_root_,
      http::OwnProcessFacts(*own_proc_, static_cast<int32_t>(::getpid()), clock_)});
  auto view = [this](std::string_view family) -> std::function<std::string()> {
    const Family* f = FindFamily(families_, family);
    return f != nullptr ? f->cache_view : nullptr;
  };
  http_ = std::make_unique<http::HttpApi>(
      http::ApiDeps{config_, clock_, own_root_, registry_, view("cpu"), view("disk_io"),
                    [this] { return Reload(); }, *sender_, push_stats_,
                    [this] { return stats_->Answer(); }, relay_.get(), body_guards});
}

void Agent::LoadNameService() { name_service_->InitNameService(); }

void Agent::ResolveLocalAddress() {
  if (config::IpConfigured(config_.Get()->ip)) return;
  stdlog::Println("[INFO][main][main] ip is not configured,resolve it");
  ip_resolver_->InitLocalIp(true, stop_.get_token());
  StartTask("ip-resolve", [this](std::stop_token st) {
    if (clock_.SleepFor(std::chrono::seconds(600), st)) ip_resolver_->InitLocalIp(false, st);
  });
}

void Agent::StartPools() {
  StartTask("pool-transfer", [this](std::stop_token st) {
    GGrpcCache->ClearExpireConns(discovery::kTransferNs, st);
  });
  StartTask("pool-heartbeat", [this](std::stop_token st) {
    HbsGrpcCache->ClearExpireConns(discovery::kHeartbeatNs, st);
  });
}

void Agent::SwitchResourceCaps() { cgroups_->SetCGroupSwitch(); }

void Agent::StartKeywordRuleFetch() {
  StartTask("hb-klog-rules", [this](std::stop_token st) {
    heartbeat::UpdateKlogConf(*hbs_, config_, clock_, KlogConfPointer, KlogConfInited, st);
  });
}

void Agent::StartDelivery() {
  auto cfg = config_.Get();
  // Taken once at start: the timer period, the spool directories and the gray switch.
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

// The families' history refreshes go on the collection pool, whose threads start here; a loop
// that waits on something other than the clock keeps a thread of its own. Readings taken before
// a group's passes are part of that group's cycle.
void Agent::StartHistory() {
  collection_pool_->Start(stop_.get_token());
  std::vector<std::function<void()>> each_second;
  for (const Family& f : families_) {
    for (const History& h : f.histories) {
      if (h.before) continue;
      if (h.each_second) {
        each_second.push_back(h.each_second);
      } else if (h.refresh) {
        scheduler_->AddHistory(*collection_pool_, h.refresh, h.pause);
      } else {
        StartTask(h.thread, h.loop);
      }
    }
  }
  if (!each_second.empty()) scheduler_->InitDataHistory(*collection_pool_, each_second);
}

// The plugin sync and the plugin gauges.
void Agent::StartPluginSync() {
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

void Agent::StartLogRetention() {
  StartTask("log-retention", [this](std::stop_token st) { log_retention_->CleanLog(st); });
}

void Agent::StartHttp() {
  http_->StartHttp([this](std::function<void(std::stop_token)> fn) { StartTask(std::move(fn)); });
}

void Agent::StartCollection() {
  scheduler_->Collect(Mappers, *collection_pool_, stop_.get_token());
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
  signals_.Arm();
  const char* http_proxy = std::getenv("http_proxy");
  const char* https_proxy = std::getenv("https_proxy");
  PrintLine(http_proxy != nullptr ? http_proxy : "");
  PrintLine(https_proxy != nullptr ? https_proxy : "");
  PrintLine("[main] start agent success");
  log::INFO("[main] start agent success");
}

void Agent::RecordStartInFatalLog() {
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
  std::string line =
      "agent start time: " + common::FormatLocalTime(clock_.Now(), "%Y-%m-%d %H:%M:%S%f %z %Z") +
      "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n",
                common::ErrnoError("write " + path, errno));
  }
  ::dup2(fd, 2);
  ::close(fd);
}

void Agent::WaitForSignal() {
  const int sig = signals_.Wait();
  stdlog::Printf("[main] stop begin.Signal: %v\n", SignalText(sig));
  log::INFOF("[main] stop agent.Signal: %v\n", SignalText(sig));
  stdlog::Println("[main] stopping agent ok");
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
  if (collection_pool_) collection_pool_->Stop();  // no pass puts samples after this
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
  log::ShutdownLogger();
}

}  // namespace agent
