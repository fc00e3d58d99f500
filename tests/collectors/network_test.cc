#include "collectors/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>

#include "common/host_paths.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "samples.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;
using testing::FixturePath;
using testing::LogCapture;
using testing::TempDir;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::vector<std::string> Names(const std::vector<NetIf>& ifs) {
  std::vector<std::string> out;
  for (const NetIf& n : ifs) out.push_back(n.Iface);
  return out;
}

TEST(NetIfsTest, PrefixesDownInterfacesAndLinkSpeed) {
  FakeClock clock;
  config::ConfigStore cfg;
  metrics::Gauges gauges;
  common::HostPaths paths(FixturePath("net_eth_bond_prefixes"));
  Network net(paths, cfg, clock, gauges);

  // The fixture holds lo, docker0, veth1a2b, eth0, eth1, eth2 (no packet either way) and bond0.
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      // A plain prefix: veth1a2b contains "eth" but does not begin with it.
      {{"eth", "bond"}, {"eth0", "eth1", "bond0"}},
      {{}, {"lo", "docker0", "veth1a2b", "eth0", "eth1", "bond0"}},
      {{"bond", "eth1"}, {"eth1", "bond0"}},  // file order, not prefix order
      {{"wlan"}, {}},
  };
  for (const Case& c : cases) {
    auto got = net.NetIfs(c.prefixes);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(Names(*got), c.want) << ::testing::PrintToString(c.prefixes);
  }

  auto got = net.NetIfs({"eth", "bond"});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  const NetIf& eth0 = (*got)[0];
  const int64_t want[] = {78465731, 3094, 1, 2, 3, 4, 5, 6, 199629, 2770, 7, 8, 9, 10, 11, 12};
  const int64_t have[] = {
      eth0.InBytes,     eth0.InPackages,    eth0.InErrors,       eth0.InDropped,
      eth0.InFifoErrs,  eth0.InFrameErrs,   eth0.InCompressed,   eth0.InMulticast,
      eth0.OutBytes,    eth0.OutPackages,   eth0.OutErrors,      eth0.OutDropped,
      eth0.OutFifoErrs, eth0.OutCollisions, eth0.OutCarrierErrs, eth0.OutCompressed};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(have[i], want[i]) << "column " << i;
  EXPECT_EQ(eth0.TotalBytes, 78465731 + 199629);
  EXPECT_EQ(eth0.TotalPackages, 3094 + 2770);
  EXPECT_EQ(eth0.TotalErrors, 1 + 7);
  EXPECT_EQ(eth0.TotalDropped, 2 + 8);
  EXPECT_EQ(eth0.Unparsed, 0);
  // 1000 Mb/s; eth1's file says -1 (the kernel cannot tell) and bond0 has none: both unknown.
  EXPECT_EQ(eth0.Speed, 1000);
  EXPECT_EQ((*got)[1].Speed, 0);
  EXPECT_EQ((*got)[2].Speed, 0);
  for (const NetIf& n : *got) EXPECT_EQ(n.TS, clock.Now());
}

TEST(ParseNetDevTest, LineRules) {
  const std::string rest = " 0 0 0 0 0 0 ";  // columns 3 to 8 and 11 to 16 don't matter here
  struct Case {
    std::string line;
    std::optional<std::string> name;  // absent: the line is left out
    int64_t in_bytes = 0, in_packets = 0, out_bytes = 0, out_packets = 0;
    uint16_t unparsed = 0;  // the columns whose words are not counters
  } cases[] = {
      {"Inter-|   Receive |  Transmit", std::nullopt},
      {" face |bytes packets errs drop fifo frame compressed multicast|bytes packets", {}},
      {"eth0:7 8" + rest + "9 10" + rest, "eth0", 7, 8, 9, 10},  // no blank after the colon
      {"\t eth1 : 7 8" + rest + "9 10" + rest, "eth1", 7, 8, 9, 10},
      {"eth2: 7 8" + rest + "9 10 0 0 0 0 0", std::nullopt},     // 15 words
      {"eth3: 7 8" + rest + "9 10" + rest + "1", std::nullopt},  // 17 words
      {"eth4: 7 0" + rest + "9 0" + rest, std::nullopt},         // down
      {"eth5: 0 0" + rest + "0 1" + rest, "eth5", 0, 0, 0, 1},   // sent one packet
      {"eth6: 0 00" + rest + "0 0" + rest, "eth6", 0, 0, 0, 0},  // "00" is not "0"
      // Bad words count as 0 in the totals and are marked.
      {"eth7: x 8" + rest + "9z 10" + rest, "eth7", 0, 8, 0, 10, 1 << 0 | 1 << 8},
      {"eth8: 99999999999999999999 -5" + rest + "-99999999999999999999 +7" + rest, "eth8", kMax, -5,
       kMin, 7, 1 << 0 | 1 << 1 | 1 << 8},
  };
  for (const Case& c : cases) {
    std::vector<NetIf> got = ParseNetDev(c.line, {});
    if (!c.name) {
      EXPECT_TRUE(got.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].Iface, *c.name);
    EXPECT_EQ(got[0].InBytes, c.in_bytes) << c.line;
    EXPECT_EQ(got[0].InPackages, c.in_packets) << c.line;
    EXPECT_EQ(got[0].OutBytes, c.out_bytes) << c.line;
    EXPECT_EQ(got[0].OutPackages, c.out_packets) << c.line;
    EXPECT_EQ(got[0].Unparsed, c.unparsed) << c.line;
  }
}

TEST(DropPercentTest, WholeNumbersTruncatedTowardZero) {
  struct Case {
    int64_t dropped, packets, want;
  } cases[] = {
      {5, 1000, 0},  // 0.5
      {25, 1000, 2},
      {1, 0, 0},
      {-25, 1000, -2},  // toward zero on both sides (the collector passes no negative one)
      // dropped * 100 wraps to the most negative number; dividing that by -1 must not trap.
      {int64_t{1} << 61, -1, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DropPercent(c.dropped, c.packets), c.want) << c.dropped << "/" << c.packets;
  }
}

// The counters of one interface that the collector reads.
struct Traffic {
  int64_t in_bytes = 0, in_packets = 0, in_errs = 0, in_drop = 0;
  int64_t out_bytes = 0, out_packets = 0, out_errs = 0, out_drop = 0;
};

// A host root of its own, a history and the gauges; fresh for each case of a table.
struct NetHost {
  // Writes /proc/net/dev with these interfaces and takes a reading.
  void Read(const std::vector<std::pair<std::string, Traffic>>& ifaces) {
    std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n";
    for (const auto& [name, t] : ifaces) {
      text += name + ": " + std::to_string(t.in_bytes) + " " + std::to_string(t.in_packets) + " " +
              std::to_string(t.in_errs) + " " + std::to_string(t.in_drop) + " 0 0 0 0 " +
              std::to_string(t.out_bytes) + " " + std::to_string(t.out_packets) + " " +
              std::to_string(t.out_errs) + " " + std::to_string(t.out_drop) + " 0 0 0 0\n";
    }
    dir_.Write("proc/net/dev", text);
    ASSERT_TRUE(net_.UpdateIfStats().ok());
  }
  // metric -> tags -> value; absent when the collector returned absent.
  std::optional<Samples> Collect() {
    auto got = net_.NetMetrics();
    if (!got) return std::nullopt;
    return ByName(*got);
  }

  TempDir dir_;
  common::HostPaths paths_{dir_.path()};
  config::ConfigStore cfg_;
  FakeClock clock_;
  metrics::Gauges gauges_;
  Network net_{paths_, cfg_, clock_, gauges_};
};

class NetworkTest : public ::testing::Test, protected NetHost {};

TEST_F(NetworkTest, RatesPercentsAndDropsOfOneWindow) {
  // Every interface moves the same traffic; they differ in name and speed file.
  struct Row {
    std::string name;
    std::optional<std::string> speed;  // absent: no speed file
    std::optional<double> in_percent;  // absent: no percent samples
  } rows[] = {
      {"eth0", "1000\n", 10},
      {"vent0", "1000\n", std::nullopt},
      {"eth4", "10\n", 100},  // 1000 Mb/s over a 10 Mb/s link: the speed file understates it
      // A link whose speed is unknown has no share to report.
      {"eth1", "-1\n", std::nullopt},
      {"bond0", std::nullopt, std::nullopt},
      {"eth2", "0\n", std::nullopt},
      {"eth3", "fast\n", std::nullopt},
  };
  const Traffic before{1000000000, 5000, 40, 3, 2000, 7000, 10, 10};
  // 750 000 000 bytes, 1000 packets with 5 drops in; 1000 packets with 25 drops out.
  const Traffic after{1750000000, 6000, 160, 8, 3200, 8000, 70, 35};
  std::vector<std::pair<std::string, Traffic>> first, second;
  for (const Row& r : rows) {
    if (r.speed) dir_.Write("sys/class/net/" + r.name + "/speed", *r.speed);
    first.push_back({r.name, before});
    second.push_back({r.name, after});
  }
  Read(first);
  clock_.Advance(seconds(60) + milliseconds(900));  // the window is truncated to 60 seconds
  Read(second);

  auto items = net_.NetMetrics();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 12u * std::size(rows) - 2 * 5);
  auto got = Collect();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string tag = "iface=" + r.name;
    auto& g = *got;
    EXPECT_EQ(g["sys.host.net.in.bytes"][tag], 12500000);
    EXPECT_EQ(g["sys.host.net.out.bytes"][tag], 20);
    EXPECT_NEAR(g["sys.host.net.in.packets"][tag], 16.7, 1e-9);
    EXPECT_NEAR(g["sys.host.net.out.packets"][tag], 16.7, 1e-9);
    EXPECT_EQ(g["sys.host.net.in.errors"][tag], 2);
    EXPECT_EQ(g["sys.host.net.out.errors"][tag], 1);
    EXPECT_EQ(g["sys.host.net.in.dropped"][tag], 5);  // a count, not per second
    EXPECT_EQ(g["sys.host.net.out.dropped"][tag], 25);
    EXPECT_EQ(g["sys.host.net.in.dropped.percent"][tag], 0);
    EXPECT_EQ(g["sys.host.net.out.dropped.percent"][tag], 2);
    if (r.in_percent) {
      EXPECT_EQ(g["sys.host.net.in.percent"][tag], *r.in_percent);
      ASSERT_EQ(g["sys.host.net.out.percent"].count(tag), 1u);
    } else {
      EXPECT_EQ(g["sys.host.net.in.percent"].count(tag), 0u);
      EXPECT_EQ(g["sys.host.net.out.percent"].count(tag), 0u);
    }
    EXPECT_EQ(gauges_.ProNetInBytes.WithLabelValues({r.name}).Value(), 12500000);
    EXPECT_EQ(gauges_.ProNetOutBytes.WithLabelValues({r.name}).Value(), 20);
  }
  // The percent gauges are set for "vent" names too, and only for links of a known speed.
  EXPECT_DOUBLE_EQ(gauges_.ProNetInPercent.WithLabelValues({"vent0"}).Value(), 10);
  EXPECT_EQ(gauges_.ProNetInPercent.SeriesCount(), 3u);
  EXPECT_EQ(gauges_.ProNetOutPercent.SeriesCount(), 3u);

  // One interface's samples, in order.
  const char* order[] = {"in.bytes",   "out.bytes",   "in.packets",         "out.packets",
                         "in.errors",  "out.errors",  "in.dropped",         "out.dropped",
                         "in.percent", "out.percent", "in.dropped.percent", "out.dropped.percent"};
  std::vector<std::string> eth0, vent0;
  for (const auto& mv : *items) {
    if (mv->tags() == "iface=eth0") eth0.push_back(mv->metric());
    if (mv->tags() == "iface=vent0") vent0.push_back(mv->metric());
  }
  std::vector<std::string> want;
  for (const char* o : order) want.push_back(std::string("sys.host.net.") + o);
  EXPECT_EQ(eth0, want);
  want.erase(want.begin() + 8, want.begin() + 10);
  EXPECT_EQ(vent0, want);
}

TEST_F(NetworkTest, HistoryAcrossReadingsAndFailures) {
  LogCapture logs;
  EXPECT_FALSE(Collect().has_value());  // nothing read yet
  EXPECT_EQ(net_.NetDelta("eth0", NetInBytes), 0);

  Read({{"eth0", {100, 10, 0, 0, 100, 10, 0, 0}}});
  EXPECT_FALSE(Collect().has_value());  // one reading is no window
  EXPECT_EQ(net_.NetDelta("eth0", NetInBytes), 0);

  clock_.Advance(seconds(60));
  Read({{"eth0", {700, 20, 0, 0, 160, 30, 0, 0}}});
  EXPECT_EQ(net_.NetDelta("eth0", NetInBytes), 600);
  EXPECT_EQ(net_.NetDelta("eth0", NetOutPackages), 20);
  EXPECT_EQ(net_.NetDelta("eth0", NetTS), 60);
  EXPECT_EQ(net_.NetDelta("eth9", NetInBytes), 0);
  auto got = Collect();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["sys.host.net.in.bytes"]["iface=eth0"], 10);

  // An unreadable file is not an empty one: the history stays as it was.
  std::filesystem::remove(dir_.Join("proc/net/dev"));
  EXPECT_FALSE(net_.UpdateIfStats().ok());
  EXPECT_TRUE(logs.Contains("[funcs][UpdateIfStats] collect iface stats failed: open " +
                            dir_.Join("proc/net/dev")));
  EXPECT_EQ(net_.NetDelta("eth0", NetInBytes), 600);

  // The configuration is read at every refresh: eth0 leaves the reading, and with it the
  // history, rather than repeating its last window; eth1 joins it.
  cfg_.Update([](config::GlobalConfig& c) { c.collector.ifaceprefix = {"eth1"}; });
  clock_.Advance(seconds(60));
  Read({{"eth0", {9000, 90, 0, 0, 9000, 90, 0, 0}}, {"eth1", {50, 5, 0, 0, 50, 5, 0, 0}}});
  EXPECT_FALSE(Collect().has_value());
  EXPECT_EQ(net_.NetDelta("eth0", NetInBytes), 0);
  clock_.Advance(seconds(60));
  Read({{"eth0", {9000, 90, 0, 0, 9000, 90, 0, 0}}, {"eth1", {650, 15, 0, 0, 50, 5, 0, 0}}});
  got = Collect();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["sys.host.net.in.bytes"], (std::map<std::string, double>{{"iface=eth1", 10}}));
}

TEST_F(NetworkTest, WindowsWithNothingToReport) {
  LogCapture logs;
  // Less than a second apart: no rate can be formed.
  Read({{"eth0", {100, 10, 0, 0, 100, 10, 0, 0}}});
  clock_.Advance(milliseconds(500));
  Read({{"eth0", {200, 20, 0, 0, 200, 20, 0, 0}}});
  EXPECT_FALSE(Collect().has_value());
  EXPECT_EQ(gauges_.ProNetInBytes.SeriesCount(), 0u);
  EXPECT_TRUE(logs.Contains("[funcs][NetMetrics] iface eth0 window of 0 seconds, skipped"));

  // A newest reading with no packets either way (words that read as 0 but are not "0").
  clock_.Advance(seconds(60));
  dir_.Write("proc/net/dev", "eth0: 5 00 0 0 0 0 0 0 5 x 0 0 0 0 0 0\n");
  ASSERT_TRUE(net_.UpdateIfStats().ok());
  EXPECT_FALSE(Collect().has_value());
}

// Readings 60 seconds apart of one interface whose received-bytes word (or link speed) runs
// through a sequence; each window after the first gives the value, or none.
TEST(NetworkCounterTest, SequencesGiveValuesOnlyForSoundWindows) {
  using std::nullopt;
  struct Case {
    std::string name;
    std::vector<std::string> in_bytes;             // the word of each reading
    std::vector<std::optional<double>> want;       // in.bytes of each window
    std::vector<std::string> speed = {"10\n"};     // the speed file of each reading (last repeats)
    std::vector<std::optional<double>> percent{};  // in.percent of each window, when given
  } cases[] = {
      {"steady", {"1000", "7000", "13000"}, {100, 100}},
      {"driver reset", {"900000", "600", "6600"}, {nullopt, 100}},
      {"32-bit driver counter wrapped", {"4294967000", "5704", "11704"}, {nullopt, 100}},
      {"word that does not parse", {"1000", "x", "13000", "19000"}, {nullopt, nullopt, 100}},
      {"out of range", {"1000", "99999999999999999999", "7000", "13000"}, {nullopt, nullopt, 100}},
      {"negative", {"1000", "-5", "7000", "13000"}, {nullopt, nullopt, 100}},
      // 6000 bytes in 60 s over 10 Mb/s is 0.008 percent.
      {"speed known", {"0", "6000", "12000"}, {100, 100}, {"10\n"}, {0.008, 0.008}},
      {"speed -1", {"0", "6000"}, {100}, {"-1\n"}, {nullopt}},
      {"speed 0", {"0", "6000"}, {100}, {"0\n"}, {nullopt}},
      {"no speed file", {"0", "6000"}, {100}, {}, {nullopt}},
      {"speed not a number", {"0", "6000"}, {100}, {"fast\n"}, {nullopt}},
      {"speed changed in the window",
       {"0", "6000", "12000"},
       {100, 100},
       {"10\n", "100\n"},
       {nullopt, 0.0008}},
      {"speed lost", {"0", "6000", "12000"}, {100, 100}, {"10\n", "-1\n"}, {nullopt, nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetHost h;
    std::vector<std::optional<double>> got_bytes, got_percent;
    for (size_t i = 0; i < c.in_bytes.size(); ++i) {
      if (i > 0) h.clock_.Advance(seconds(60));
      const std::string speed_file = h.dir_.Join("sys/class/net/eth0/speed");
      if (c.speed.empty()) {
        std::filesystem::remove(speed_file);
      } else {
        h.dir_.Write("sys/class/net/eth0/speed", c.speed[std::min(i, c.speed.size() - 1)]);
      }
      h.dir_.Write("proc/net/dev", "eth0: " + c.in_bytes[i] + " 10 0 0 0 0 0 0 7 10 0 0 0 0 0 0\n");
      ASSERT_TRUE(h.net_.UpdateIfStats().ok());
      if (i == 0) continue;
      auto samples = h.Collect();
      ASSERT_TRUE(samples.has_value());  // packets never move, so there is always a value
      auto value = [&](const std::string& metric) -> std::optional<double> {
        auto& by_tag = (*samples)[metric];
        if (by_tag.count("iface=eth0") == 0) return nullopt;
        return by_tag["iface=eth0"];
      };
      got_bytes.push_back(value("sys.host.net.in.bytes"));
      got_percent.push_back(value("sys.host.net.in.percent"));
      // Only the values made from the bad counter go; the others stay.
      EXPECT_EQ(value("sys.host.net.in.packets"), 0);
    }
    EXPECT_EQ(got_bytes, c.want);
    if (!c.percent.empty()) {
      // The samples are rounded to one decimal; the gauge holds the value itself.
      for (auto& p : got_percent) p = p ? std::optional<double>(std::round(*p * 10) / 10) : p;
      std::vector<std::optional<double>> want_rounded;
      for (auto p : c.percent) {
        want_rounded.push_back(p ? std::optional<double>(std::round(*p * 10) / 10) : p);
      }
      EXPECT_EQ(got_percent, want_rounded);
      EXPECT_EQ(h.gauges_.ProNetInPercent.SeriesCount(), c.percent.back() ? 1u : 0u);
      if (c.percent.back()) {
        EXPECT_DOUBLE_EQ(h.gauges_.ProNetInPercent.WithLabelValues({"eth0"}).Value(),
                         *c.percent.back());
      }
    }
  }
}

TEST_F(NetworkTest, VanishedInterfaceLeavesTheHistoryAndTheRegistry) {
  metrics::Registry registry;
  ASSERT_TRUE(gauges_.RegisterAtStart(registry).ok());
  const size_t plain = registry.SeriesCount();  // the gauges without labels
  dir_.Write("sys/class/net/eth0/speed", "1000\n");
  dir_.Write("sys/class/net/veth9/speed", "10000\n");
  const Traffic t1{100, 10, 0, 0, 100, 10, 0, 0}, t2{700, 20, 0, 0, 160, 30, 0, 0};
  Read({{"eth0", t1}, {"veth9", t1}});
  clock_.Advance(seconds(60));
  Read({{"eth0", t2}, {"veth9", t2}});
  ASSERT_TRUE(Collect().has_value());
  EXPECT_EQ(registry.SeriesCount(), plain + 4 * 2);  // bytes and percents in and out, per interface

  // veth9 is gone from /proc/net/dev: nothing more is sent for it, and its series go.
  clock_.Advance(seconds(60));
  Read({{"eth0", t2}});
  auto got = Collect();
  ASSERT_TRUE(got.has_value());
  for (const auto& [metric, by_tag] : *got) EXPECT_EQ(by_tag.count("iface=veth9"), 0u) << metric;
  EXPECT_EQ(net_.NetDelta("veth9", NetInBytes), 0);
  EXPECT_EQ(registry.SeriesCount(), plain + 4);
  EXPECT_EQ(registry.Render().find("veth9"), std::string::npos);

  // eth0's link can no longer tell its speed: its percent series go, the byte series stay.
  dir_.Write("sys/class/net/eth0/speed", "-1\n");
  clock_.Advance(seconds(60));
  Read({{"eth0", t2}});
  ASSERT_TRUE(Collect().has_value());
  EXPECT_EQ(registry.SeriesCount(), plain + 2);
  EXPECT_EQ(gauges_.ProNetInBytes.SeriesCount(), 1u);

  // A name that comes back starts a history of its own: no window until its second reading.
  clock_.Advance(seconds(60));
  Read({{"eth0", t2}, {"veth9", t1}});
  EXPECT_EQ((*Collect())["sys.host.net.in.bytes"].count("iface=veth9"), 0u);
  clock_.Advance(seconds(60));
  Read({{"eth0", t2}, {"veth9", t2}});
  EXPECT_EQ((*Collect())["sys.host.net.in.bytes"]["iface=veth9"], 10);
  EXPECT_EQ(registry.SeriesCount(), plain + 2 + 4);
}

TEST(NetworkSmokeTest, ReadsThisMachine) {
  common::HostPaths paths("/");
  config::ConfigStore cfg;
  common::RealClock clock;
  metrics::Gauges gauges;
  Network net(paths, cfg, clock, gauges);
  auto got = net.NetIfs({});
  ASSERT_TRUE(got.ok()) << got.status();
  for (const NetIf& n : *got) {
    EXPECT_FALSE(n.Iface.empty());
    EXPECT_EQ(n.Iface.find_first_of(" \t:"), std::string::npos) << n.Iface;
    EXPECT_TRUE(n.InPackages != 0 || n.OutPackages != 0) << n.Iface;
    EXPECT_EQ(n.TotalBytes, n.InBytes + n.OutBytes) << n.Iface;
  }
  EXPECT_TRUE(net.UpdateIfStats().ok());
}

}  // namespace
}  // namespace agent::collectors
