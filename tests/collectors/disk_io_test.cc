/*
 * Tests the disk statistics collector from text to metrics. A kernel release decides how many
 * words each /proc/diskstats line must have, and ParseDiskStats turns accepted lines into
 * DiskStats records. DiskIo keeps, per device, a pair holding the two newest readings, and
 * IOStatsMetrics turns that pair into per-second values and gauges. Most tests write a diskstats
 * file under a temporary host root, call UpdateDiskStats once per reading and advance a FakeClock
 * between readings, since a reading in the same second does not move the table. The white and
 * black device lists live in a ConfigStore and are read when metrics are collected.
 */
#include "collectors/disk_io.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "common/file.h"
#include "common/format.h"
#include "common/host_paths.h"
#include "common/parse.h"
#include "config/config.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "samples.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FixturePath;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// Each release maps to one accepted word count: below 4.18 it is 14, from 4.18 up to below 5.5 it
// is 18, and from 5.5 on it is 20. A release without a parsable major.minor pair matches nothing.
TEST(KernelVersionTest, ExpectedWordCount) {
  LogCapture logs;
  struct Case {
    std::string release;
    size_t words;
    bool want;
  };
  const Case cases[] = {
      {"3.10.0-1160.el7.x86_64", 14, true},
      {"3.10.0-1160.el7.x86_64", 18, false},
      {"4.17.19", 14, true},
      {"4.18.0-305.el8.x86_64", 18, true},
      {"4.18.0-305.el8.x86_64", 14, false},
      {"5.4.0-42-generic", 18, true},
      {"5.4.0-42-generic", 20, false},
      {"5.5.0", 20, true},
      {"5.15.0", 20, true},
      {"5.15.0", 18, false},
      {"6.1", 20, true},
      {"6.1", 18, false},
      {"5", 20, false},
      {"5.x", 20, false},
      {"", 14, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckKernelRelease(c.release, c.words), c.want) << c.release << " " << c.words;
  }
  // A mismatch logs the release cut to major.minor with the word count it was given, and a release
  // with no dot logs its own split failure.
  std::string text = logs.Text();
  EXPECT_NE(text.find("[util][KernelVersion][Compare] compare kernel version got false, version: "
                      "3.10, size: 18"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[sys][CheckKernelRelease] InValid kernel version: 5, Parse failed when "
                      "split\n"),
            std::string::npos);

  // The GeneKernelVersion errors name the part that failed and quote the unparsed word, as "x" of
  // "x.1" for the major version.
  EXPECT_EQ(GeneKernelVersion("5").status().message(), "InValid kernel version: 5");
  EXPECT_EQ(GeneKernelVersion("x.1").status().message(),
            "parse major version: x.1 failed, err: parsing \"x\": invalid syntax");
  EXPECT_EQ(GeneKernelVersion("5.x").status().message(),
            "parse minor version: 5.x failed, err: parsing \"x\": invalid syntax");
}

TEST(ParseDiskStatsTest, OldKernelFixture) {
  LogCapture logs;
  const std::string text = ReadFile(FixturePath("disk_diskstats_el7_14_words/proc/diskstats"));
  const common::WallTime ts = common::WallTime(1700000000s);
  // Read as a 3.10 kernel, the fixture's 14-word lines match, and every record carries the
  // timestamp ts passed in.
  auto got = ParseDiskStats(text, "3.10.0-1160.el7.x86_64", ts);
  ASSERT_TRUE(got.ok()) << got.status();
  // sdb was never read since boot: left out.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1].Device, "sda1");
  EXPECT_EQ((*got)[2].Device, "dm-0");
  // Fields run major, minor and device name, then the eleven counters in the line's order, then
  // the timestamp and an empty last member.
  DiskStats want{8,     0,        "sda",  265462, 33113, 17009346, 173502, 77315,
                 51584, 48403176, 120000, 0,      62368, 313754,   ts,     {}};
  EXPECT_EQ((*got)[0], want);

  // The same lines under a newer kernel are all skipped, each with its own log line.
  auto newer = ParseDiskStats(text, "5.15.0", ts);
  ASSERT_TRUE(newer.ok());
  EXPECT_TRUE(newer->empty());
  std::string log = logs.Text();
  size_t lines = 0;
  // Counts occurrences of the mismatch log, searching again one past each hit so the same line is
  // not found twice. The never-read sdb is dropped before the word count is checked, so it logs
  // nothing.
  for (size_t at = log.find("version: 5.15, size: 14"); at != std::string::npos;
       at = log.find("version: 5.15, size: 14", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);  // not for the never-read sdb
}

// A case with an empty error must parse; any other must fail with exactly that message, because
// one bad number in any line rejects the whole text, not just its line.
TEST(ParseDiskStatsTest, BadNumberFailsTheWholeText) {
  const std::string release = "5.15.0";
  const std::string good = "8 0 sda 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // The twentieth word of a 20-word line is not kept, so its oversized value does not fail the
  // parse, while 2^64 in the reads column is out of range for a 64-bit counter.
  const Case cases[] = {
      {good + "8 16 sdb 1 2 x3 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "parsing \"x3\": invalid syntax"},
      {"-8 z sda 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "parsing \"z\": invalid syntax"},
      {"8 0 sda 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 99999999999999999999\n", ""},  // not kept
      {"8 0 sda 18446744073709551616 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       "parsing \"18446744073709551616\": value out of range"},
      {"8 0 sda\n\n" + good, ""},  // short lines are skipped
  };
  for (const Case& c : cases) {
    auto got = ParseDiskStats(c.text, release, common::WallTime());
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << got.status();
    } else {
      EXPECT_EQ(got.status().message(), c.error) << c.text;
    }
  }
}

// This kernel's own release and its own /proc/diskstats: no line may fail the word-count check.
TEST(ListDiskStatsSmokeTest, ThisMachine) {
  // Counts the lines the collector should keep by its own filter: at least four words and a reads
  // column other than "0". The running kernel's word-count check must then reject none of them.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string release = u.release;
  common::HostPaths host("/");
  auto text = common::ToString(host.Proc("diskstats"));
  ASSERT_TRUE(text.ok()) << text.status();
  size_t used = 0;
  common::ForEachLine(*text, [&](std::string_view line) {
    auto words = common::Fields(line);
    used += words.size() >= 4 && words[3] != "0";
  });
  metrics::Gauges gauges;
  config::ConfigStore config;
  common::RealClock clock;
  // DiskIo takes the kernel release from this callback, here the running kernel's own.
  DiskIo io(host, gauges, config, clock, [release] { return release; });
  auto got = io.ListDiskStats();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->size(), used) << "release " << release;
}

// One device's counters as a /proc/diskstats line of a 5.5+ kernel writes them.
struct Dev {
  // reads defaults to 1, so a device given no other counters still counts as read since boot and
  // is not dropped.
  std::string name;
  uint64_t reads = 1, read_merged = 0, read_sectors = 0, msec_read = 0;
  uint64_t writes = 0, write_merged = 0, write_sectors = 0, msec_write = 0;
  uint64_t msec_total = 0;
};

// Writes one 20-word line per device, the layout releases from 5.5 on expect. Each line has major
// 8, minors numbered from 0 in order, the eight read and write counters, 0 for I/Os in progress,
// the busy milliseconds, then seven zero columns.
std::string Text(const std::vector<Dev>& devs) {
  std::string out;
  int minor = 0;
  for (const Dev& d : devs) {
    out += common::Sprintf("   8 %7d %s %d %d %d %d %d %d %d %d 0 %d 0 0 0 0 0 0 0\n", minor++,
                           d.name, d.reads, d.read_merged, d.read_sectors, d.msec_read, d.writes,
                           d.write_merged, d.write_sectors, d.msec_write, d.msec_total);
  }
  return out;
}

class DiskIoTest : public ::testing::Test {
 protected:
  // The white list "." selects every device these tests write; tests that need less narrow it
  // through SetLists.
  DiskIoTest() { SetLists({"."}, {}); }

  // Replace swaps in a whole GlobalConfig, so lists set here apply at the next IOStatsMetrics call
  // without rebuilding DiskIo.
  void SetLists(std::vector<std::string> white, std::vector<std::string> black) {
    config::GlobalConfig cfg;
    cfg.collector.diskstats.device_name.whitelist = std::move(white);
    cfg.collector.diskstats.device_name.blacklist = std::move(black);
    config_.Replace(cfg);
  }
  void Read(const std::vector<Dev>& devs) {
    dir_.Write("proc/diskstats", Text(devs));
    ASSERT_TRUE(io_.UpdateDiskStats().ok());
  }
  // Absent (nothing to report) comes back as an empty map.
  Samples Collect() {
    auto got = io_.IOStatsMetrics();
    if (!got) return {};
    EXPECT_FALSE(got->empty());
    return ByName(*got);
  }

  TempDir dir_;
  common::HostPaths paths_{dir_.path()};
  metrics::Gauges gauges_;
  config::ConfigStore config_;
  FakeClock clock_;
  // The fixed 5.15 release expects the 20-word lines that Text writes.
  DiskIo io_{paths_, gauges_, config_, clock_, [] { return std::string("5.15.0-91-generic"); }};
};

TEST_F(DiskIoTest, AllValuesOfOneWindow) {
  Read({{.name = "sda",
         .reads = 100,
         .read_merged = 10,
         .read_sectors = 1000,
         .msec_read = 50,
         .writes = 200,
         .write_merged = 20,
         .write_sectors = 4000,
         .msec_write = 150,
         .msec_total = 100}});
  EXPECT_TRUE(Collect().empty());  // the first reading is in both slots: no window yet
  clock_.Advance(2100ms);
  Read({{.name = "sda",
         .reads = 100 + 1001,
         .read_merged = 10 + 31,
         .read_sectors = 1000 + 3001,
         .msec_read = 50 + 2002,
         .writes = 200 + 99,
         .write_merged = 20 + 7,
         .write_sectors = 4000 + 1025,
         .msec_write = 150 + 998,
         .msec_total = 100 + 1050}});
  Samples s = Collect();
  ASSERT_EQ(s.size(), 8u);
  // A window of 2.1 s counts as 2 whole seconds; every division truncates before the bytes are
  // multiplied out.
  const std::string tag = "device=sda";
  // Traced over 2 whole seconds: 3001 sectors / 2 = 1500, times 512 bytes; 1025 / 2 = 512 sectors
  // written; 1001 / 2 = 500 and 99 / 2 = 49 requests; 31 / 2 = 15 and 7 / 2 = 3 merged requests.
  EXPECT_EQ(s["sys.host.disk.io.read.bytes"][tag], 1500 * 512);
  EXPECT_EQ(s["sys.host.disk.io.write.bytes"][tag], 512 * 512);
  EXPECT_EQ(s["sys.host.disk.io.read.requests"][tag], 500);
  EXPECT_EQ(s["sys.host.disk.io.write.requests"][tag], 49);
  EXPECT_EQ(s["sys.host.disk.io.await"][tag], 1);  // 3000 ms / 1100 requests = 2, over 2 s
  EXPECT_EQ(s["sys.host.disk.io.rrqm.requests"][tag], 15);
  EXPECT_EQ(s["sys.host.disk.io.wrqm.requests"][tag], 3);
  // Utilisation is busy time over the window in milliseconds, 1050 of 2100 = 50, not a count
  // divided by whole seconds.
  EXPECT_EQ(s["sys.host.disk.io.util"][tag], 50);
  // The request gauges hold the whole window's counts, the byte gauges the rates.
  EXPECT_EQ(gauges_.ProIoReadRequests.WithLabelValues({"sda"}).Value(), 1001);
  EXPECT_EQ(gauges_.ProIoWriteRequests.WithLabelValues({"sda"}).Value(), 99);
  EXPECT_EQ(gauges_.ProIoUtil.WithLabelValues({"sda"}).Value(), 50);
  EXPECT_EQ(gauges_.ProIoReadBytes.WithLabelValues({"sda"}).Value(), 1500 * 512);
  EXPECT_EQ(gauges_.ProIoWriteBytes.WithLabelValues({"sda"}).Value(), 512 * 512);
  // IODelta gives the milliseconds between the timestamps of the device's two slots: the full
  // 2100, not the 2 whole seconds used for rates.
  EXPECT_EQ(io_.IODelta("sda", TS), 2100u);
}

// Each case builds a fresh DiskIo on a 6.1 release with the white list "sd". It takes one reading
// of before and one of after, then checks only the named metric of sda. A negative want means
// IOStatsMetrics returns no value and no util series exists.
TEST(DiskIoArithmeticTest, OneCounterPerCase) {
  struct Case {
    std::string name;
    common::Duration window;
    Dev after;  // the counters of the second reading
    std::string metric;
    double want;                   // absent when < 0: the device reports nothing for the window
    Dev before = {.name = "sda"};  // the first reading: all zeros and one read, unless given
  };
  // 1200 ms counts as 1 s, so 3000 sectors give 3000 * 512 = 1536000 bytes, while 900 ms counts as
  // none and reports nothing. A wrapped field adds the distance to 2^32 and the new value. Busy
  // time is 4294967296 - 4294967000 + 704 = 1000 ms of 2000, which is 50. Read wait is 6 + 10 = 16
  // ms over 4 reads, which is 4. Write wait is 20 + 20 = 40 ms over 8 writes, which is 5.
  const Case cases[] = {
      {"1200 ms, 3000 sectors read",
       1200ms,
       {.name = "sda", .read_sectors = 3000},
       "sys.host.disk.io.read.bytes",
       1536000},
      {"2100 ms, 1001 reads",
       2100ms,
       {.name = "sda", .reads = 1 + 1001},
       "sys.host.disk.io.read.requests",
       500},
      {"busy longer than the window",
       1200ms,
       {.name = "sda", .msec_total = 1500},
       "sys.host.disk.io.util",
       100},
      {"busy a quarter of the window",
       1200ms,
       {.name = "sda", .msec_total = 300},
       "sys.host.disk.io.util",
       25},
      {"no request: no wait",
       1000ms,
       {.name = "sda", .msec_read = 40},
       "sys.host.disk.io.await",
       0},
      {"window under a second",
       900ms,
       {.name = "sda", .read_sectors = 3000},
       "sys.host.disk.io.read.bytes",
       -1},
      // The millisecond fields are 32-bit numbers in the kernel's text: a wrap is the time
      // that passed, not 4 294 966 296 ms of busy time or 1e16 ms of wait.
      {"busy time wrapped",
       2000ms,
       {.name = "sda", .msec_total = 704},
       "sys.host.disk.io.util",
       50,
       {.name = "sda", .msec_total = 4294967000}},
      {"read wait wrapped",
       1000ms,
       {.name = "sda", .reads = 1 + 4, .msec_read = 10},
       "sys.host.disk.io.await",
       4,
       {.name = "sda", .msec_read = 4294967290}},
      {"write wait wrapped",
       1000ms,
       {.name = "sda", .writes = 8, .msec_write = 20},
       "sys.host.disk.io.await",
       5,
       {.name = "sda", .msec_write = 4294967276}},
      // The other counters are 64-bit: past 2^32 they go on growing.
      {"sectors beyond 2^32",
       1000ms,
       {.name = "sda", .read_sectors = 5000001000},
       "sys.host.disk.io.read.bytes",
       512000,
       {.name = "sda", .read_sectors = 5000000000}},
      // Lower 64-bit counters mean the device's statistics restarted: no value at all.
      {"reads went backwards",
       1000ms,
       {.name = "sda", .reads = 10, .read_sectors = 80, .msec_total = 5},
       "sys.host.disk.io.util",
       -1,
       {.name = "sda", .reads = 1000, .read_sectors = 5000, .msec_total = 9000}},
      // The kernel sums the millisecond fields without a lock: a few ms less than before is a
      // step back, not a 49-day advance.
      {"busy time stepped back 3 ms",
       1000ms,
       {.name = "sda", .reads = 1 + 2, .msec_total = 997},
       "sys.host.disk.io.util",
       -1,
       {.name = "sda", .msec_total = 1000}},
      {"read wait stepped back 1 ms",
       1000ms,
       {.name = "sda", .reads = 1 + 3, .msec_read = 9},
       "sys.host.disk.io.await",
       -1,
       {.name = "sda", .msec_read = 10}},
      {"write wait stepped back past zero",
       1000ms,
       {.name = "sda", .writes = 4, .msec_write = 4294967295},
       "sys.host.disk.io.await",
       -1,
       {.name = "sda", .msec_write = 2}},
      {"written sectors went backwards",
       1000ms,
       {.name = "sda", .writes = 20, .write_sectors = 50},
       "sys.host.disk.io.write.bytes",
       -1,
       {.name = "sda", .writes = 10, .write_sectors = 100}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    common::HostPaths paths(dir.path());
    metrics::Gauges gauges;
    config::ConfigStore config;
    config::GlobalConfig cfg;
    cfg.collector.diskstats.device_name.whitelist = {"sd"};
    config.Replace(cfg);
    FakeClock clock;
    clock.Advance(500ms);  // mid-second, so even a short window crosses into the next second
    DiskIo io(paths, gauges, config, clock, [] { return std::string("6.1.0"); });
    dir.Write("proc/diskstats", Text({c.before}));
    ASSERT_TRUE(io.UpdateDiskStats().ok());
    clock.Advance(c.window);
    dir.Write("proc/diskstats", Text({c.after}));
    ASSERT_TRUE(io.UpdateDiskStats().ok());
    auto got = io.IOStatsMetrics();
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(gauges.ProIoUtil.SeriesCount(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    bool found = false;
    for (const auto& mv : *got) {
      if (mv->metric() != c.metric) continue;
      found = true;
      EXPECT_EQ(mv->value(), c.want) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(DiskIoTest, TableRebuildRules) {
  const Dev sda{.name = "sda", .read_sectors = 10}, sdb{.name = "sdb", .read_sectors = 20};
  const Dev never{.name = "loop0", .reads = 0, .read_sectors = 5};
  Read({sda, sdb, never});
  clock_.Advance(300ms);  // same second: the table does not move
  Read({{.name = "sda", .read_sectors = 99}, sdb, never});
  // The reading in the same second was dropped: sda keeps its first value of 10 sectors, and both
  // of its slots hold the same record.
  DiskStatsMap t = io_.GetDiskStats();
  ASSERT_EQ(t.size(), 2u);  // loop0 was never read since boot
  EXPECT_EQ(t["sda"][0]->ReadSectors, 10u);
  EXPECT_EQ(t["sda"][0], t["sda"][1]);

  clock_.Advance(1s);
  Read({sda, sdb});
  EXPECT_EQ(Collect()["sys.host.disk.io.read.bytes"].size(), 2u);

  // A disk hot-plugged: every pair restarts, so the next run reports no disk at all.
  clock_.Advance(1s);
  Read({sda, sdb, {.name = "sdc"}});
  t = io_.GetDiskStats();
  ASSERT_EQ(t.size(), 3u);
  for (const auto& [name, pair] : t) EXPECT_EQ(pair[0], pair[1]) << name;
  EXPECT_FALSE(io_.IOStatsMetrics().has_value());
  clock_.Advance(1s);
  Read({sda, sdb, {.name = "sdc"}});
  EXPECT_EQ(Collect()["sys.host.disk.io.read.bytes"].size(), 3u);

  // One disk replaced by another: the count is the same, so the newcomer waits with an empty
  // slot and the leaver keeps its pair until the next reading drops it.
  clock_.Advance(1s);
  Read({sda, sdb, {.name = "sdd"}});
  t = io_.GetDiskStats();
  ASSERT_EQ(t.size(), 4u);
  // sdd's second slot is empty, and IODelta answers 0 both for that and for a device not in the
  // table.
  EXPECT_FALSE(t["sdd"][1].has_value());
  EXPECT_EQ(io_.IODelta("sdd", TS), 0u);
  EXPECT_EQ(io_.IODelta("nosuch", TS), 0u);
  // sdc still holds two filled slots from the previous readings, so this run reports it one last
  // time.
  EXPECT_EQ(Collect()["sys.host.disk.io.read.bytes"].count("device=sdc"), 1u);
  clock_.Advance(1s);
  Read({sda, sdb, {.name = "sdd"}});
  t = io_.GetDiskStats();
  EXPECT_EQ(t.count("sdc"), 0u);
  EXPECT_EQ(t.size(), 3u);
  // sdc's series leave with it, although this run has nothing to report.
  EXPECT_EQ(gauges_.ProIoUtil.SeriesCount(), 3u);
  EXPECT_FALSE(io_.IOStatsMetrics().has_value());
  EXPECT_EQ(gauges_.ProIoUtil.SeriesCount(), 2u);
  EXPECT_EQ(gauges_.ProIoWriteBytes.SeriesCount(), 2u);
}

TEST_F(DiskIoTest, FailedReadingKeepsTheTable) {
  LogCapture logs;
  Read({{.name = "sda"}});
  clock_.Advance(1s);
  Read({{.name = "sda", .read_sectors = 8}});
  const DiskStatsMap before = io_.GetDiskStats();

  clock_.Advance(1s);
  dir_.Write("proc/diskstats", "   8 0 sda 1 0 bad 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  EXPECT_FALSE(io_.UpdateDiskStats().ok());
  EXPECT_TRUE(logs.Contains(
      "[func][UpdateDiskStats] collect disk stats failed: parsing \"bad\": invalid syntax\n"));
  // The failed parse left both slots as they were, so collection repeats the last window: 8
  // sectors over 1 s is 4096 bytes.
  EXPECT_EQ(io_.GetDiskStats(), before);
  EXPECT_EQ(Collect()["sys.host.disk.io.read.bytes"]["device=sda"], 8 * 512);

  // A missing file fails with the path under the host root in its message, and it also keeps the
  // table.
  std::filesystem::remove(dir_.Join("proc/diskstats"));
  auto missing = io_.UpdateDiskStats();
  EXPECT_EQ(missing.message(), dir_.path() + "/proc/diskstats not exists");
  EXPECT_EQ(io_.GetDiskStats(), before);
}

TEST_F(DiskIoTest, DeviceListsFromTheLiveConfiguration) {
  const std::vector<Dev> devs = {{.name = "sda"}, {.name = "sdb"}, {.name = "dm-0"}};
  Read(devs);
  clock_.Advance(1s);
  Read(devs);
  EXPECT_EQ(Collect()["sys.host.disk.io.util"].size(), 3u);
  // The lists are read at collection time. "^sd" keeps sda and sdb, the black list then drops sdb,
  // and the gauge series of devices no longer selected are removed in the same call.
  SetLists({"^sd"}, {"sdb"});
  auto util = Collect()["sys.host.disk.io.util"];
  ASSERT_EQ(util.size(), 1u);
  EXPECT_EQ(util.count("device=sda"), 1u);
  EXPECT_EQ(gauges_.ProIoUtil.SeriesCount(), 1u);  // the devices no longer selected go
  SetLists({}, {});
  EXPECT_FALSE(io_.IOStatsMetrics().has_value());  // an empty white list selects nothing
}

// TS is written in the local zone set through TZ, with a numeric offset or Z for UTC. Trailing
// zeros of the fraction are dropped, as in .25 and .000000001.
TEST(DiskStatsJsonTest, CacheView) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    std::string tz;
    common::WallTime ts;
    std::string want_ts;
  };
  const Case cases[] = {
      {"CST-8", common::WallTime(1700000000250ms), "2023-11-15T06:13:20.25+08:00"},
      {"UTC0", common::WallTime(1700000000s), "2023-11-14T22:13:20Z"},
      {"NST+3:30", common::WallTime(1700000000s + 1ns), "2023-11-14T18:43:20.000000001-03:30"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz.c_str(), 1);
    ::tzset();
    // The quote in the device name checks escaping both in the map key and in the Device field.
    // The empty second slot renders as null.
    DiskStats s{8, 1, "sd\"a", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, c.ts, {}};
    DiskStatsMap table;
    table["sd\"a"] = {s, std::nullopt};
    EXPECT_EQ(DiskStatsJson(table),
              "{\"sd\\\"a\":[{\"Major\":8,\"Minor\":1,\"Device\":\"sd\\\"a\",\"ReadRequests\":1,"
              "\"ReadMerged\":2,\"ReadSectors\":3,\"MsecRead\":4,\"WriteRequests\":5,"
              "\"WriteMerged\":6,\"WriteSectors\":7,\"MsecWrite\":8,\"IosInProgress\":9,"
              "\"MsecTotal\":10,\"MsecWeightedTotal\":11,\"TS\":\"" +
                  c.want_ts + "\"},null]}")
        << c.tz;
  }
  // Restore the saved TZ, or remove it if it was unset, and call tzset again so later tests see
  // the original zone.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(DiskStatsJson({}), "{}");
}

}  // namespace
}  // namespace agent::collectors
