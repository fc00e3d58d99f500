#include "collectors/disk_space.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "common/file.h"
#include "common/format.h"
#include "common/parse.h"
#include "common/thread_name.h"
#include "log/logger.h"
#include "model/catalogue.h"
#include "re2/re2.h"

namespace agent::collectors {
namespace {

namespace cat = model::catalogue;

// Reports a pattern that does not compile the first time it is met. The lists come from the
// configuration, so the set stays as small as they are.
void ReportBadPattern(const std::string& pattern, const std::string& error) {
  static std::mutex mu;
  static std::set<std::string>* reported = new std::set<std::string>;
  {
    std::lock_guard lock(mu);
    if (!reported->insert(pattern).second) return;
  }
  log::ERRORF("[funcs][CheckRegexpList] invalid pattern %q, it matches nothing: %s\n", pattern,
              error);
}

bool AnyMatches(std::string_view text, const std::vector<std::string>& patterns) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // RE2 takes its own StringPiece here, which converts from neither view type on its own.
  const re2::StringPiece subject(text.data(), text.size());
  for (const std::string& pattern : patterns) {
    RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re.ok()) {
      ReportBadPattern(pattern, re.error());
      continue;
    }
    if (RE2::PartialMatch(subject, re)) return true;
  }
  return false;
}

// The gauges carry the unrounded figures under the device and mount point.
constexpr MirrorRow kDiskSpaceRows[] = {
    // clang-format off
    {cat::DiskFree.Name,              &metrics::Gauges::ProDfFree,            TagKeys("device", "mount"), Pruning::kUnproduced},
    {cat::DiskUsed.Name,              &metrics::Gauges::ProDfUsed,            TagKeys("device", "mount"), Pruning::kUnproduced},
    {cat::DiskFreePercent.Name,       &metrics::Gauges::ProDfFreePercent,     TagKeys("device", "mount"), Pruning::kUnproduced},
    {cat::DiskUsedPercent.Name,       &metrics::Gauges::ProDfUsedPercent,     TagKeys("device", "mount"), Pruning::kUnproduced},
    {cat::DiskInodesFree.Name,        &metrics::Gauges::ProInodesFree,        TagKeys("device", "mount"), Pruning::kUnproduced},
    {cat::DiskInodesUsed.Name,        &metrics::Gauges::ProInodesUsed,        TagKeys("device", "mount"), Pruning::kUnproduced},
    {cat::DiskInodesFreePercent.Name, &metrics::Gauges::ProInodesFreePercent, TagKeys("device", "mount"), Pruning::kUnproduced},
    {cat::DiskInodesUsedPercent.Name, &metrics::Gauges::ProInodesUsedPercent, TagKeys("device", "mount"), Pruning::kUnproduced},
    // clang-format on
};

}  // namespace

const MirrorTable kDiskSpaceMirrors = kDiskSpaceRows;

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  bool matched = AnyMatches(text, patterns);
  return white ? matched : !matched;
}

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      const int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xFF) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMounts(std::string_view text, const config::FileSysConfig& lists) {
  std::vector<MountEntry> out;
  common::ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> words = common::Fields(line);
    if (words.size() < 4) return;
    // The kernel writes a space, tab, line feed or backslash in a name as an octal escape.
    const std::string dev_text = UnescapeMountField(words[0]);
    const std::string point_text = UnescapeMountField(words[1]);
    const std::string_view dev = dev_text, point = point_text, type = words[2], opts = words[3];
    bool selected = CheckRegexpList(dev, lists.mount_device.whitelist, true) ||
                    CheckRegexpList(point, lists.mount_point.whitelist, true) ||
                    CheckRegexpList(type, lists.file_system.whitelist, true);
    if (!selected) return;
    if (!CheckRegexpList(dev, lists.mount_device.blacklist, false) ||
        !CheckRegexpList(point, lists.mount_point.blacklist, false) ||
        !CheckRegexpList(type, lists.file_system.blacklist, false)) {
      return;
    }
    std::string read_only = opts.size() >= 3 && opts.starts_with("ro,") ? "1" : "0";
    if (dev.starts_with("/dev")) {
      for (MountEntry& e : out) {
        if (e.MountDevice != dev) continue;
        // The shortest mount point names a device best; the flag stays that of its first line.
        if (point.size() < e.MountPoint.size()) e.MountPoint = std::string(point);
        return;
      }
    }
    out.push_back({std::string(dev), std::string(point), std::move(read_only)});
  });
  return out;
}

absl::StatusOr<DeviceUsage> DeviceUsageFromStatfs(const struct statfs& st, std::string device,
                                                  std::string mount, std::string_view read_only) {
  auto ro = common::ParseFloat(read_only);
  if (!ro.ok()) return ro.status();
  const uint64_t blocks = st.f_blocks, bfree = st.f_bfree, bavail = st.f_bavail;
  const uint64_t files = st.f_files, ffree = st.f_ffree, frsize = st.f_frsize;
  DeviceUsage u;
  u.MountDevice = std::move(device);
  u.MountPoint = std::move(mount);
  u.BlocksAll = blocks * frsize;
  // A file system may report more free than in all (some network and fuse ones do): nothing is
  // used then, rather than an unsigned difference that wraps.
  const uint64_t bused = blocks > bfree ? blocks - bfree : 0;
  const uint64_t iused = files > ffree ? files - ffree : 0;
  u.BlocksUsed = bused * frsize;
  u.BlocksFree = bavail * frsize;
  const double used = static_cast<double>(bused);
  const double usable = used + static_cast<double>(bavail);
  // Nothing used and nothing an unprivileged user may write is a full disk for that user;
  // dividing would give NaN.
  u.BlocksUsedPercent = blocks == 0 || usable == 0 ? 100 : std::min(100.0, used * 100 / usable);
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = files;
  u.InodesFree = ffree;
  u.InodesUsed = iused;
  u.InodesUsedPercent =
      files == 0 ? 100 : static_cast<double>(iused) * 100 / static_cast<double>(files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  u.ReadOnly = *ro;
  return u;
}

absl::StatusOr<struct statfs> RealStatfs(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return common::ErrnoError("statfs " + path, errno);
  }
  return st;
}

// One statfs on its helper thread. The waiter and the thread share it; whoever finishes last
// frees it, so a thread that returns long after its waiter gave up touches nothing else.
struct DiskSpace::StatfsCall {
  std::mutex mu;
  bool done = false;
  absl::StatusOr<struct statfs> result = absl::UnknownError("statfs has not returned");
  // Stopped when the call returns: it wakes the waiter's sleep on the clock.
  std::stop_source returned;
};

DiskSpace::DiskSpace(const common::HostPaths& paths, metrics::Gauges& gauges,
                     const config::ConfigStore& config, common::Clock& clock, StatfsFunc statfs,
                     common::Duration statfs_timeout)
    : paths_(paths),
      gauges_(gauges),
      config_(config),
      clock_(clock),
      statfs_(std::move(statfs)),
      statfs_timeout_(statfs_timeout) {}

absl::StatusOr<std::vector<MountEntry>> DiskSpace::ListMountPoint() const {
  auto text = common::ToString(paths_.Proc("mounts"));
  if (!text.ok()) return text.status();
  auto cfg = config_.Get();
  return ParseMounts(*text, cfg->collector.filesys);
}

size_t DiskSpace::PendingStatfs() const {
  std::lock_guard lock(pending_mu_);
  size_t n = 0;
  for (const auto& [path, call] : pending_) {
    std::lock_guard call_lock(call->mu);
    n += !call->done;
  }
  return n;
}

absl::StatusOr<struct statfs> DiskSpace::BoundedStatfs(const std::string& path) {
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(path);
    if (it != pending_.end()) {
      bool stuck;
      {
        std::lock_guard call_lock(it->second->mu);
        stuck = !it->second->done;
      }
      if (stuck) {
        return absl::DeadlineExceededError("statfs " + path +
                                           " has not returned since an earlier run, skipped");
      }
      pending_.erase(it);
    }
  }
  auto call = std::make_shared<StatfsCall>();
  try {
    std::thread([call, fn = statfs_, path] {
      common::SetThreadName("statfs");
      absl::StatusOr<struct statfs> r = fn(path);
      {
        std::lock_guard lock(call->mu);
        call->result = std::move(r);
        call->done = true;
      }
      call->returned.request_stop();
    }).detach();
  } catch (const std::system_error& e) {
    return absl::ResourceExhaustedError(std::string("statfs thread for ") + path +
                                        " not started: " + e.what());
  }
  clock_.SleepUntil(clock_.Monotonic() + statfs_timeout_, call->returned.get_token());
  {
    std::lock_guard call_lock(call->mu);
    if (call->done) return std::move(call->result);
  }
  // Returning between the check and here only leaves an entry that the next visit drops.
  {
    std::lock_guard lock(pending_mu_);
    pending_[path] = call;
  }
  return absl::DeadlineExceededError(common::Sprintf(
      "statfs %s has not returned within %dms", path,
      std::chrono::duration_cast<std::chrono::milliseconds>(statfs_timeout_).count()));
}

absl::StatusOr<DeviceUsage> DiskSpace::BuildDeviceUsage(const std::string& device,
                                                        const std::string& mount,
                                                        std::string_view read_only) {
  auto st = BoundedStatfs(paths_.Host(mount));
  if (!st.ok()) return st.status();
  return DeviceUsageFromStatfs(*st, device, mount, read_only);
}

model::CollectResult DiskSpace::DfMetrics() {
  auto mounts = ListMountPoint();
  if (!mounts.ok()) {
    log::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status());
    return std::nullopt;
  }
  Emitter emit(gauges_, kDiskSpaceMirrors);
  for (const MountEntry& m : *mounts) {
    auto du = BuildDeviceUsage(m.MountDevice, m.MountPoint, m.ReadOnly);
    if (!du.ok()) {
      log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", du.status(), m.MountDevice,
                 m.MountPoint);
      continue;
    }
    if (du->BlocksAll == 0) continue;
    Record r{.tags = {"device=" + du->MountDevice, "mount=" + du->MountPoint}};
    // A file system without inodes (some report none) has samples of its space but never had
    // gauges: those come with the inode figures.
    const bool mirrored = du->InodesAll != 0;
    auto add = [&](const cat::Metric& metric, double v) {
      r.metric = metric.Name;
      r.value = v;
      if (mirrored) {
        emit.Emit(r);
      } else {
        emit.SampleOnly(r);
      }
    };
    add(cat::DiskUsed, static_cast<double>(du->BlocksUsed));
    add(cat::DiskFree, static_cast<double>(du->BlocksFree));
    add(cat::DiskUsedPercent, du->BlocksUsedPercent);
    add(cat::DiskFreePercent, du->BlocksFreePercent);
    add(cat::DiskFsReadOnly, du->ReadOnly);
    if (du->InodesAll == 0) continue;
    add(cat::DiskInodesUsed, static_cast<double>(du->InodesUsed));
    add(cat::DiskInodesFree, static_cast<double>(du->InodesFree));
    add(cat::DiskInodesUsedPercent, du->InodesUsedPercent);
    add(cat::DiskInodesFreePercent, du->InodesFreePercent);
  }
  // The series of mounts that are no longer selected go; those of listed mounts whose statfs
  // failed this time stay.
  for (const MountEntry& m : *mounts) {
    emit.KeepTags({"device=" + m.MountDevice, "mount=" + m.MountPoint});
  }
  emit.Prune();
  if (emit.empty()) return std::nullopt;
  return emit.TakeSamples();
}

}  // namespace agent::collectors
