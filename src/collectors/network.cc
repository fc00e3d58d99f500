#include "collectors/network.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>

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

// A bad counter word counts as 0; one out of range as the nearest limit.
int64_t CounterOr(std::string_view word) {
  int64_t v = 0;
  ParseInt64(word, &v);
  return v;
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

}  // namespace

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
    for (size_t i = 0; i < 16; ++i) *counters[i] = CounterOr(words[i]);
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

void SetLinkPercents(NetIf& n, std::optional<int64_t> speed_mbps) {
  if (!speed_mbps || *speed_mbps == 0) {
    n.InPercent = 0;
    n.OutPercent = 0;
    return;
  }
  // In doubles throughout: the integer products overflow long before a counter or a speed file
  // becomes implausible (bytes * 800 passes 2^63 at about 11 PB received).
  const double link_bits = static_cast<double>(*speed_mbps) * 1000000;
  n.InPercent = static_cast<double>(n.InBytes) * 8 * 100 / link_bits;
  n.OutPercent = static_cast<double>(n.OutBytes) * 8 * 100 / link_bits;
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
    // Virtual interfaces often have no speed file, and a down link refuses the read: both
    // simply give no percents.
    std::optional<int64_t> speed;
    if (SafePathName(n.Iface)) {
      auto s = common::ToString(paths_.Sys("class/net/" + n.Iface + "/speed"));
      if (s.ok()) speed = ParseLinkSpeed(*s);
    }
    SetLinkPercents(n, speed);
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
  std::unique_lock lock(isLock);
  for (NetIf& n : *reading) {
    Pair& pair = ifaceStatsMap[n.Iface];
    pair[1] = std::move(pair[0]);
    pair[0] = std::move(n);
  }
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
  model::MetricList items;
  std::shared_lock lock(isLock);
  for (const auto& [name, pair] : ifaceStatsMap) {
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
    const int64_t dInBytes = DeltaOf(pair, NetInBytes);
    const int64_t dOutBytes = DeltaOf(pair, NetOutBytes);
    const int64_t dInPackets = DeltaOf(pair, NetInPackages);
    const int64_t dOutPackets = DeltaOf(pair, NetOutPackages);
    const int64_t dInErrors = DeltaOf(pair, NetInErrors);
    const int64_t dOutErrors = DeltaOf(pair, NetOutErrors);
    const int64_t dInDropped = DeltaOf(pair, NetInDropped);
    const int64_t dOutDropped = DeltaOf(pair, NetOutDropped);
    const double dInPercent = s0.InPercent - s1.InPercent;
    const double dOutPercent = s0.OutPercent - s1.OutPercent;
    const double T = static_cast<double>(window);
    auto per_second = [T](int64_t d) { return static_cast<double>(d) / T; };

    const std::vector<std::string> tags = {"iface=" + name};
    auto add = [&](std::string_view metric, double v) {
      items.push_back(model::NewMetricValue(metric, model::kGauge, tags, v));
    };
    add("sys.host.net.in.bytes", per_second(dInBytes));
    add("sys.host.net.out.bytes", per_second(dOutBytes));
    add("sys.host.net.in.packets", per_second(dInPackets));
    add("sys.host.net.out.packets", per_second(dOutPackets));
    add("sys.host.net.in.errors", per_second(dInErrors));
    add("sys.host.net.out.errors", per_second(dOutErrors));
    add("sys.host.net.in.dropped", static_cast<double>(dInDropped));
    add("sys.host.net.out.dropped", static_cast<double>(dOutDropped));
    // Interfaces with "vent" in their name send no percent samples; their gauges still get them.
    if (name.find("vent") == std::string::npos) {
      add("sys.host.net.in.percent", dInPercent / T);
      add("sys.host.net.out.percent", dOutPercent / T);
    }
    add("sys.host.net.in.dropped.percent",
        static_cast<double>(DropPercent(dInDropped, dInPackets)));
    add("sys.host.net.out.dropped.percent",
        static_cast<double>(DropPercent(dOutDropped, dOutPackets)));

    gauges_.ProNetInBytes.WithLabelValues({name}).Set(per_second(dInBytes));
    gauges_.ProNetOutBytes.WithLabelValues({name}).Set(per_second(dOutBytes));
    gauges_.ProNetInPercent.WithLabelValues({name}).Set(dInPercent / T);
    gauges_.ProNetOutPercent.WithLabelValues({name}).Set(dOutPercent / T);
  }
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace agent::collectors
