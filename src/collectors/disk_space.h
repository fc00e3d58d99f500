// File-system capacity: the mount table filtered through the configuration's lists, and the
// kernel's statistics of each selected mount point. Also the list-matching rule that the disk
// I/O collector uses for block devices.
#pragma once

#include <sys/statfs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// True when `text` passes the list. A pattern matches when it finds a match anywhere in the text
// (RE2 syntax, not anchored). White mode: true when some pattern matches (an empty list selects
// nothing). Black mode: false when some pattern matches (an empty list lets everything pass).
// A pattern that does not compile matches nothing; it is logged at error level once per
// pattern text, so a bad list does not fill the log every run.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white);

// One line of the mount table that the lists select.
struct MountEntry {
  std::string MountDevice;
  std::string MountPoint;
  std::string ReadOnly;  // "1" or "0"

  bool operator==(const MountEntry&) const = default;
};

// A device or mount-point field of the mount table with its octal escapes ("\\040" for a space,
// "\\011", "\\012", "\\134") decoded.
std::string UnescapeMountField(std::string_view field);

// The selected entries of a mount table's text, in the order in which they were first taken.
// Names are unescaped before the lists see them. A device under /dev is kept once, at the shortest
// of its mount points.
std::vector<MountEntry> ParseMounts(std::string_view text, const config::FileSysConfig& lists);

// One file system's capacity.
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The capacity arithmetic on statfs results. Free space is what an unprivileged user can still
// write, so the blocks reserved for the superuser count neither as used nor as free.
absl::StatusOr<DeviceUsage> DeviceUsageFromStatfs(const struct statfs& st, std::string device,
                                                  std::string mount, std::string_view read_only);

// The statfs system call on a path. Tests hand in doubles that fail or never return.
using StatfsFunc = std::function<absl::StatusOr<struct statfs>(const std::string& path)>;
absl::StatusOr<struct statfs> RealStatfs(const std::string& path);

// The gauges that mirror this family's samples.
extern const MirrorTable kDiskSpaceMirrors;

class DiskSpace {
 public:
  static constexpr std::chrono::seconds kDefaultStatfsTimeout{5};

  // `statfs_timeout` bounds each statfs, waited for on `clock`.
  DiskSpace(const common::HostPaths& paths, metrics::Gauges& gauges,
            const config::ConfigStore& config, common::Clock& clock, StatfsFunc statfs = RealStatfs,
            common::Duration statfs_timeout = kDefaultStatfsTimeout);
  DiskSpace(const DiskSpace&) = delete;
  DiskSpace& operator=(const DiskSpace&) = delete;

  // The selected entries of the host's /proc/mounts, with the lists of the current configuration.
  absl::StatusOr<std::vector<MountEntry>> ListMountPoint() const;
  // statfs of the mount point under the host root. A statfs that has not returned within the
  // timeout is an error; while it stays stuck, later calls for the same mount point fail at once
  // instead of starting another thread, so at most one thread per mount point can hang.
  absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& device, const std::string& mount,
                                               std::string_view read_only);

  // The collector.
  model::CollectResult DfMetrics();

  // How many statfs calls are still stuck in their helper threads.
  size_t PendingStatfs() const;

 private:
  struct StatfsCall;
  absl::StatusOr<struct statfs> BoundedStatfs(const std::string& path);

  const common::HostPaths& paths_;
  metrics::Gauges& gauges_;
  const config::ConfigStore& config_;
  common::Clock& clock_;
  const StatfsFunc statfs_;
  const common::Duration statfs_timeout_;
  // Calls that did not return in time, by path; an entry leaves once its call has returned.
  mutable std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<StatfsCall>> pending_;
};

}  // namespace agent::collectors
