// The collector families: one row each in families.cc, which builds the family from one context
// and names its collector functions (each with its group), its history loops and its cache view.
// The scheduler groups the functions; the agent starts the histories. A new family is its own
// file under collectors/ plus one row.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/scheduler.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/random.h"
#include "config/config.h"
#include "config/klog_conf.h"
#include "config/targets.h"
#include "delivery/transfer.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"

namespace agent {

// What every family is built from: the seams, the configuration, the gauges and the state other
// parts of the agent share with the collectors.
struct FamilyContext {
  const common::HostPaths& paths;
  config::ConfigStore& config;
  common::Clock& clock;
  common::Random& random;
  metrics::Gauges& gauges;
  metrics::Registry& registry;
  int32_t self_pid;
  // The watched processes and ports, published by the plugin sync.
  const config::MonitorTargets& targets;
  // The delivery retries, which the self-metrics report.
  delivery::TransferStats& transfer_stats;
  // The keyword rules the kernel-log watcher matches, and whether they have been fetched.
  const config::KlogConfCache& klog_rules;
  const std::atomic<bool>& klog_rules_fetched;
  // The kernel release, for the disk I/O family's counter layout.
  std::function<std::string()> kernel_release;
};

// A loop that keeps the readings a family computes its values from.
struct History {
  // Runs once a second on the scheduler's pool, in table order; unset for the other kinds.
  std::function<void()> each_second;
  // A loop on a thread of its own, until the stop: for a loop that waits on something other
  // than the clock.
  std::string thread;
  std::function<void(std::stop_token)> loop;
  // When set, `each_second` runs instead in the cycle of this group, a second before each of
  // its passes and again right before it: at long intervals nothing wakes every second.
  std::optional<Group> before;
  // A refresh on the scheduler's pool: at start, and again `pause()` after each run ended.
  // `thread` names it.
  std::function<void(std::stop_token)> refresh;
  std::function<common::Duration()> pause;
};

struct Family {
  std::shared_ptr<void> owner;  // the family's objects
  std::vector<GroupedCollector> collectors;
  std::vector<History> histories;
  // The family's readings as JSON for "/api/cache"; unset where it has none.
  std::function<std::string()> cache_view;
  std::string name;  // its row's
};

// Every family, in table order.
std::vector<Family> BuildFamilies(FamilyContext& ctx);

// The family named `name`, or nullptr.
const Family* FindFamily(const std::vector<Family>& families, std::string_view name);

}  // namespace agent
