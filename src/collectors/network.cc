#include "collectors/network.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>

#include "common/excerpt.h"
#include "common/file.h"
#include "common/parse.h"
#include "log/logger.h"

namespace agent::collectors {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Counters are whatever the file says, so sums and differences of saturated or negative words can
// leave the 64-bit range. They wrap, as two's-complement hardware does, instead of being
// undefined.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

enum class IntParse { kOk, kSyntax, kRange };

// A signed decimal number: an optional sign, then digits only. Out of range gives the nearest
// limit together with kRange.
IntParse ParseInt64(std::string_view s, int64_t* out) {
  *out = 0;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntParse::kSyntax;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  // from_chars stops at the first non-digit even after an overflow: check the syntax first.
  if (r.ptr != s.data() + s.size()) return IntParse::kSyntax;
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(kMax);
  if (r.ec == std::errc::result_out_of_range || mag > limit) {
    *out = neg ? kMin : kMax;
    return IntParse::kRange;
  }
  if (r.ec != std::errc()) return IntParse::kSyntax;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return IntParse::kOk;
}

// The names of the columns the collector reads, for its log lines.
std::string_view ColumnName(NetColumn c) {
  switch (c) {
    case kInBytesColumn:
      return "InBytes";
    case kInPacketsColumn:
      return "InPackages";
    case kInErrorsColumn:
      return "InErrors";
    case kInDroppedColumn:
      return "InDropped";
    case kOutBytesColumn:
      return "OutBytes";
    case kOutPacketsColumn:
      return "OutPackages";
    case kOutErrorsColumn:
      return "OutErrors";
    case kOutDroppedColumn:
      return "OutDropped";
  }
  return "?";
}

bool MatchesPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [name](const std::string& p) { return name.starts_with(p); });
}

// The name goes into a path under /sys: a name that could leave class/net/<name>/ (or that a C
// path would cut short) gets no speed rather than some other file's number.
bool SafePathName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

constexpr std::string_view kNetInBytesMetric = "sys.host.net.in.bytes";
constexpr std::string_view kNetOutBytesMetric = "sys.host.net.out.bytes";
constexpr std::string_view kNetInPercentMetric = "sys.host.net.in.percent";
constexpr std::string_view kNetOutPercentMetric = "sys.host.net.out.percent";

// The gauges carry the unrounded rates and link shares under the interface name.
constexpr MirrorRow kNetworkRows[] = {
    // clang-format off
    {kNetInBytesMetric,    &metrics::Gauges::ProNetInBytes,    TagKeys("iface"), Pruning::kUnproduced},
    {kNetOutBytesMetric,   &metrics::Gauges::ProNetOutBytes,   TagKeys("iface"), Pruning::kUnproduced},
    {kNetInPercentMetric,  &metrics::Gauges::ProNetInPercent,  TagKeys("iface"), Pruning::kUnproduced},
    {kNetOutPercentMetric, &metrics::Gauges::ProNetOutPercent, TagKeys("iface"), Pruning::kUnproduced},
    // clang-format on
};

}  // namespace

const MirrorTable kNetworkMirrors = kNetworkRows;

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  common::ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    std::string_view name = common::TrimSpace(line.substr(0, colon));
    if (!MatchesPrefix(name, prefixes)) return;
    std::vector<std::string_view> words = common::Fields(line.substr(colon + 1));
    if (words.size() != 16) return;
    // An interface that never moved a packet (usually one that is down) is not worth a series.
    if (words[1] == "0" && words[9] == "0") return;
    NetIf n;
    n.Iface = std::string(name);
    int64_t* counters[16] = {
        &n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
        &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
        &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
        &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed,
    };
    for (size_t i = 0; i < 16; ++i) {
      // A bad word stores 0 and an out-of-range one the nearest limit; either is marked, since
      // neither is the counter's value. So is a negative one: the kernel's are unsigned.
      if (ParseInt64(words[i], counters[i]) != IntParse::kOk || *counters[i] < 0) {
        n.Unparsed |= static_cast<uint16_t>(1u << i);
      }
    }
    n.TotalBytes = WrapAdd(n.InBytes, n.OutBytes);
    n.TotalPackages = WrapAdd(n.InPackages, n.OutPackages);
    n.TotalErrors = WrapAdd(n.InErrors, n.OutErrors);
    n.TotalDropped = WrapAdd(n.InDropped, n.OutDropped);
    out.push_back(std::move(n));
  });
  return out;
}

std::optional<int64_t> ParseLinkSpeed(std::string_view text) {
  int64_t v = 0;
  if (ParseInt64(common::TrimSpace(text), &v) != IntParse::kOk) return std::nullopt;
  return v;
}

std::optional<double> LinkPercent(int64_t bytes, int64_t speed_mbps, double seconds) {
  if (speed_mbps <= 0) return std::nullopt;
  // In doubles throughout: the integer products overflow long before a counter or a speed file
  // becomes implausible (bytes * 800 passes 2^63 at about 11 PB).
  const double link_bits = static_cast<double>(speed_mbps) * 1000000;
  return std::min(100.0, static_cast<double>(bytes) * 8 * 100 / link_bits / seconds);
}

int64_t DropPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0;
  int64_t scaled = WrapMul(dropped, 100);
  // The one quotient that does not fit traps on x86: wrap it like the other arithmetic.
  if (packets == -1) return WrapSub(0, scaled);
  return scaled / packets;
}

int64_t NetInBytes(const NetIf& s0, const NetIf& s1) { return WrapSub(s0.InBytes, s1.InBytes); }
int64_t NetOutBytes(const NetIf& s0, const NetIf& s1) { return WrapSub(s0.OutBytes, s1.OutBytes); }
int64_t NetInPackages(const NetIf& s0, const NetIf& s1) {
  return WrapSub(s0.InPackages, s1.InPackages);
}
int64_t NetOutPackages(const NetIf& s0, const NetIf& s1) {
  return WrapSub(s0.OutPackages, s1.OutPackages);
}
int64_t NetInDropped(const NetIf& s0, const NetIf& s1) {
  return WrapSub(s0.InDropped, s1.InDropped);
}
int64_t NetOutDropped(const NetIf& s0, const NetIf& s1) {
  return WrapSub(s0.OutDropped, s1.OutDropped);
}
int64_t NetInErrors(const NetIf& s0, const NetIf& s1) { return WrapSub(s0.InErrors, s1.InErrors); }
int64_t NetOutErrors(const NetIf& s0, const NetIf& s1) {
  return WrapSub(s0.OutErrors, s1.OutErrors);
}
int64_t NetTS(const NetIf& s0, const NetIf& s1) {
  return std::chrono::duration_cast<std::chrono::seconds>(s0.TS - s1.TS).count();
}

Network::Network(const common::HostPaths& paths, config::ConfigStore& cfg, common::Clock& clock,
                 metrics::Gauges& gauges)
    : paths_(paths), cfg_(cfg), clock_(clock), gauges_(gauges) {}

absl::StatusOr<std::vector<NetIf>> Network::NetIfs(const std::vector<std::string>& prefixes) const {
  auto text = common::ToString(paths_.Proc("net/dev"));
  if (!text.ok()) return text.status();
  std::vector<NetIf> ifs = ParseNetDev(*text, prefixes);
  for (NetIf& n : ifs) {
    // Virtual interfaces often have no speed file, and a down link refuses the read or writes
    // -1: all of them simply give no percents.
    if (SafePathName(n.Iface)) {
      auto s = common::ToString(paths_.Sys("class/net/" + n.Iface + "/speed"));
      if (s.ok()) n.Speed = std::max<int64_t>(0, ParseLinkSpeed(*s).value_or(0));
    }
    n.TS = clock_.Now();
  }
  return ifs;
}

absl::Status Network::UpdateIfStats() {
  std::shared_ptr<const config::GlobalConfig> cfg = cfg_.Get();
  auto reading = NetIfs(cfg->collector.ifaceprefix);
  if (!reading.ok()) {
    log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.status().message());
    return reading.status();
  }
  std::vector<std::string> present;
  present.reserve(reading->size());
  for (const NetIf& n : *reading) present.push_back(n.Iface);
  std::sort(present.begin(), present.end());
  std::unique_lock lock(isLock);
  for (NetIf& n : *reading) {
    Pair& pair = ifaceStatsMap[n.Iface];
    pair[1] = std::move(pair[0]);
    pair[0] = std::move(n);
  }
  // An interface that is gone (or no longer selected, or down without a packet) would otherwise
  // report its last window for ever.
  std::erase_if(ifaceStatsMap, [&present](const auto& entry) {
    if (std::binary_search(present.begin(), present.end(), entry.first)) return false;
    log::DEBUGF("[funcs][UpdateIfStats] iface %s not in /proc/net/dev any more, dropped\n",
                common::Excerpt(entry.first));
    return true;
  });
  return absl::OkStatus();
}

int64_t Network::DeltaOf(const Pair& pair, NetDeltaFunc fn) {
  if (!pair[0] || !pair[1]) return 0;
  return fn(*pair[0], *pair[1]);
}

int64_t Network::NetDelta(std::string_view iface, NetDeltaFunc fn) const {
  std::shared_lock lock(isLock);
  auto it = ifaceStatsMap.find(iface);
  if (it == ifaceStatsMap.end()) return 0;
  return DeltaOf(it->second, fn);
}

model::CollectResult Network::NetMetrics() {
  Emitter emit(gauges_, kNetworkMirrors);
  std::shared_lock lock(isLock);
  for (const auto& entry : ifaceStatsMap) {
    const std::string& name = entry.first;
    const auto& pair = entry.second;
    if (!pair[0] || !pair[1]) continue;
    const NetIf& s0 = *pair[0];
    const NetIf& s1 = *pair[1];
    if (s0.InPackages == 0 && s0.OutPackages == 0) continue;
    const int64_t window = DeltaOf(pair, NetTS);
    // Readings less than a second apart, or a wall clock stepped back between them, give no
    // rate worth sending (infinite or negative); the next window will.
    if (window <= 0) {
      log::WARNF("[funcs][NetMetrics] iface %s window of %d seconds, skipped\n", name, window);
      continue;
    }
    // A counter that went backwards (a driver reset, a 32-bit driver counter that wrapped) or
    // that did not parse at either end has no difference for this window: the values made from
    // it are left out rather than sent negative or huge.
    auto delta = [&](NetColumn column, NetDeltaFunc fn) -> std::optional<int64_t> {
      const bool unparsed = ((s0.Unparsed | s1.Unparsed) >> column) & 1;
      const int64_t d = fn(s0, s1);
      if (!unparsed && d >= 0) return d;
      log::DEBUGF("[funcs][NetMetrics] iface %s %s %s, no value for this window\n",
                  common::Excerpt(name), ColumnName(column),
                  unparsed ? "did not parse" : "went backwards");
      return std::nullopt;
    };
    const auto dInBytes = delta(kInBytesColumn, NetInBytes);
    const auto dOutBytes = delta(kOutBytesColumn, NetOutBytes);
    const auto dInPackets = delta(kInPacketsColumn, NetInPackages);
    const auto dOutPackets = delta(kOutPacketsColumn, NetOutPackages);
    const auto dInErrors = delta(kInErrorsColumn, NetInErrors);
    const auto dOutErrors = delta(kOutErrorsColumn, NetOutErrors);
    const auto dInDropped = delta(kInDroppedColumn, NetInDropped);
    const auto dOutDropped = delta(kOutDroppedColumn, NetOutDropped);
    const double T = static_cast<double>(window);
    auto per_second = [T](int64_t d) { return static_cast<double>(d) / T; };
    // The share of the link needs a known speed, the same at both ends of the window.
    const int64_t speed = s0.Speed == s1.Speed ? s0.Speed : 0;
    const std::optional<double> in_percent =
        dInBytes ? LinkPercent(*dInBytes, speed, T) : std::nullopt;
    const std::optional<double> out_percent =
        dOutBytes ? LinkPercent(*dOutBytes, speed, T) : std::nullopt;
    auto drop_percent = [](std::optional<int64_t> dropped, std::optional<int64_t> packets) {
      std::optional<double> out;
      if (dropped && packets) {
        // Drops the driver counts apart from the packets can outnumber them.
        out = static_cast<double>(std::clamp<int64_t>(DropPercent(*dropped, *packets), 0, 100));
      }
      return out;
    };

    Record record{.tags = {"iface=" + name}};
    auto add = [&](std::string_view metric, std::optional<double> v) {
      if (!v) return;
      record.metric = metric;
      record.value = *v;
      emit.Emit(record);
    };
    auto rate = [&](std::optional<int64_t> d) {
      return d ? std::optional<double>(per_second(*d)) : std::nullopt;
    };
    auto count = [](std::optional<int64_t> d) {
      return d ? std::optional<double>(static_cast<double>(*d)) : std::nullopt;
    };
    add(kNetInBytesMetric, rate(dInBytes));
    add(kNetOutBytesMetric, rate(dOutBytes));
    add("sys.host.net.in.packets", rate(dInPackets));
    add("sys.host.net.out.packets", rate(dOutPackets));
    add("sys.host.net.in.errors", rate(dInErrors));
    add("sys.host.net.out.errors", rate(dOutErrors));
    add("sys.host.net.in.dropped", count(dInDropped));
    add("sys.host.net.out.dropped", count(dOutDropped));
    if (name.find("vent") == std::string::npos) {
      add(kNetInPercentMetric, in_percent);
      add(kNetOutPercentMetric, out_percent);
    } else {
      // Interfaces with "vent" in their name send no percent samples; their gauges still get
      // them, so these two are set here, without a sample to mirror.
      if (in_percent) gauges_.ProNetInPercent.WithLabelValues({name}).Set(*in_percent);
      if (out_percent) gauges_.ProNetOutPercent.WithLabelValues({name}).Set(*out_percent);
    }
    add("sys.host.net.in.dropped.percent", drop_percent(dInDropped, dInPackets));
    add("sys.host.net.out.dropped.percent", drop_percent(dOutDropped, dOutPackets));
  }

  // The series of interfaces that left the history go; so do the percent series of a link whose
  // speed is no longer known, whose last value would otherwise stand for ever.
  for (const auto& [name, pair] : ifaceStatsMap) {
    const std::vector<std::string> tags = {"iface=" + name};
    emit.KeepTags(tags, {kNetInBytesMetric, kNetOutBytesMetric});
    if (pair[0] && pair[0]->Speed > 0) {
      emit.KeepTags(tags, {kNetInPercentMetric, kNetOutPercentMetric});
    }
  }
  emit.Prune();
  if (emit.empty()) return std::nullopt;
  return emit.TakeSamples();
}

}  // namespace agent::collectors
