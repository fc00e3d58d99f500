/*
 * Turns grouped collector functions into repeating passes on a TimerPool. BuildMappers buckets
 * functions and readings by group, keeps only groups that have functions, and gives each its
 * configured interval, or 60 seconds when that is not positive. Collect waits a second and stops
 * if transfer is disabled; otherwise it schedules every group with a randomized first tick shared
 * by groups of equal interval. Each group's timer alternates readings and a pass, and a failed put
 * ends that group's timer.
 */
#include "agent/scheduler.h"

#include <chrono>
#include <map>
#include <memory>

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
  // One slot per Group value from 0 to kOpenFiles; a group's enum value is its index.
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
    // A group with readings but no functions is dropped together with its readings.
    if (groups[g].Fs.empty()) continue;
    groups[g].Interval = OrSixty(GroupInterval(static_cast<Group>(g), cfg));
    mappers.push_back(std::move(groups[g]));
  }
  return mappers;
}

// Returns the last non-empty segment between separators: "agent/funcs.CpuMetrics" with "/." gives
// "CpuMetrics". A trailing separator is skipped, so "a/b/" gives "b".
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

void Scheduler::Collect(const std::vector<FuncsAndInterval>& mappers, TimerPool& pool,
                        std::stop_token stop) {
  // When SleepFor returns false, nothing is scheduled at all.
  if (!clock_.SleepFor(std::chrono::seconds(1), stop)) return;
  if (!config_.Get()->transfer.enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  // A random start spreads the hosts of a fleet over the interval; groups of one interval
  // start together, so their passes can share what they read.
  const common::MonoTime now = clock_.Monotonic();
  std::map<int64_t, common::MonoTime> first_ticks;
  for (const FuncsAndInterval& group : mappers) {
    auto [it, fresh] = first_ticks.try_emplace(group.Interval);
    if (fresh) {
      // First tick is now plus the interval plus Intn(interval). For example, interval 60 with a
      // draw of 17 gives now+77 s, and every later group of interval 60 reuses that tick.
      it->second = now + std::chrono::seconds(random_.Intn(group.Interval) + group.Interval);
    }
    collect(group.Interval, group.Fs, pool, it->second, group.Readings);
  }
}

namespace {

using std::chrono::seconds;
using Lane = TimerPool::Lane;

// Where a group is in its cycle: the reading a second before the tick, the reading at it, the
// pass.
enum class Phase { kBefore, kAt, kPass };

}  // namespace

void Scheduler::collect(int64_t interval, const std::vector<CollectorFunc>& fs, TimerPool& pool,
                        common::MonoTime first_tick,
                        const std::vector<std::function<void()>>& readings) {
  // BuildMappers never yields a non-positive interval, but one passed here is treated as one
  // second.
  const common::Duration period = seconds(interval > 0 ? interval : 1);
  // The readings a second before the tick; at a one-second interval that is the previous
  // tick's own.
  const bool before = !readings.empty() && period > seconds(1);
  struct State {
    common::MonoTime tick;
    Phase phase;
  };
  // The phase that leads up to `tick`, with the time and lane it is due in.
  auto lead_up = [before, has_readings = !readings.empty()](common::MonoTime tick,
                                                            common::MonoTime now) {
    if (before && tick > now)
      return std::pair{Phase::kBefore, TimerPool::Next{tick - seconds(1), Lane::kReading}};
    if (has_readings) return std::pair{Phase::kAt, TimerPool::Next{tick, Lane::kReading}};
    return std::pair{Phase::kPass, TimerPool::Next{tick, Lane::kPass}};
  };
  auto [phase, first] = lead_up(first_tick, clock_.Monotonic());
  // The callback runs once per due time, and state carries the tick and phase from one run to the
  // next.
  auto state = std::make_shared<State>(State{first_tick, phase});
  pool.Add(first.at, first.lane,
           [this, state, interval, period, fs, readings,
            lead_up](std::stop_token) -> std::optional<TimerPool::Next> {
             switch (state->phase) {
               case Phase::kBefore:
                 for (const auto& r : readings) r();
                 state->phase = Phase::kAt;
                 return TimerPool::Next{state->tick, Lane::kReading};
               case Phase::kAt:
                 for (const auto& r : readings) r();
                 state->phase = Phase::kPass;
                 // At once, behind the passes already waiting for a worker.
                 return TimerPool::Next{clock_.Monotonic(), Lane::kPass};
               case Phase::kPass: {
                 // A failed put returns no next time, which ends this group's timer for good; an
                 // empty pass counts as success.
                 if (!Pass(interval, fs)) return std::nullopt;
                 const common::MonoTime ended = clock_.Monotonic();
                 common::MonoTime next = state->tick + period;
                 // A tick that fell due during the pass is held: its pass comes at once.
                 // Earlier ones are dropped.
                 if (next <= ended) {
                   // Example: tick 100, period 60, and the pass ended at 250. Because 160 is past,
                   // next becomes 100 + 60 × (150 / 60) = 220, which is already due. So 160 is
                   // dropped and 220 runs at once, without the early reading.
                   next = state->tick + period * ((ended - state->tick) / period);
                 }
                 state->tick = next;
                 auto [next_phase, at] = lead_up(next, ended);
                 state->phase = next_phase;
                 return at;
               }
             }
             return std::nullopt;
           });
}

// All items of one pass share a timestamp taken before the functions run. A null result is logged
// as an error and an empty one as information, and neither stops the pass.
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
    // The first non-empty result is moved in whole; later ones are appended item by item.
    if (items.empty()) {
      items = std::move(*got);
    } else {
      for (auto& mv : *got) items.push_back(std::move(mv));
    }
  }
  // Counts every collected item, whether or not the put later succeeds.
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

// The first refresh is due at once, and each next one comes pause() after the refresh ended, so a
// slow refresh stretches the cycle instead of piling up.
void Scheduler::AddHistory(TimerPool& pool, std::function<void(std::stop_token)> refresh,
                           std::function<common::Duration()> pause) {
  pool.Add(clock_.Monotonic(), Lane::kReading,
           [this, refresh = std::move(refresh),
            pause = std::move(pause)](std::stop_token stop) -> std::optional<TimerPool::Next> {
             refresh(stop);
             return TimerPool::Next{clock_.Monotonic() + pause(), Lane::kReading};
           });
}

// Runs all each-second refreshes one after another in one pool task, so a slow one delays the
// rest.
void Scheduler::InitDataHistory(TimerPool& pool, std::vector<std::function<void()>> each_second) {
  AddHistory(
      pool,
      [each_second = std::move(each_second)](std::stop_token) {
        for (const auto& refresh : each_second) refresh();
      },
      [] { return seconds(1); });
}

}  // namespace agent
