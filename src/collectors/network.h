// Network interfaces: the history loop reads /proc/net/dev (and each interface's link speed) once
// per collection interval and keeps the two newest readings of every interface; the collector
// turns that pair into per-second traffic, error and drop figures and the share of the link in use.
#pragma once

#include <array>
#include <cstdint>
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

// One interface in one reading. The sixteen counters keep the column order of /proc/net/dev.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  // The link speed in megabits per second; 0 when it is unknown (no speed file, not a number, or
  // 0 or below: the kernel writes -1 for a link that cannot tell).
  int64_t Speed = 0;
  // Bit i is set when counter word i (in column order, see NetColumn) did not parse. Such a
  // counter is unknown rather than 0, so no window touching this reading yields a rate from it.
  uint16_t Unparsed = 0;
  common::WallTime TS{};
};

// The columns of /proc/net/dev that the collector turns into values, as bit numbers of
// NetIf::Unparsed.
enum NetColumn : int {
  kInBytesColumn = 0,
  kInPacketsColumn = 1,
  kInErrorsColumn = 2,
  kInDroppedColumn = 3,
  kOutBytesColumn = 8,
  kOutPacketsColumn = 9,
  kOutErrorsColumn = 10,
  kOutDroppedColumn = 11,
};

// Pure parsers of the files' text, so they can be tested on literal text and fuzzed.
//
// The interfaces of /proc/net/dev whose names begin with one of `prefixes` (all of them when the
// list is empty), in file order, with their counters and totals; Speed and TS are left 0.
// Lines without exactly 16 counter words, and interfaces that neither received nor sent a packet,
// are left out. A counter word that does not parse (or is out of range) counts as 0 in the totals
// and is marked in Unparsed.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes);
// The megabits per second of a /sys/class/net/<name>/speed file; absent when it does not parse.
std::optional<int64_t> ParseLinkSpeed(std::string_view text);
// `bytes` moved in `seconds` as a percent of a link of `speed_mbps`, at most 100 (a speed file
// that understates the link, or a window truncated to whole seconds, would give more); absent
// when the speed is unknown (0 or below).
std::optional<double> LinkPercent(int64_t bytes, int64_t speed_mbps, double seconds);
// dropped * 100 / packets in whole numbers, truncated toward zero; 0 when packets is 0.
int64_t DropPercent(int64_t dropped, int64_t packets);

// Differences between slot 0 and slot 1 of one interface. Counters that went backwards (a driver
// reset, a word that did not parse) give a negative difference here; the collector sends no value
// for them.
using NetDeltaFunc = int64_t (*)(const NetIf& s0, const NetIf& s1);
int64_t NetInBytes(const NetIf& s0, const NetIf& s1);
int64_t NetOutBytes(const NetIf& s0, const NetIf& s1);
int64_t NetInPackages(const NetIf& s0, const NetIf& s1);
int64_t NetOutPackages(const NetIf& s0, const NetIf& s1);
int64_t NetInDropped(const NetIf& s0, const NetIf& s1);
int64_t NetOutDropped(const NetIf& s0, const NetIf& s1);
int64_t NetInErrors(const NetIf& s0, const NetIf& s1);
int64_t NetOutErrors(const NetIf& s0, const NetIf& s1);
// The window between the two readings in whole seconds, truncated.
int64_t NetTS(const NetIf& s0, const NetIf& s1);

// The gauges that mirror this family's samples.
extern const MirrorTable kNetworkMirrors;

class Network {
 public:
  Network(const common::HostPaths& paths, config::ConfigStore& cfg, common::Clock& clock,
          metrics::Gauges& gauges);

  // One reading of the interfaces whose names begin with one of `prefixes`.
  absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes) const;
  // Takes a reading with the live configuration's prefixes and pushes it into the history; an
  // interface missing from the reading leaves the history. Called by the history loop only,
  // every interval.net seconds.
  absl::Status UpdateIfStats();
  // `fn` applied to the interface's pair; 0 when the interface has no pair yet.
  int64_t NetDelta(std::string_view iface, NetDeltaFunc fn) const;

  // The collector. Absent when no interface had a window to report. It also removes the gauge
  // series of interfaces that left the history, and the percent series of links whose speed is
  // no longer known.
  model::CollectResult NetMetrics();

 private:
  // Slot 0 is the newest reading, slot 1 the one before it.
  using Pair = std::array<std::optional<NetIf>, 2>;

  static int64_t DeltaOf(const Pair& pair, NetDeltaFunc fn);

  const common::HostPaths& paths_;
  config::ConfigStore& cfg_;
  common::Clock& clock_;
  metrics::Gauges& gauges_;
  // Holds the interfaces of the last successful reading only.
  mutable std::shared_mutex isLock;
  std::map<std::string, Pair, std::less<>> ifaceStatsMap;
};

}  // namespace agent::collectors
