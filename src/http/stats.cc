/*
 * Builds the statistics table that "/api/stats" answers and renders it as JSON. RebuildLocked
 * reads every source's counters, pool figures and process facts into a fresh Table under the
 * exclusive lock, then moves it into place. Snapshot copies under the shared lock, so it sees
 * either the old table or the new one, never a partial one. Answer rebuilds and renders within one
 * exclusive hold, which is why its JSON is the table it built. OwnProcessFacts wraps a ProcFs
 * reader in closures that share one cached start time, and LiveThreads counts the agent's own
 * tasks.
 */
#include "http/stats.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "collectors/procfs.h"
#include "common/local_time.h"
#include "model/json_writer.h"

namespace agent::http {
namespace {

// Appends the shared tag block to a bare name, so "kestrel3.collect.threads" becomes that name
// directly followed by kStatsTags, with no separator.
std::string Key(std::string_view name) {
  std::string k(name);
  k += kStatsTags;
  return k;
}

// A counter the scheduler did not hand in (a null pointer) reads 0, so its key is still shown.
int64_t Read(const std::atomic<int64_t>* counter) {
  return counter != nullptr ? counter->load(std::memory_order_relaxed) : 0;
}

// Writes a value by its variant alternative. Four alternatives are tested in turn; the map of
// string lists is the only one left for the last branch, so std::get there cannot throw.
void AppendValue(const Stats::Value& v, model::JsonWriter& w) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    w.Int(*i);
  } else if (const double* d = std::get_if<double>(&v)) {
    w.Double(*d);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else if (const auto* nums = std::get_if<std::map<std::string, int64_t>>(&v)) {
    w.BeginObject();
    for (const auto& [k, n] : *nums) w.Key(k).Int(n);
    w.EndObject();
  } else {
    w.BeginObject();
    for (const auto& [k, items] : std::get<std::map<std::string, std::vector<std::string>>>(v)) {
      w.Key(k).BeginArray();
      for (const std::string& item : items) w.String(item);
      w.EndArray();
    }
    w.EndObject();
  }
}

}  // namespace

ProcessFacts OwnProcessFacts(const collectors::ProcFs& procfs, int32_t pid,
                             const common::Clock& clock) {
  // The start time never changes: read once, it spares every later answer two reads of
  // /proc/<pid>/stat and two of /proc/stat.
  struct StartCache {
    std::mutex mu;
    std::optional<int64_t> ms;
  };
  // The cache is held by shared_ptr because both the CPU and the create-time closures copy
  // start_ms and must share one value for as long as either lives. A failed read is not stored, so
  // the next call tries /proc again.
  auto cache = std::make_shared<StartCache>();
  auto start_ms = [&procfs, pid, cache]() -> absl::StatusOr<int64_t> {
    std::lock_guard lock(cache->mu);
    if (cache->ms) return *cache->ms;
    auto ms = procfs.CreateTimeMs(pid);
    if (ms.ok()) cache->ms = *ms;
    return ms;
  };
  ProcessFacts facts;
  // procfs and clock are captured by reference, so the returned facts must not outlive them.
  facts.GetMemUsage = [&procfs, pid]() -> absl::StatusOr<int64_t> {
    auto rss = procfs.RssBytes(pid);
    if (!rss.ok()) return rss.status();
    // The shift truncates to whole MiB: 1,572,864 bytes (1.5 MiB) answers 1.
    return static_cast<int64_t>(*rss >> 20);
  };
  facts.GetCPUPercent = [&procfs, pid, &clock, start_ms]() -> absl::StatusOr<double> {
    auto cpu = procfs.CpuSeconds(pid);
    if (!cpu.ok()) return cpu.status();
    auto start = start_ms();
    if (!start.ok()) return start.status();
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
            .count();
    // The start is known to the boot second only: right after it the wall time may be none.
    if (now_ms <= *start) return absl::UnavailableError("no wall time since the start yet");
    // Example: 3 CPU seconds over 60,000 ms since the start gives 3 / 60 * 100 = 5 percent.
    return *cpu / (static_cast<double>(now_ms - *start) / 1000.0) * 100.0;
  };
  facts.GetCreateTime = [start_ms]() -> absl::StatusOr<common::WallTime> {
    auto ms = start_ms();
    if (!ms.ok()) return ms.status();
    return common::WallTime(std::chrono::milliseconds(*ms));
  };
  return facts;
}

int64_t LiveThreads(const common::HostPaths& own) {
  // Lists the task directory of the agent's own /proc through `own`, not the collectors' host
  // root; failing to open it answers the minimum of 1 rather than an error.
  DIR* dir = ::opendir(own.Proc("self/task").c_str());
  if (dir == nullptr) return 1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".." (and any name starting with a dot); each other entry is one task.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n : 1;
}

// Rounds through text: 12.3456 prints "12.35" and reads back as the double nearest 12.35.
double Stats::RoundPercent(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

// The lock is exclusive because RebuildLocked replaces `stats`.
void Stats::setStatsuntime() {
  std::unique_lock lock(statsLocker);
  RebuildLocked();
}

std::string Stats::Answer() {
  std::unique_lock lock(statsLocker);
  RebuildLocked();
  return Render(stats);
}

// The shared lock lets snapshots copy side by side; they wait only while a rebuild holds the lock.
Stats::Table Stats::Snapshot() const {
  std::shared_lock lock(statsLocker);
  return stats;
}

// `next` starts empty, so a fact that fails this time leaves its key out rather than keeping the
// previous table's value.
void Stats::RebuildLocked() {
  const delivery::TransferStats& t = src_.transfer;
  Table next;

  auto& transfer_conn = next["transferconninfo"];
  transfer_conn[Key("kestrel3.create.grpc.transfer.connections")] =
      t.TransferCreateGrpcConnections.load();
  transfer_conn[Key("kestrel3.current.grpc.transfer.connections.num")] =
      src_.transfer_pool.GetConnNums();
  transfer_conn[Key("kestrel3.current.grpc.transfer.connections.time")] =
      src_.transfer_pool.GetConnInfo();

  auto& hbs_conn = next["hbsconninfo"];
  hbs_conn[Key("kestrel3.create.grpc.hbs.connections")] = src_.hbs.HbsCreateGrpcConnections.load();
  hbs_conn[Key("kestrel3.current.grpc.hbs.connections.num")] = src_.hbs_pool.GetConnNums();
  hbs_conn[Key("kestrel3.current.grpc.hbs.connections.time")] = src_.hbs_pool.GetConnInfo();

  const BuiltInCounters& b = src_.builtin;
  auto& buildin = next["buildin"];
  buildin[Key("kestrel3.collect.build.in.data")] = Read(b.BuiltInProcesNum);
  buildin[Key("kestrel3.collect.build.current.latency")] = Read(b.BuiltInCurrentLatency);
  buildin[Key("kestrel3.collect.build.max.latency")] = Read(b.BuiltInMaxLatency);

  auto& plugin = next["plugin"];
  plugin[Key("kestrel3.collect.plugin.current.latency")] = src_.plugins.GetCurrentLatencyMap();
  plugin[Key("kestrel3.collect.plugin.max.latency")] = src_.plugins.GetMaxLantencyMap();
  plugin[Key("kestrel3.collect.plugin.failed.num")] = src_.plugins.GetFailedNumMap();
  plugin[Key("kestrel3.collect.plugin.skipped.num")] = src_.plugins.GetSkippedNumMap();

  auto& data = next["data"];
  // The total is the built-in processed count plus the plugins' processed count.
  data[Key("kestrel3.collect.total.data")] =
      Read(b.BuiltInProcesNum) + src_.plugins.PluginProcesNum.load();
  data[Key("kestrel3.collect.success.data")] = t.TransferSuccessNum.load();
  // Each counter is read afresh here, so the difference may not match the keys beside it.
  data[Key("kestrel3.collect.failed.data")] =
      std::fabs(static_cast<double>(Read(b.BuiltInProcesNum) + src_.plugins.PluginProcesNum.load() -
                                    t.TransferSuccessNum.load()));
  data[Key("kestrel3.collect.plugin.data")] = src_.plugins.PluginProcesNum.load();
  data[Key("kestrel3.retry.request")] = t.TransferRetryNum.load();
  data[Key("kestrel3.gray.retry.request")] = t.TransferGrayRetryNum.load();
  data[Key("kestrel3.fill.point.unmarshall.failed.nums")] =
      src_.unmarshal_failed ? src_.unmarshal_failed() : int64_t{0};

  auto& third = next["thirdpart"];
  third[Key("kestrel3.thirdpart.success.data")] = t.ThirdPartSuccessNum.load();
  third[Key("kestrel3.thirdpart.failed.req")] = src_.push.ThirdPartFailedNum.load();
  third[Key("kestrel3.thirdpart.invalid.points")] = t.ThirdPartInvalidPoints.load();
  third[Key("kestrel3.thirdpart.transfer.current.latency")] = t.ThirdPartCurrentLatency.load();
  third[Key("kestrel3.thirdpart.transfer.max.latency")] = t.ThirdPartMaxLatency.load();
  third[Key("kestrel3.thirdpart.gray.success.data")] = t.ThirdPartGraySuccessNum.load();
  third[Key("kestrel3.thirdpart.gray.transfer.current.latency")] =
      t.ThirdPartGrayCurrentLatency.load();
  third[Key("kestrel3.thirdpart.gray.transfer.max.latency")] = t.ThirdPartGrayMaxLatency.load();
  third[Key("kestrel3.thirdpart.gray.failed.req")] = src_.push.ThirdPartGrayFailedNum.load();
  third[Key("kestrel3.thirdpart.gray.invalid.points")] = t.ThirdPartGrayInvalidPoints.load();

  auto& transfer = next["transfer"];
  transfer[Key("kestrel3.collect.transfer.current.latency")] = t.TransferCurrentLatency.load();
  transfer[Key("kestrel3.collect.transfer.max.latency")] = t.TransferMaxLatency.load();

  const ProcessFacts& p = src_.process;
  auto& proc = next["proc"];
  proc[Key("kestrel3.collect.LastUploadTime")] = Read(b.LastUploadTime);
  if (p.GetMemUsage) {
    if (auto mem = p.GetMemUsage(); mem.ok()) proc[Key("kestrel3.collect.memUsage(m)")] = *mem;
  }
  if (p.GetCPUPercent) {
    if (auto cpu = p.GetCPUPercent(); cpu.ok()) {
      proc[Key("kestrel3.collect.cpuPercent")] = RoundPercent(*cpu);
    }
  }
  // Clamped to at least 1 even when an injected `threads` function answers 0 or less.
  proc[Key(kThreadsKey)] =
      std::max<int64_t>(p.threads ? p.threads() : LiveThreads(src_.own_paths), 1);
  if (p.GetCreateTime) {
    if (auto start = p.GetCreateTime(); start.ok()) {
      // "%:z" writes the UTC offset with a colon, such as +08:00.
      proc[Key("kestrel3.collect.startTime")] =
          common::FormatLocalTime(*start, "%Y-%m-%dT%H:%M:%S%:z");
    }
  }
  stats = std::move(next);
}

// std::map iterates in key order, so groups and keys come out sorted and stable between calls.
// Render takes no lock itself; Answer calls it while it holds the exclusive lock.
std::string Stats::Render(const Table& table) {
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [group, members] : table) {
    w.Key(group).BeginObject();
    for (const auto& [key, value] : members) {
      w.Key(key);
      AppendValue(value, w);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace agent::http
