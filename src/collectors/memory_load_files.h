// Memory and swap (/proc/meminfo), the load averages (/proc/loadavg) and the system's open file
// handles against the smaller of the kernel's limit and the hard "nofile" limit for all users.
// None of them keeps state between runs, apart from the memory gauges' one-time registration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/emitter.h"
#include "common/host_paths.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "model/metric.h"

namespace agent::collectors {

// One reading of /proc/meminfo, in kibibytes as the file gives them.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, 0 when more is free than there is
  uint64_t SwapFree = 0;
};

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// Pure parsers of the files' text.
Mem ParseMemInfo(std::string_view text);
absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text);

absl::StatusOr<Mem> MemInfo(const common::HostPaths& paths);
absl::StatusOr<Loadavg> LoadAvg(const common::HostPaths& paths);

// The error a limits file without a "* hard nofile N" line gives. Callers compare with ==:
// the value carries a payload no other error has, so only this very value matches.
const absl::Status& LimitUnable();

// Mode 0: the words of the file's first line. Mode 1: the four words of the first line that
// sets the hard "nofile" limit for all users, or LimitUnable(). Other modes: "bad mode".
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

// The gauges that mirror this family's samples.
extern const MirrorTable kMemoryLoadFilesMirrors;

class MemoryLoadFiles {
 public:
  MemoryLoadFiles(const common::HostPaths& paths, metrics::Gauges& gauges,
                  metrics::Registry& registry);

  model::CollectResult MemMetrics();
  model::CollectResult LoadAvgMetrics();
  model::CollectResult OpenFileNum();

 private:
  const common::HostPaths& paths_;
  metrics::Gauges& gauges_;
  metrics::Registry& registry_;
  // Read and written by the memory group's task only.
  bool registerMem = false;
};

}  // namespace agent::collectors
