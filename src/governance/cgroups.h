// Resource limits: the agent raises its own priority a little and, on kernels newer than the 2.6
// series, joins two version-1 control groups that cap its CPU time and its memory. The mount
// table and the group tree are read and written under the host root, so tests run on fixture
// trees and never touch the real host's groups.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "config/config.h"

namespace agent::governance {

// The kernel release of the system identification, e.g. "6.1.0-13-amd64".
absl::StatusOr<std::string> KernelRelease();
// Sets the nice value of every thread of process `pid`.
absl::Status SetProcessNice(pid_t pid, int nice);

// The CPU quota in µs per 100 ms period: the integer part of `limit.cpu` (at least 1) × 1000.
int64_t CpuQuotaUs(double limit_cpu);
// The memory cap in bytes: `limit.memory` MiB (at least 1); hosts above 127 GiB (`mem_total_kib`)
// get 1 GiB whatever the setting says. 0 means the host's memory is unknown.
int64_t MemoryCapBytes(int32_t limit_memory, uint64_t mem_total_kib);

class CGroups {
 public:
  using ReleaseFn = std::function<absl::StatusOr<std::string>()>;
  using NiceFn = std::function<absl::Status(pid_t, int)>;

  // Tests hand in the kernel release, the priority call and a process id of their own.
  CGroups(config::ConfigStore& config, const common::HostPaths& paths, common::Clock& clock,
          ReleaseFn release = KernelRelease, NiceFn nice = SetProcessNice,
          pid_t pid = 0 /* 0: this process */);

  void SetCGroupSwitch();
  void DeleteCGroupsMountPoint(std::stop_token stop = {});
  void StartCGroup(uint64_t memTotal, std::stop_token stop = {});

  absl::Status findCGroupsMountPoint();
  void LimitCpu(const std::string& dir, const std::string& cfsPeriodUs,
                const std::string& cfsQuotaUs);
  void LimitMem(const std::string& dir, const std::string& memBytes);
  void AddTask(pid_t pid);
  void SetPriority(pid_t pid, int nice);
  void removeFile(const std::string& wholePath);

  bool CGroupCpuSwitch() const { return CGroupCpuSwitch_; }
  bool CGroupMemSwitch() const { return CGroupMemSwitch_; }
  // Read by the disk I/O collector to pick the field count of /proc/diskstats.
  const std::string& ReleaseVersion() const { return ReleaseVersion_; }
  // Host paths as the mount table names them (without the host root).
  const std::string& CGroupDir() const { return CGroupDir_; }
  const std::string& CGroupDirCpu() const { return CGroupDirCpu_; }
  const std::string& CGroupDirMem() const { return CGroupDirMem_; }

 private:
  config::ConfigStore& config_;
  const common::HostPaths& paths_;
  common::Clock& clock_;
  ReleaseFn release_;
  NiceFn nice_;
  pid_t pid_;

  bool CGroupCpuSwitch_ = false;
  bool CGroupMemSwitch_ = false;
  std::string ReleaseVersion_;
  std::string CGroupDir_, CGroupDirCpu_, CGroupDirMem_;
};

}  // namespace agent::governance
