#include "agent/scheduler.h"

#include <chrono>

#include "common/thread_name.h"
#include "log/logger.h"

namespace agent {
namespace {

int64_t OrSixty(int64_t interval) { return interval <= 0 ? 60 : interval; }

int64_t GroupInterval(Group group, const config::GlobalConfig& cfg) {
  switch (group) {
    case Group::kDiskIo:
      return cfg.interval.diskio;
    case Group::kLoad:
      return cfg.interval.load;
    case Group::kMemory:
      return cfg.interval.mem;
    case Group::kCpu:
      return cfg.interval.cpu;
    case Group::kNetwork:
      return cfg.interval.net;
    case Group::kAgent:
      return cfg.interval.agent;
    default:
      return cfg.transfer.interval;
  }
}

}  // namespace

std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg,
                                           const std::vector<GroupedCollector>& collectors,
                                           const std::vector<GroupedReading>& readings) {
  constexpr int kGroups = static_cast<int>(Group::kOpenFiles) + 1;
  std::vector<FuncsAndInterval> groups(kGroups);
  for (const GroupedCollector& c : collectors) {
    if (c.func.fn) groups[static_cast<int>(c.group)].Fs.push_back(c.func);
  }
  for (const GroupedReading& r : readings) {
    if (r.read) groups[static_cast<int>(r.group)].Readings.push_back(r.read);
  }
  std::vector<FuncsAndInterval> mappers;
  for (int g = 0; g < kGroups; ++g) {
    if (groups[g].Fs.empty()) continue;
    groups[g].Interval = OrSixty(GroupInterval(static_cast<Group>(g), cfg));
    mappers.push_back(std::move(groups[g]));
  }
  return mappers;
}

std::string GetFunctionName(std::string_view qualified, std::string_view separators) {
  if (separators.empty()) return std::string(qualified);
  std::string_view last;
  size_t start = 0;
  while (start <= qualified.size()) {
    size_t end = qualified.find_first_of(separators, start);
    if (end == std::string_view::npos) end = qualified.size();
    if (end > start) last = qualified.substr(start, end - start);
    start = end + 1;
  }
  return std::string(last);
}

Scheduler::Scheduler(config::ConfigStore& config, common::Clock& clock, common::Random& random,
                     SchedulerStats& stats, PutFn put)
    : config_(config), clock_(clock), random_(random), stats_(stats), put_(std::move(put)) {}

// "col-" and the group's first collector without its package path and a "Metrics" ending:
// "col-Top", "col-IOStats", "col-Port".
std::string GroupThreadName(const std::vector<CollectorFunc>& fs) {
  if (fs.empty()) return "col";
  std::string_view name = fs.front().name;
  if (size_t dot = name.find_last_of("./"); dot != std::string_view::npos) {
    name.remove_prefix(dot + 1);
  }
  if (name.size() > 7 && name.ends_with("Metrics")) name.remove_suffix(7);
  return "col-" + std::string(name);
}

void Scheduler::Collect(const std::vector<FuncsAndInterval>& mappers, const StartTaskFn& start,
                        std::stop_token stop) {
  if (!clock_.SleepFor(std::chrono::seconds(1), stop)) return;
  if (!config_.Get()->transfer.enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const FuncsAndInterval& group : mappers) {
    start([this, group](std::stop_token st) {
      collect(group.Interval, group.Fs, st, group.Readings);
    });
  }
}

void Scheduler::collect(int64_t interval, const std::vector<CollectorFunc>& fs,
                        std::stop_token stop, const std::vector<std::function<void()>>& readings) {
  common::SetThreadName(GroupThreadName(fs));
  // A random start spreads the groups (and the hosts of a fleet) over the interval.
  if (!clock_.SleepFor(std::chrono::seconds(random_.Intn(interval)), stop)) return;
  common::Ticker ticker(clock_, std::chrono::seconds(interval));
  auto read = [&readings] {
    for (const auto& r : readings) r();
  };
  for (;;) {
    // The readings a second before the pass; at a one-second interval that is the previous
    // pass's own.
    if (!readings.empty() && interval > 1) {
      if (!clock_.SleepUntil(ticker.Next() - std::chrono::seconds(1), stop)) return;
      read();
    }
    if (!ticker.Wait(stop)) return;
    read();
    if (!Pass(interval, fs)) return;
  }
}

bool Scheduler::Pass(int64_t interval, const std::vector<CollectorFunc>& fs) {
  const common::MonoTime start = clock_.Monotonic();
  const int64_t timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  model::MetricList items;
  for (const CollectorFunc& f : fs) {
    model::CollectResult got = f.fn();
    if (!got) {
      log::ERRORF("[cron][collect] items is nil, func name: %s\n", f.name);
      continue;
    }
    if (got->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: %s\n", f.name);
      continue;
    }
    if (items.empty()) {
      items = std::move(*got);
    } else {
      for (auto& mv : *got) items.push_back(std::move(mv));
    }
  }
  stats_.BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  updateBuildInLatency(start);
  if (items.empty()) return true;
  const std::string endpoint = config_.Get()->ip;
  for (auto& mv : items) {
    mv->set_endpoint(endpoint);
    mv->set_timestamp(timestamp);
    mv->set_frequency(interval);
  }
  if (!put_(items)) return false;
  stats_.LastUploadTime.store(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(),
      std::memory_order_relaxed);
  return true;
}

void Scheduler::updateBuildInLatency(common::MonoTime start) {
  int64_t d =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start).count();
  stats_.BuiltInCurrentLatency.store(d);
  // Load, compare, store: two passes ending together may leave the smaller of the two.
  if (stats_.BuiltInMaxLatency.load() < d) stats_.BuiltInMaxLatency.store(d);
}

void Scheduler::InitDataHistory(const std::vector<std::function<void()>>& each_second,
                                std::stop_token stop) {
  do {
    for (const auto& refresh : each_second) refresh();
  } while (clock_.SleepFor(std::chrono::seconds(1), stop));
}

}  // namespace agent
