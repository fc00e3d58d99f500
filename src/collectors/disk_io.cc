/*
 * Reads /proc/diskstats into per-device readings, keeping only lines whose word count matches the
 * kernel release, and pushes each reading into a two-slot table per device under dsLock. The
 * difference helpers subtract slot 1 from slot 0. IOStatsMetrics holds a shared lock on the table,
 * turns each selected pair into per-second rates, wait and busy percent, and sends them through an
 * Emitter that mirrors them into gauges and prunes series that were not kept. A device yields
 * samples only after it has two readings at least a whole second apart. DiskStatsJson renders the
 * same table for the cache view.
 */
#include "collectors/disk_io.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "collectors/disk_space.h"
#include "common/excerpt.h"
#include "common/file.h"
#include "common/format.h"
#include "common/parse.h"
#include "log/logger.h"
#include "model/catalogue.h"
#include "model/records.h"

namespace agent::collectors {
namespace {

namespace cat = model::catalogue;

// A signed decimal number; the errors read like ParseUint's.
absl::StatusOr<int64_t> ParseInt(std::string_view s) {
  // The sign is stripped before ParseUint and applied afterwards. A negative value may reach 2^63,
  // one more than a positive one, so "-9223372036854775808" parses to INT64_MIN through the
  // unsigned 0 - v.
  bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = s;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) digits.remove_prefix(1);
  auto v = common::ParseUint(digits);
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + negative;
  if (!v.ok() || *v > limit) {
    // A magnitude above the limit and ParseUint's own out-of-range error both report "value out of
    // range"; any other failure reports "invalid syntax". The message quotes the text with its
    // sign.
    const char* why = v.ok() || v.status().code() == absl::StatusCode::kOutOfRange
                          ? "value out of range"
                          : "invalid syntax";
    return absl::InvalidArgumentError(common::Sprintf("parsing %q: %s", s, why));
  }
  return negative ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
}

// The kernel prints the millisecond fields as 32-bit unsigned numbers, so on a busy disk they
// wrap within weeks; their differences are taken modulo 2^32.
uint64_t Msec32Delta(uint64_t now, uint64_t before) { return static_cast<uint32_t>(now - before); }

// The kernel sums these fields over per-CPU counters without a lock, so a reading may be a few
// milliseconds below the one before. Modulo 2^32 that is a 49-day advance; a difference over half
// the range is taken for what it is, a step back.
bool Msec32SteppedBack(uint64_t now, uint64_t before) {
  // A wrap gives a small forward step: now 5 and before 0xFFFFFFF0 give 21. A step back gives a
  // huge one: now 100 and before 103 give 2^32-3, which is above INT32_MAX, so it counts as
  // stepped back.
  return Msec32Delta(now, before) > std::numeric_limits<int32_t>::max();
}

int64_t UnixSecond(common::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// RFC 3339 with the fraction's trailing zeros dropped and the local offset ("Z" when it is 0).
void AppendTime(common::WallTime t, std::string* out) {
  // Flooring keeps the nanoseconds in [0, 1e9). For example, 120000000 ns prints as "120000000"
  // and trims to ".12".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out->append(buf);
  if (nanos != 0) {
    std::string frac = common::Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out->push_back('.');
    out->append(frac);
  }
  // tm_gmtoff is in seconds east of UTC. An offset of -19800 prints "-05:30": 19800/3600 is 5, and
  // 19800/60%60 is 30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out->push_back('Z');
    return;
  }
  out->push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  out->append(common::Sprintf("%02d:%02d", off / 3600, off / 60 % 60));
}

// Each number is written with a trailing comma, so Device and TS can follow it directly. TS is the
// last field and closes the object.
void AppendDiskStatsJson(const DiskStats& s, std::string* out) {
  auto num = [out](std::string_view key, auto v) {
    out->push_back('"');
    out->append(key);
    out->append("\":");
    out->append(std::to_string(v));
    out->push_back(',');
  };
  out->push_back('{');
  num("Major", s.Major);
  num("Minor", s.Minor);
  out->append("\"Device\":");
  model::AppendJsonString(s.Device, out);
  out->push_back(',');
  num("ReadRequests", s.ReadRequests);
  num("ReadMerged", s.ReadMerged);
  num("ReadSectors", s.ReadSectors);
  num("MsecRead", s.MsecRead);
  num("WriteRequests", s.WriteRequests);
  num("WriteMerged", s.WriteMerged);
  num("WriteSectors", s.WriteSectors);
  num("MsecWrite", s.MsecWrite);
  num("IosInProgress", s.IosInProgress);
  num("MsecTotal", s.MsecTotal);
  num("MsecWeightedTotal", s.MsecWeightedTotal);
  out->append("\"TS\":\"");
  AppendTime(s.TS, out);
  out->append("\"}");
}

}  // namespace

// The rules as written: 4.18 fails the first test and meets Major == 4, so it wants 18. 5.4 wants
// 18, 5.5 wants 20, and 3.10 wants 14. Since this runs for every line, a mismatch logs once per
// line.
bool KernelVersion::Compare(size_t words) const {
  size_t want = 20;
  if (Major < 4 || (Major == 4 && Minor < 18)) {
    want = 14;
  } else if (Major == 4 || (Major == 5 && Minor <= 4)) {
    want = 18;
  }
  if (words == want) return true;
  log::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d",
      common::Sprintf("%d.%d", Major, Minor), words);
  return false;
}

// The text is split at every dot, and only the first two parts are parsed. "4.18.0-305.el8.x86_64"
// gives 4 and 18. "5" has a single part and fails. "5.15-rc1" fails on the minor version.
absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = release.find('.', start);
    parts.push_back(release.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) {
    log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n",
                release);
    return absl::InvalidArgumentError(common::Sprintf("InValid kernel version: %s", release));
  }
  KernelVersion v;
  auto major = ParseInt(parts[0]);
  if (!major.ok()) {
    return absl::InvalidArgumentError(
        common::Sprintf("parse major version: %s failed, err: %s", release, major.status()));
  }
  auto minor = ParseInt(parts[1]);
  if (!minor.ok()) {
    return absl::InvalidArgumentError(
        common::Sprintf("parse minor version: %s failed, err: %s", release, minor.status()));
  }
  v.Major = *major;
  v.Minor = *minor;
  return v;
}

// The release is parsed again for each line. A release that does not parse skips every line, so
// the reading comes out empty rather than as an error.
bool CheckKernelRelease(std::string_view release, size_t words) {
  auto v = GeneKernelVersion(release);
  if (!v.ok()) return false;
  return v->Compare(words);
}

absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                                      std::string_view release, common::WallTime ts,
                                                      common::MonoTime mono) {
  std::vector<DiskStats> out;
  absl::Status failed;
  // ForEachLine cannot be stopped, so after the first failure each remaining line returns at once.
  common::ForEachLine(text, [&](std::string_view line) {
    if (!failed.ok()) return;
    std::vector<std::string_view> words = common::Fields(line);
    if (words.size() < 4) return;
    // Word 3 is the count of completed reads. Only the exact text "0" is skipped.
    if (words[3] == "0") return;
    if (!CheckKernelRelease(release, words.size())) return;
    // Every count the kernel check accepts has the fourteen words read below; the check keeps a
    // short line from being read out of bounds should the counts ever change.
    if (words.size() < 14) return;
    DiskStats s;
    auto major = ParseInt(words[0]);
    auto minor = ParseInt(words[1]);
    if (!major.ok() || !minor.ok()) {
      failed = major.ok() ? minor.status() : major.status();
      return;
    }
    s.Major = *major;
    s.Minor = *minor;
    s.Device = std::string(words[2]);
    // The order of this array follows the kernel's columns, words 3 to 13.
    uint64_t* counters[] = {&s.ReadRequests,  &s.ReadMerged,  &s.ReadSectors,      &s.MsecRead,
                            &s.WriteRequests, &s.WriteMerged, &s.WriteSectors,     &s.MsecWrite,
                            &s.IosInProgress, &s.MsecTotal,   &s.MsecWeightedTotal};
    for (size_t i = 0; i < std::size(counters); ++i) {
      auto v = common::ParseUint(words[3 + i]);
      if (!v.ok()) {
        failed = v.status();
        return;
      }
      *counters[i] = *v;
    }
    s.TS = ts;
    s.MonoTS = mono;
    out.push_back(std::move(s));
  });
  if (!failed.ok()) return failed;
  return out;
}

// These are plain unsigned subtractions, so a 64-bit counter that fell wraps to a huge value.
// IOStatsMetrics runs CountersWentBackwards before using any of them.
uint64_t IOReadSectors(const DiskStats& s0, const DiskStats& s1) {
  return s0.ReadSectors - s1.ReadSectors;
}
uint64_t IOReadRequests(const DiskStats& s0, const DiskStats& s1) {
  return s0.ReadRequests - s1.ReadRequests;
}
uint64_t IOWriteRequests(const DiskStats& s0, const DiskStats& s1) {
  return s0.WriteRequests - s1.WriteRequests;
}
uint64_t IOWriteSectors(const DiskStats& s0, const DiskStats& s1) {
  return s0.WriteSectors - s1.WriteSectors;
}
uint64_t IOMsecTotal(const DiskStats& s0, const DiskStats& s1) {
  return Msec32Delta(s0.MsecTotal, s1.MsecTotal);
}
uint64_t IOReadMerged(const DiskStats& s0, const DiskStats& s1) {
  return s0.ReadMerged - s1.ReadMerged;
}
uint64_t IOWriteMerged(const DiskStats& s0, const DiskStats& s1) {
  return s0.WriteMerged - s1.WriteMerged;
}
// For example, 10 reads plus 30 writes make 40 requests. With 120 ms of reading and 280 ms of
// writing, the result is 400/40 = 10 ms. The division truncates.
uint64_t IOAwait(const DiskStats& s0, const DiskStats& s1) {
  uint64_t requests = IOReadRequests(s0, s1) + IOWriteRequests(s0, s1);
  if (requests == 0) return 0;
  return (Msec32Delta(s0.MsecRead, s1.MsecRead) + Msec32Delta(s0.MsecWrite, s1.MsecWrite)) /
         requests;
}
// IosInProgress is a current count rather than a counter, and MsecWeightedTotal is never
// differenced, so neither is tested.
bool CountersWentBackwards(const DiskStats& s0, const DiskStats& s1) {
  return s0.ReadRequests < s1.ReadRequests || s0.ReadMerged < s1.ReadMerged ||
         s0.ReadSectors < s1.ReadSectors || s0.WriteRequests < s1.WriteRequests ||
         s0.WriteMerged < s1.WriteMerged || s0.WriteSectors < s1.WriteSectors ||
         Msec32SteppedBack(s0.MsecRead, s1.MsecRead) ||
         Msec32SteppedBack(s0.MsecWrite, s1.MsecWrite) ||
         Msec32SteppedBack(s0.MsecTotal, s1.MsecTotal);
}
// duration_cast truncates, so 1.9995 s gives 1999. A window of zero or less gives 0.
uint64_t TS(const DiskStats& s0, const DiskStats& s1) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s0.MonoTS - s1.MonoTS).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::string DiskStatsJson(const DiskStatsMap& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [device, pair] : table) {
    if (!first) out.push_back(',');
    first = false;
    model::AppendJsonString(device, &out);
    out.append(":[");
    for (size_t i = 0; i < pair.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (pair[i]) {
        AppendDiskStatsJson(*pair[i], &out);
      } else {
        out.append("null");
      }
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

namespace {

// The gauges carry the unrounded rates and busy percent under the device name.
constexpr MirrorRow kDiskIoRows[] = {
    // clang-format off
    {cat::DiskIoUtil.Name,  &metrics::Gauges::ProIoUtil,       TagKeys("device"), Pruning::kUnproduced},
    {cat::DiskIoRead.Name,  &metrics::Gauges::ProIoReadBytes,  TagKeys("device"), Pruning::kUnproduced},
    {cat::DiskIoWrite.Name, &metrics::Gauges::ProIoWriteBytes, TagKeys("device"), Pruning::kUnproduced},
    // clang-format on
};

}  // namespace

const MirrorTable kDiskIoMirrors = kDiskIoRows;

DiskIo::DiskIo(const common::HostPaths& paths, metrics::Gauges& gauges,
               const config::ConfigStore& config, common::Clock& clock,
               std::function<std::string()> release)
    : paths_(paths),
      gauges_(gauges),
      config_(config),
      clock_(clock),
      release_(std::move(release)) {}

// Both clocks are read before the file, so the stamps mark the start of the reading. release_ is
// asked on every reading.
absl::StatusOr<std::vector<DiskStats>> DiskIo::ListDiskStats() const {
  const common::WallTime ts = clock_.Now();
  const common::MonoTime mono = clock_.Monotonic();
  const std::string path = paths_.Proc("diskstats");
  if (!common::IsExist(path)) {
    return absl::NotFoundError(common::Sprintf("%s not exists", path));
  }
  auto text = common::ToString(path);
  if (!text.ok()) return text.status();
  return ParseDiskStats(*text, release_(), ts, mono);
}

// When the device count differs from the table's, the table is rebuilt from this reading alone.
// Devices absent from it are dropped, and each updated device starts as {s, s}, a zero-length
// window that is skipped until the next update. With an equal count the pairs are updated in place
// and no device is removed.
absl::Status DiskIo::UpdateDiskStats() {
  auto reading = ListDiskStats();
  if (!reading.ok()) {
    log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", reading.status());
    return reading.status();
  }
  std::unique_lock lock(dsLock);
  const bool same_count = reading->size() == diskStatsMap.size();
  if (!same_count) diskStatsMapTemp = DiskStatsMap();
  for (DiskStats& s : *reading) {
    auto it = diskStatsMap.find(s.Device);
    // This compares wall-clock seconds. A reading at 10.9 s after one at 10.2 s leaves the pair
    // unchanged.
    const bool same_second = it != diskStatsMap.end() && it->second[0] &&
                             UnixSecond(s.TS) == UnixSecond(it->second[0]->TS);
    if (!same_second) {
      // operator[] inserts an empty pair for a new device, so that device ends with slot 1 empty.
      DiskStatsPair& pair = diskStatsMap[s.Device];
      pair[1] = std::move(pair[0]);
      pair[0] = s;
      if (!same_count) diskStatsMapTemp[s.Device] = {s, s};
    } else if (!same_count) {
      diskStatsMapTemp[s.Device] = it->second;
    }
  }
  if (!same_count) {
    diskStatsMap = std::move(diskStatsMapTemp);
    diskStatsMapTemp = DiskStatsMap();
  }
  return absl::OkStatus();
}

DiskStatsMap DiskIo::GetDiskStats() const {
  std::shared_lock lock(dsLock);
  return diskStatsMap;
}

uint64_t DiskIo::IODelta(std::string_view device, DeltaFunc fn) const {
  std::shared_lock lock(dsLock);
  return IODeltaLocked(device, fn);
}

// The caller must hold dsLock. IOStatsMetrics uses this form because it already holds the shared
// lock, and IODelta would lock again.
uint64_t DiskIo::IODeltaLocked(std::string_view device, DeltaFunc fn) const {
  auto it = diskStatsMap.find(device);
  if (it == diskStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return fn(*it->second[0], *it->second[1]);
}

model::CollectResult DiskIo::IOStatsMetrics() {
  auto cfg = config_.Get();
  const config::BlackWhiteList& lists = cfg->collector.diskstats.device_name;
  Emitter emit(gauges_, kDiskIoMirrors);
  std::vector<std::vector<std::string>> selected;
  std::shared_lock lock(dsLock);
  for (const auto& entry : diskStatsMap) {
    const std::string& device = entry.first;  // a plain name: lambdas below capture it
    // A device must match a whitelist pattern and no blacklist pattern. An empty whitelist matches
    // nothing, so it selects no device.
    if (!CheckRegexpList(device, lists.whitelist, true) ||
        !CheckRegexpList(device, lists.blacklist, false)) {
      continue;
    }
    // The device is recorded before the skip checks below, which is what lets a skipped device
    // keep its series.
    selected.push_back({device});
    // The 64-bit counters only go backwards when the device's statistics restarted (a device
    // removed and added again under the same name), a millisecond field when the kernel's
    // unlocked sum stepped back: the window's differences are then meaningless, and it sends
    // nothing.
    const DiskStatsPair& pair = entry.second;
    if (pair[0] && pair[1] && CountersWentBackwards(*pair[0], *pair[1])) {
      log::DEBUGF("[funcs][IOStatsMetrics] device %s counters went backwards, window skipped\n",
                  common::Excerpt(device));
      continue;
    }
    auto delta = [this, &device](DeltaFunc fn) { return IODeltaLocked(device, fn); };
    // A device with slot 1 empty gives 0 for every delta, including t, so it is skipped at e == 0.
    const uint64_t r = delta(IOReadSectors), w = delta(IOWriteSectors), b = delta(IOMsecTotal),
                   rr = delta(IOReadRequests), wr = delta(IOWriteRequests), a = delta(IOAwait),
                   rm = delta(IOReadMerged), wm = delta(IOWriteMerged), t = delta(TS);
    // Whole seconds, truncated: t = 1999 gives e = 1, and t = 999 gives 0, so any window under a
    // second is skipped.
    const uint64_t e = t / 1000;
    if (e == 0) continue;
    Record record{.tags = {"device=" + device}};
    auto add = [&](const cat::Metric& metric, double v) {
      record.metric = metric.Name;
      record.value = v;
      emit.Emit(record);
    };
    // The division happens before the multiplication. With r = 1000 sectors and e = 2, the rate is
    // 500 * 512 = 256000 bytes per second.
    add(cat::DiskIoRead, static_cast<double>(r / e * 512));
    add(cat::DiskIoWrite, static_cast<double>(w / e * 512));
    add(cat::DiskIoReadReq, static_cast<double>(rr / e));
    add(cat::DiskIoWriteReq, static_cast<double>(wr / e));
    add(cat::DiskIoWait, static_cast<double>(a / e));
    add(cat::DiskIoRrqm, static_cast<double>(rm / e));
    add(cat::DiskIoWrqm, static_cast<double>(wm / e));
    // Busy milliseconds over window milliseconds: b = 500 and t = 1000 give 50. When b exceeds t,
    // the value is capped at 100.
    add(cat::DiskIoUtil, t < b ? 100 : static_cast<double>(b) / static_cast<double>(t) * 100);
    // The request gauges hold the requests of the whole window where the samples give them per
    // second, so they are set here rather than mirrored.
    gauges_.ProIoReadRequests.WithLabelValues({device}).Set(static_cast<double>(rr));
    gauges_.ProIoWriteRequests.WithLabelValues({device}).Set(static_cast<double>(wr));
  }
  // A device that left the table (or the lists) takes its series along; one whose window was
  // skipped keeps them.
  for (const std::vector<std::string>& device : selected) emit.KeepTags({"device=" + device[0]});
  emit.Prune();
  // KeepOnly takes label-value lists, which is why each entry in selected is a one-element vector.
  gauges_.ProIoReadRequests.KeepOnly(selected);
  gauges_.ProIoWriteRequests.KeepOnly(selected);
  // The result is empty when no device is selected or every window was skipped.
  if (emit.empty()) return std::nullopt;
  return emit.TakeSamples();
}

}  // namespace agent::collectors
