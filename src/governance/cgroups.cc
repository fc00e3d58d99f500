/*
 * Caps the agent's CPU and memory through version-1 control groups and lowers its nice value to
 * -5. SetCGroupSwitch sets the two switches from the config and the kernel release. StartCGroup
 * then finds the cgroup mount, writes the limits into the agent's two group directories and moves
 * the process into them. DeleteCGroupsMountPoint removes those directories. The group paths are
 * kept without the host root, and `paths_.Host` adds it only when the file system is touched.
 */
#include "governance/cgroups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/file.h"
#include "log/logger.h"
#include "log/stderr_log.h"

namespace agent::governance {
namespace {

namespace stdlog = log::stderr_log;

// 127 × 1048576 KiB, the host-memory bound above which MemoryCapBytes gives a fixed 1 GiB.
constexpr uint64_t k127GiBInKiB = 133169152;
constexpr int64_t kOneGiB = 1073741824;

// Writes `value` (no line end) with mode 0644, as the control-group files expect.
absl::Status WriteValue(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::ErrnoError("open " + path, errno);
  bool ok = common::WriteFully(fd, value);
  // errno is saved before close, which could overwrite it and report the wrong cause of a failed
  // write.
  int err = errno;
  ::close(fd);
  if (!ok) return common::ErrnoError("write " + path, err);
  return absl::OkStatus();
}

// Creates `dir` and its missing parents with mode 0777 (before the umask).
absl::Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return absl::InternalError("mkdir " + dir + ": " + ec.message());
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::string> KernelRelease() {
  struct utsname u;
  if (::uname(&u) != 0) return common::ErrnoError("uname", errno);
  // The length is bounded by the array, so a release filling it without a terminator is still read
  // within it.
  return std::string(u.release, ::strnlen(u.release, sizeof u.release));
}

int64_t CpuQuotaUs(double limit_cpu) {
  // NaN, infinities and values below 1 fall back to 1; the fraction is dropped, so 2.7 gives 2.
  int64_t percent = std::isfinite(limit_cpu) && limit_cpu >= 1 && limit_cpu < 1e12
                        ? static_cast<int64_t>(limit_cpu)
                        : 1;
  if (std::isfinite(limit_cpu) && limit_cpu >= 1e12) percent = 1000000000000;
  // With the 100000 µs period written by StartCGroup, the quota is `percent` per cent of one CPU:
  // 2 gives 2000 µs per 100 ms. The 1e12 ceiling keeps the product inside int64.
  return percent * 100000 / 100;
}

int64_t MemoryCapBytes(int32_t limit_memory, uint64_t mem_total_kib) {
  if (mem_total_kib > k127GiBInKiB) return kOneGiB;
  // The value is widened before the shift, so even the largest int32 fits: 512 MiB gives 536870912
  // bytes, and 0 or a negative setting gives 1 MiB.
  return static_cast<int64_t>(limit_memory < 1 ? 1 : limit_memory) << 20;
}

CGroups::CGroups(config::ConfigStore& config, const common::HostPaths& paths, common::Clock& clock,
                 ReleaseFn release, NiceFn nice, pid_t pid)
    : config_(config),
      paths_(paths),
      clock_(clock),
      release_(std::move(release)),
      nice_(std::move(nice)),
      pid_(pid != 0 ? pid : ::getpid()) {}

void CGroups::SetCGroupSwitch() {
  auto cfg = config_.Get();
  CGroupCpuSwitch_ = !cfg->limit.cpu_disable;
  CGroupMemSwitch_ = !cfg->limit.memory_disable;
  // If the release cannot be read, the switches keep their config values and ReleaseVersion_ stays
  // empty.
  auto release = release_();
  if (!release.ok()) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n", release.status());
    return;
  }
  ReleaseVersion_ = *release;
  // 2.6 kernels get neither group, whatever the config says.
  if (ReleaseVersion_.starts_with("2.6")) {
    CGroupCpuSwitch_ = false;
    CGroupMemSwitch_ = false;
    stdlog::Printf("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n",
                   ReleaseVersion_);
  } else {
    stdlog::Printf("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n",
                   ReleaseVersion_);
  }
}

absl::Status CGroups::findCGroupsMountPoint() {
  auto text = common::ToString(paths_.Proc("self/mounts"));
  if (!text.ok()) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.status());
    return text.status();
  }
  bool found = false;
  // The first line whose file-system type is "cgroup" wins, and later lines are skipped.
  common::ForEachLine(*text, [this, &found](std::string_view line) {
    if (found) return;
    // Fields are split at single blanks, as the kernel writes them.
    std::string_view fields[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      size_t end = line.find(' ', start);
      if (end == std::string_view::npos) {
        if (i < 2) return;
        end = line.size();
      }
      fields[i] = line.substr(start, end - start);
      start = end + 1;
    }
    if (fields[2] != "cgroup") return;
    std::string_view mount = fields[1];
    size_t slash = mount.rfind('/');
    // The group root is the mount point without its last part: "/sys/fs/cgroup/cpu,cpuacct" gives
    // "/sys/fs/cgroup". A mount point with no slash gives an empty root and paths such as
    // "/cpu/kestrel3_agent".
    CGroupDir_ =
        std::string(slash == std::string_view::npos ? std::string_view() : mount.substr(0, slash));
    CGroupDirCpu_ = CGroupDir_ + "/cpu/kestrel3_agent";
    CGroupDirMem_ = CGroupDir_ + "/memory/kestrel3_agent";
    found = true;
  });
  if (!found) return absl::NotFoundError("cgroup is not mount");
  return absl::OkStatus();
}

void CGroups::DeleteCGroupsMountPoint(std::stop_token stop) {
  // When `stop` cuts the two-second wait short, nothing is removed.
  if (!clock_.SleepFor(std::chrono::seconds(2), stop)) return;
  if (absl::Status s = findCGroupsMountPoint(); !s.ok()) {
    log::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", s);
    return;
  }
  removeFile(CGroupDirCpu_);
  removeFile(CGroupDirMem_);
}

void CGroups::removeFile(const std::string& wholePath) {
  const std::string path = paths_.Host(wholePath);
  struct stat st;
  // A path that does not exist is left alone without a log line.
  if (::lstat(path.c_str(), &st) != 0) return;
  // A group directory goes with rmdir; its control files are not real files and go with it.
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) {
    absl::Status err = common::ErrnoError("remove " + path, errno);
    log::ERRORF("[cgroup][removeFile]  remove file err: %v\n", err);
    // The failure is also written to standard output, alongside the logger.
    std::string line = common::Sprintf("[cgroup] remove file err: %v\n", err);
    (void)common::WriteFully(1, line);
    return;
  }
  stdlog::Printf("[cgroup][removeFile] remove file: %s\n", path);
}

void CGroups::StartCGroup(uint64_t memTotal, std::stop_token stop) {
  if (!clock_.SleepFor(std::chrono::seconds(2), stop)) return;
  // The nice value is set even when both switches are off, so it is applied on 2.6 kernels too.
  SetPriority(pid_, -5);
  if (!CGroupCpuSwitch_ && !CGroupMemSwitch_) return;
  if (absl::Status s = findCGroupsMountPoint(); !s.ok()) {
    log::ERROR("[cgroup][StartCGroup] start cgroup failed,", s);
    return;
  }
  auto cfg = config_.Get();
  if (CGroupCpuSwitch_) {
    // The CPU period is fixed at 100000 µs, so CpuQuotaUs's quota reads as a share of that period.
    LimitCpu(CGroupDirCpu_, "100000", std::to_string(CpuQuotaUs(cfg->limit.cpu)));
  }
  if (CGroupMemSwitch_) {
    int64_t cap = MemoryCapBytes(cfg->limit.memory, memTotal);
    if (memTotal != 0) {
      // A memTotal of 0, an unknown host size, writes the cap but logs nothing.
      if (memTotal <= k127GiBInKiB) {
        log::INFOF("[cgroup][StartCGroup] Memory <= 127GB, %d, set cgroup limit memory as %d\n",
                   memTotal, cap);
      } else {
        log::INFOF("[cgroup][StartCGroup] Memory > 127GB, %d, set cgroup limit memory as 1GB\n",
                   memTotal);
      }
    }
    LimitMem(CGroupDirMem_, std::to_string(cap));
  }
  // The process joins the groups only after their limits are written, so it is never in a group
  // without its cap. A failed limit write still lets it join.
  AddTask(pid_);
}

void CGroups::LimitCpu(const std::string& dir, const std::string& cfsPeriodUs,
                       const std::string& cfsQuotaUs) {
  const std::string path = paths_.Host(dir);
  if (absl::Status s = MkdirAll(path); !s.ok()) {
    log::ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", path, s.message());
    return;
  }
  // The period goes in before the quota. If the period cannot be written, the quota is not written
  // either.
  if (absl::Status s = WriteValue(path + "/cpu.cfs_period_us", cfsPeriodUs); !s.ok()) {
    log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", s);
    return;
  }
  if (absl::Status s = WriteValue(path + "/cpu.cfs_quota_us", cfsQuotaUs); !s.ok()) {
    log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", s);
  }
}

void CGroups::LimitMem(const std::string& dir, const std::string& memBytes) {
  const std::string path = paths_.Host(dir);
  if (absl::Status s = MkdirAll(path); !s.ok()) {
    log::ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", path, s.message());
    return;
  }
  if (absl::Status s = WriteValue(path + "/memory.limit_in_bytes", memBytes); !s.ok()) {
    log::ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", s);
  }
}

void CGroups::AddTask(pid_t pid) {
  const std::string id = std::to_string(pid);
  (void)common::WriteFully(1, "add pid " + id + "\n");
  if (CGroupCpuSwitch_) {
    if (absl::Status s = WriteValue(paths_.Host(CGroupDirCpu_) + "/cgroup.procs", id); !s.ok()) {
      log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", s);
      // A failed CPU join also skips the memory join.
      return;
    }
  }
  if (CGroupMemSwitch_) {
    if (absl::Status s = WriteValue(paths_.Host(CGroupDirMem_) + "/cgroup.procs", id); !s.ok()) {
      log::ERROR("[cgroup][AddTask] failed to add memory tasks,", s);
    }
  }
}

void CGroups::SetPriority(pid_t pid, int nice) {
  if (absl::Status s = nice_(pid, nice); !s.ok()) {
    log::ERRORF("[cgroup][SetPriority] set nice error:%v\n", s);
    return;
  }
  log::INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

absl::Status SetProcessNice(pid_t pid, int nice) {
  // The nice value belongs to each thread on Linux, and the agent's threads are running by
  // now: set it on every one of them, so the whole process runs at the new priority (threads
  // started later inherit it from their creator).
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // This reads the real /proc rather than the host-root path, because the threads are those of a
  // local process.
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) {
    // Without a readable task list, only the thread whose id equals `pid` is changed.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) {
      return common::ErrnoError("setpriority", errno);
    }
    return absl::OkStatus();
  }
  int first_error = 0;
  while (dirent* e = ::readdir(d)) {
    // Entries that do not start with a digit, such as "." and "..", are not threads.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(e->d_name)), nice) != 0 &&
        first_error == 0 && errno != ESRCH) {
      first_error = errno;
    }
  }
  ::closedir(d);
  if (first_error != 0) return common::ErrnoError("setpriority", first_error);
  return absl::OkStatus();
}

}  // namespace agent::governance
