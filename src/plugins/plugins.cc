// Plugin runs and schedulers.
#include "plugins/plugins.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "absl/strings/str_split.h"
#include "common/excerpt.h"
#include "common/format.h"
#include "common/parse.h"
#include "common/thread_name.h"
#include "exec/command.h"
#include "log/logger.h"
#include "model/json.h"
#include "plugins/script.h"

namespace agent::plugins {

using std::chrono::seconds;

std::map<std::string, int64_t> PluginStats::GetCurrentLatencyMap() const {
  std::shared_lock lock(PluginLatencyMapLocker);
  return PluginLatencyMap;
}
std::map<std::string, int64_t> PluginStats::GetMaxLantencyMap() const {
  std::shared_lock lock(PluginMaxLatencyLocker);
  return PluginMaxLatencyMap;
}
std::map<std::string, int64_t> PluginStats::GetFailedNumMap() const {
  std::shared_lock lock(PluginFailedLatencyLocker);
  return PluginFailedLatencyMap;
}

void PluginStats::updateLatency(const std::string& name, int64_t millis) {
  {
    std::unique_lock current(PluginLatencyMapLocker);
    std::unique_lock max(PluginMaxLatencyLocker);
    PluginLatencyMap[name] = millis;
    auto it = PluginMaxLatencyMap.find(name);
    if (it == PluginMaxLatencyMap.end() || it->second < millis) PluginMaxLatencyMap[name] = millis;
  }
  log::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n",
             common::Excerpt(name, 256), millis);
}

void PluginStats::updateFailedNum(const std::string& name) {
  std::unique_lock lock(PluginFailedLatencyLocker);
  ++PluginFailedLatencyMap[name];
}

model::MetricValue generatePluginTimeoutPoint(int64_t pluginTimeoutCheck, const MonitorItem& plugin,
                                              const std::string& endpoint, int64_t timestamp) {
  model::MetricValue mv;
  mv.set_metric("sys.host.plugin.timeout");
  mv.set_endpoint(endpoint);
  mv.set_tags(common::Sprintf("plugin=%s", plugin.metricname()));
  mv.set_value(static_cast<double>(pluginTimeoutCheck));
  mv.set_timestamp(timestamp);
  mv.set_frequency(plugin.frequency());
  return mv;
}

int64_t ClampFrequency(int64_t seconds) {
  return seconds <= 0 ? kDefaultFrequency : std::min(seconds, kMaxFrequency);
}

int64_t ClampScriptTimeout(int64_t seconds) {
  return seconds <= 0 ? kDefaultScriptTimeout : std::min(seconds, kMaxScriptTimeout);
}

absl::Status DecodeNumericOutput(std::string_view out, MetricValues* values, size_t max_values) {
  values->Clear();
  if (absl::Status s = model::CheckJsonCaps(out, model::ValueListCaps(max_values)); !s.ok()) {
    return s;
  }
  model::JsonDocument doc;
  if (absl::Status s = doc.Parse(out); !s.ok()) return s;
  const model::JsonValue& root = doc.root();
  if (!root.IsArray()) return absl::InvalidArgumentError("json: output is not an array");
  MetricValues decoded;
  if (absl::Status s = model::MetricValuesFromJson(root, &decoded); !s.ok()) return s;
  // The list decoder reads a null entry as an empty value; a plugin's null stands for nothing.
  int i = 0;
  for (const model::JsonValue& item : root.items()) {
    if (!item.IsNull()) values->Add(std::move(decoded[i]));
    ++i;
  }
  return absl::OkStatus();
}

absl::Status DecodeTextOutput(std::string_view out, StringMetricValues* values, size_t max_values) {
  values->Clear();
  if (absl::Status s = model::CheckJsonCaps(out, model::ValueListCaps(max_values)); !s.ok()) {
    return s;
  }
  model::JsonDocument doc;
  if (absl::Status s = doc.Parse(out); !s.ok()) return s;
  const model::JsonValue& root = doc.root();
  if (!root.IsArray()) return absl::InvalidArgumentError("json: output is not an array");
  int index = 0;
  for (const model::JsonValue& item : root.items()) {
    const int at = index++;
    if (item.IsNull()) continue;
    model::StringMetricValue mv;
    if (absl::Status s = model::StringMetricValueFromJson(item, at, &mv); !s.ok()) {
      values->Clear();
      return s;
    }
    *values->Add() = std::move(mv);
  }
  return absl::OkStatus();
}

PluginRunner::PluginRunner(config::ConfigStore& config, common::Clock& clock,
                           common::Random& random, PluginStats& stats, delivery::Sender& sender,
                           std::stop_token stop)
    : config_(config),
      clock_(clock),
      random_(random),
      stats_(stats),
      sender_(sender),
      stop_(std::move(stop)) {}

void PluginRunner::sendTimeoutPoint(const MonitorItem& plugin) {
  const int64_t now = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  MetricValues one;
  *one.Add() = generatePluginTimeoutPoint(0, plugin, config_.Get()->ip, now);
  (void)sender_.Send(&one);
}

void PluginRunner::PluginRun(const MonitorItem& plugin) {
  const common::MonoTime start = clock_.Monotonic();
  const std::string& name = plugin.scriptname();
  struct LatencyOnExit {
    PluginRunner* self;
    const std::string& name;
    common::MonoTime start;
    ~LatencyOnExit() {
      self->stats_.updateLatency(name, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           self->clock_.Monotonic() - start)
                                           .count());
    }
  } latency{this, name, start};

  const int jobId = static_cast<int>(random_.Intn(1000));
  // The scheduler's copy is clamped already; a direct caller's is clamped here, without a line.
  const int64_t timeout = ClampScriptTimeout(plugin.scripttimeout());
  const std::shared_ptr<const config::GlobalConfig> cfg = config_.Get();
  const std::string& dir = cfg->plugin.dir;

  std::vector<std::string> filenameList = absl::StrSplit(name, ',');
  std::vector<std::string> checksumList = absl::StrSplit(plugin.scriptmd5(), ',');
  if (filenameList.size() != checksumList.size()) {
    log::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    stats_.updateFailedNum(name);
    return;
  }
  // Refused before it names a file: a control byte has no place in a file name.
  for (const std::string& filename : filenameList) {
    if (!IsPlainName(filename)) {
      log::ERRORF("[plugins][PluginRun] refuse script name %s: not a plain file name",
                  common::Excerpt(filename, 256));
      stats_.updateFailedNum(name);
      return;
    }
  }
  const std::string abspath = PluginPath(dir, filenameList[0]);
  // Holds the heartbeat server's name: quoted escaped in every line below.
  const std::string shown = common::Excerpt(abspath, 512);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::ERROR("[plugins][PluginRun] check or create plugin dir failed:", ec.message());
    stats_.updateFailedNum(name);
    return;
  }
  for (size_t i = 0; i < filenameList.size(); ++i) {
    if (absl::Status err =
            checkScript(plugin.downloaddomainname(), dir, filenameList[i], checksumList[i]);
        !err.ok()) {
      log::WARN("[plugins][PluginRun] check script", common::Excerpt(filenameList[i], 256),
                "failed:", err);
      stats_.updateFailedNum(name);
      return;
    }
  }

  exec::CommandSpec command;
  command.path = abspath;
  command.capture_stderr = true;
  const int64_t cap_mb = cfg->plugin.max_output_mb;
  command.output_cap = static_cast<size_t>(cap_mb) << 20;
  auto child = std::make_shared<exec::Child>();
  if (absl::Status err = child->Start(command); !err.ok()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", shown, err, jobId);
    stats_.updateFailedNum(name);
    return;
  }
  log::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", shown, jobId,
             timeout);
  exec::RunResult r = exec::CmdRunWithTimeout(child, seconds(timeout), jobId, stop_);
  if (!r.err.ok()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", shown, r.err,
                jobId);
    stats_.updateFailedNum(name);
    return;
  }
  if (r.isTimeout) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", shown, jobId);
    stats_.updateFailedNum(name);
    sendTimeoutPoint(plugin);
    return;
  }
  if (std::string err = child->Stderr(); !err.empty()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", shown,
                common::Excerpt(err), jobId);
  }
  const std::string out = child->Stdout();
  const auto max_values = static_cast<size_t>(cfg->plugin.max_values);
  const int64_t now = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  switch (plugin.reporttype()) {
    case 2:
      log::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", shown, jobId);
      return;
    case 0: {
      MetricValues values;
      absl::Status err = DecodeNumericOutput(out, &values, max_values);
      stats_.PluginProcesNum.fetch_add(values.size());
      if (!err.ok()) {
        log::ERRORF(
            "[plugins][PluginRun] DecodeNumericOutput stdout of %s fail. error:%s stdout: \n%s",
            shown, err, common::Excerpt(out));
        stats_.updateFailedNum(name);
        return;
      }
      for (model::MetricValue& mv : values) {
        mv.set_metric(plugin.metricname());
        mv.set_endpoint(cfg->ip);
        mv.set_timestamp(now);
        mv.set_frequency(plugin.frequency());
      }
      *values.Add() = generatePluginTimeoutPoint(1, plugin, cfg->ip, now);
      (void)sender_.Send(&values);
      if (sender_.GrayConfigured()) (void)sender_.SendGray(&values);
      return;
    }
    case 1: {
      StringMetricValues values;
      if (absl::Status err = DecodeTextOutput(out, &values, max_values); !err.ok()) {
        log::ERRORF(
            "[plugins][PluginRun] DecodeTextOutput stdout of %s fail. error:%s stdout: \n%s", shown,
            err, common::Excerpt(out));
        return;
      }
      for (model::StringMetricValue& mv : values) {
        mv.set_metric(plugin.metricname());
        mv.set_endpoint(cfg->ip);
        mv.set_timestamp(now);
      }
      (void)sender_.SendText(&values);
      return;
    }
    default:
      log::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

PluginScheduler::PluginScheduler(MonitorItem plugin, PluginRunner& runner)
    : Plugin_(std::move(plugin)), runner_(runner) {}

PluginScheduler::~PluginScheduler() {
  Stop();
  if (task_.joinable()) task_.join();
}

void PluginScheduler::Schedule() {
  task_ = std::jthread([this] {
    common::SetThreadName("plugin-sched");
    Run();
    done_ = true;
  });
}

void PluginScheduler::Run() {
  // The agent's stop closes `Quit` too.
  std::stop_callback on_agent_stop(runner_.stop(), [this] { Quit.request_stop(); });
  const std::stop_token quit = Quit.get_token();
  const int64_t frequency = Plugin_.frequency();
  const int64_t offset = runner_.random().Intn(frequency);
  log::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n",
             common::Excerpt(Plugin_.scriptname(), 256), offset);
  if (!runner_.clock().SleepFor(seconds(offset), quit)) return;
  common::Ticker Ticker(runner_.clock(), seconds(frequency));
  while (Ticker.Wait(quit)) runner_.PluginRun(Plugin_);
}

PluginSet::~PluginSet() {
  for (auto& [key, scheduler] : PluginsWithScheduler_) scheduler->Stop();
  for (auto& scheduler : withdrawn_) scheduler->Stop();
  // The schedulers' destructors join their tasks.
}

void PluginSet::AddNewPlugins(const std::map<std::string, MonitorItem>& newPlugins) {
  JoinEnded();
  for (const auto& [key, item] : newPlugins) {
    if (Plugins_.contains(key)) continue;
    Plugins_[key] = item;
    MonitorItem plugin = item;
    // A period must be positive: 0 and (our choice) a negative one mean the default, quietly.
    plugin.set_frequency(ClampFrequency(item.frequency()));
    plugin.set_scripttimeout(ClampScriptTimeout(item.scripttimeout()));
    if (item.frequency() > kMaxFrequency) {
      log::WARNF("[plugins][AddNewPlugins] plugin %s: Frequency %d out of range, using %d",
                 common::Excerpt(item.scriptname(), 256), item.frequency(), plugin.frequency());
    }
    if (item.scripttimeout() > kMaxScriptTimeout) {
      log::WARNF("[plugins][AddNewPlugins] plugin %s: ScriptTimeout %d out of range, using %d",
                 common::Excerpt(item.scriptname(), 256), item.scripttimeout(),
                 plugin.scripttimeout());
    }
    auto scheduler = std::make_unique<PluginScheduler>(std::move(plugin), runner_);
    scheduler->Schedule();
    PluginsWithScheduler_[key] = std::move(scheduler);
  }
}

void PluginSet::Withdraw(const std::string& key) {
  if (auto it = PluginsWithScheduler_.find(key); it != PluginsWithScheduler_.end()) {
    it->second->Stop();
    withdrawn_.push_back(std::move(it->second));
    PluginsWithScheduler_.erase(it);
  }
  Plugins_.erase(key);
}

void PluginSet::JoinEnded() {
  std::erase_if(withdrawn_, [](const std::unique_ptr<PluginScheduler>& s) { return s->Done(); });
}

}  // namespace agent::plugins
