// Block-device activity: the history loop reads /proc/diskstats about once a second and keeps the
// two newest readings of each device; the collector turns each pair into rates, wait and busy
// percent for the devices that the configuration's device lists select.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/emitter.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "config/config.h"
#include "metrics/gauges.h"
#include "model/metric.h"

namespace agent::collectors {

// One device in one reading of /proc/diskstats. Words after the fourteenth (discard and flush
// counters of newer kernels) are not kept.
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;  // 512 bytes each
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  // When the reading started, the same for every device of it. Windows are measured on the
  // monotonic reading, so a stepped wall clock does not stretch or invert them.
  common::WallTime TS;
  common::MonoTime MonoTS;

  bool operator==(const DiskStats&) const = default;
};

// Slot 0 the newest reading, slot 1 the one before (empty for a device seen once).
using DiskStatsPair = std::array<std::optional<DiskStats>, 2>;
using DiskStatsMap = std::map<std::string, DiskStatsPair, std::less<>>;

// The kernel's major and minor version, which fix how many words a /proc/diskstats line has.
struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  // True when a line of `words` words is what this kernel writes: 14 before 4.18, 18 from 4.18
  // to 5.4, 20 from 5.5 on. Logs the mismatch otherwise.
  bool Compare(size_t words) const;
};

// The version from a release text such as "4.18.0-305.el8.x86_64".
absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release);
// GeneKernelVersion and Compare together; a release that does not parse gives false.
bool CheckKernelRelease(std::string_view release, size_t words);

// The devices of a /proc/diskstats text, in file order, stamped with `ts` and `mono`. Devices
// never read since boot, and lines whose word count does not fit `release`, are skipped; a
// number that does not parse fails the whole text.
absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                                      std::string_view release, common::WallTime ts,
                                                      common::MonoTime mono = {});

// Differences slot 0 minus slot 1, unsigned. The millisecond fields (MsecRead, MsecWrite,
// MsecTotal) are 32-bit numbers in the kernel's text and are differenced modulo 2^32, so a field
// that wrapped gives the time that passed, not a huge number.
uint64_t IOReadSectors(const DiskStats& s0, const DiskStats& s1);
uint64_t IOReadRequests(const DiskStats& s0, const DiskStats& s1);
uint64_t IOWriteRequests(const DiskStats& s0, const DiskStats& s1);
uint64_t IOWriteSectors(const DiskStats& s0, const DiskStats& s1);
uint64_t IOMsecTotal(const DiskStats& s0, const DiskStats& s1);
uint64_t IOReadMerged(const DiskStats& s0, const DiskStats& s1);
uint64_t IOWriteMerged(const DiskStats& s0, const DiskStats& s1);
// Whole milliseconds of wait per completed request in the window, 0 when none completed.
uint64_t IOAwait(const DiskStats& s0, const DiskStats& s1);
// The window in whole milliseconds, 0 when slot 1 is not older.
uint64_t TS(const DiskStats& s0, const DiskStats& s1);
// True when one of the 64-bit counters (requests, merges, sectors) is lower in slot 0 (the
// device's statistics restarted) or a millisecond field stepped back (its difference modulo 2^32
// is over half the range): the window has no meaningful difference.
bool CountersWentBackwards(const DiskStats& s0, const DiskStats& s1);

using DeltaFunc = uint64_t (*)(const DiskStats&, const DiskStats&);

// The cache view's JSON: an object keyed by device, each value [slot0, slot1] with null for an
// empty slot; "TS" is RFC 3339 with fractional seconds and the local offset.
std::string DiskStatsJson(const DiskStatsMap& table);

// The gauges that mirror this family's samples.
extern const MirrorTable kDiskIoMirrors;

class DiskIo {
 public:
  // `release` gives the kernel release text recorded at start-up.
  DiskIo(const common::HostPaths& paths, metrics::Gauges& gauges, const config::ConfigStore& config,
         common::Clock& clock, std::function<std::string()> release);

  // One reading of the host's /proc/diskstats.
  absl::StatusOr<std::vector<DiskStats>> ListDiskStats() const;
  // Takes a reading and pushes it into the table. Called by the history loop only.
  absl::Status UpdateDiskStats();

  // A copy of the table for the cache view.
  DiskStatsMap GetDiskStats() const;
  // `fn` applied to the device's pair; 0 when the device is unknown or has no older reading.
  uint64_t IODelta(std::string_view device, DeltaFunc fn) const;

  // The collector. A device whose statistics restarted is skipped for that window; the gauge
  // series of devices no longer in the table or no longer selected are removed.
  model::CollectResult IOStatsMetrics();

 private:
  uint64_t IODeltaLocked(std::string_view device, DeltaFunc fn) const;

  const common::HostPaths& paths_;
  metrics::Gauges& gauges_;
  const config::ConfigStore& config_;
  common::Clock& clock_;
  const std::function<std::string()> release_;
  // Both tables are guarded by dsLock; the temporary one only lives through a rebuild.
  mutable std::shared_mutex dsLock;
  DiskStatsMap diskStatsMap;
  DiskStatsMap diskStatsMapTemp;
};

}  // namespace agent::collectors
