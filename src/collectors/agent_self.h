// The agent's own health: its CPU and memory and those of its updater, whether the plugin
// download address answers, the delivery retries since start, and the size of the spool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/statusor.h"
#include "collectors/emitter.h"
#include "collectors/process_cpu.h"
#include "config/config.h"
#include "metrics/gauges.h"
#include "model/metric.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kCheckAddrTimeout{5};

// True when an HTTP GET of `addr` gets any response, whatever its status, within `timeout`.
// A refused or timed-out connection, or a text that is not a URL (empty included), is false.
bool CheckAddr(const std::string& addr, std::chrono::milliseconds timeout = kCheckAddrTimeout);

// The apparent size in bytes of `dir` and everything below it, each file counted once however
// many links it has, as "du -b" sums it (directories' own sizes included; links not followed).
absl::StatusOr<uint64_t> DirectoryBytes(const std::string& dir);

// The delivery retry counters, written by the delivery tasks.
struct RetryCounters {
  const std::atomic<int64_t>& TransferRetryNum;
  const std::atomic<int64_t>& TransferGrayRetryNum;
};

// The gauges that mirror this family's samples.
extern const MirrorTable kAgentSelfMirrors;

class AgentSelf {
 public:
  using AddrCheck = std::function<bool(const std::string&)>;
  using SpoolDirFn = std::function<std::string()>;

  // `self` is the agent's pid as the host root shows it; `spool_dir` names the main spool
  // directory the writer uses now (a reload may move it).
  AgentSelf(
      config::ConfigStore& config, metrics::Gauges& gauges, const ProcessCpu& cpu, int32_t self,
      ProcessCpu::FindUpdater find_updater, RetryCounters retries, SpoolDirFn spool_dir,
      AddrCheck check = [](const std::string& a) { return CheckAddr(a); });

  model::CollectResult AgentMetrics();
  model::CollectResult AgentAddrResolution();
  model::CollectResult AgentRetry();
  model::CollectResult FilledDataMetrics();

 private:
  config::ConfigStore& config_;
  metrics::Gauges& gauges_;
  const ProcessCpu& cpu_;
  const int32_t self_;
  ProcessCpu::FindUpdater find_updater_;
  RetryCounters retries_;
  SpoolDirFn spool_dir_;
  AddrCheck check_;
};

}  // namespace agent::collectors
