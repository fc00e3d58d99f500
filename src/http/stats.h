// The runtime statistics answered on "/api/stats": a snapshot of the counters that the delivery
// road, the connection pools, the collectors, the plugins and the push routes keep, gathered
// under fixed keys into eight groups, plus a few facts about the agent's own process. The
// counters live with the code that does the work; this file only reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "delivery/grpc_cache.h"
#include "delivery/transfer.h"
#include "heartbeat/calls.h"
#include "http/push.h"
#include "plugins/plugins.h"

namespace agent::collectors {
class ProcFs;
}

namespace agent::http {

// The tag block every statistics key ends with.
inline constexpr std::string_view kStatsTags =
    "{module=agent,type=gauge,interface=Update,protocol=grpc}";
// The key of the agent's live task count: its tasks are threads.
inline constexpr std::string_view kThreadsKey = "kestrel3.collect.threads";

// Facts about the agent's own process. A function that is unset or answers an error leaves its
// key out of the "proc" group.
struct ProcessFacts {
  std::function<absl::StatusOr<int64_t>()> GetMemUsage;  // resident set, MiB (bytes >> 20)
  // CPU time since the start over wall time since the start, in percent, unrounded.
  std::function<absl::StatusOr<double>()> GetCPUPercent;
  std::function<absl::StatusOr<common::WallTime>()> GetCreateTime;
  // The live threads of the agent; unset: the kernel's count for this process (LiveThreads).
  std::function<int64_t()> threads;
};

// The facts of process `pid` as `procfs` reads them; the CPU percentage is over the wall time of
// `clock` since the process started. The agent hands in a reader of the machine's own /proc
// and its own pid: a host root may show another machine, or a fixture tree in tests.
ProcessFacts OwnProcessFacts(const collectors::ProcFs& procfs, int32_t pid,
                             const common::Clock& clock);

// The threads of this process as the kernel lists them, at least 1. `own` is the machine the
// agent runs on (its /proc/self/task), whatever host root the collectors read.
int64_t LiveThreads(const common::HostPaths& own);

// The collection scheduler's counters.
struct BuiltInCounters {
  const std::atomic<int64_t>* BuiltInProcesNum = nullptr;
  const std::atomic<int64_t>* BuiltInCurrentLatency = nullptr;
  const std::atomic<int64_t>* BuiltInMaxLatency = nullptr;
  const std::atomic<int64_t>* LastUploadTime = nullptr;
};

// Where each group's values come from; all of them outlive the statistics.
struct StatsSources {
  const delivery::TransferStats& transfer;
  const heartbeat::HeartbeatStats& hbs;
  const plugins::PluginStats& plugins;
  const PushStats& push;
  BuiltInCounters builtin;
  const delivery::GrpcCache& transfer_pool;  // GGrpcCache
  const delivery::GrpcCache& hbs_pool;       // HbsGrpcCache
  // UnmarshalFailedNum of the spool refill; unset reads 0.
  std::function<int64_t()> unmarshal_failed;
  // The machine the agent runs on, for the thread count when `process` gives none.
  const common::HostPaths& own_paths;
  ProcessFacts process;
};

class Stats {
 public:
  using Value = std::variant<int64_t, double, std::string, std::map<std::string, int64_t>,
                             std::map<std::string, std::vector<std::string>>>;
  // Group name -> statistics key (with its tag block) -> value.
  using Table = std::map<std::string, std::map<std::string, Value>>;

  explicit Stats(StatsSources sources) : src_(std::move(sources)) {}

  // Rebuilds the table from the sources.
  void setStatsuntime();
  // Rebuilds the table and answers it as JSON with sorted members: always the table this call
  // built, never one a concurrent request rebuilt meanwhile.
  std::string Answer();
  // A copy of the latest table.
  Table Snapshot() const;

  // A percentage as the "proc" group shows it: "%.2f", read back as a number.
  static double RoundPercent(double v);
  static std::string Render(const Table& table);

 private:
  void RebuildLocked();

  StatsSources src_;
  mutable std::shared_mutex statsLocker;
  Table stats;
};

}  // namespace agent::http
