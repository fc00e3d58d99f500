#include "collectors/disk_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "common/clock.h"
#include "common/host_paths.h"
#include "config/config.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "samples.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using testing::FakeClock;
using testing::FixturePath;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(CheckRegexpListTest, MatchesAnywhereInWhiteAndBlackMode) {
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    bool white;
    bool want;
  };
  const Case cases[] = {
      {"/dev/sdaa1", {"sda"}, true, true},  // not anchored: a longer device matches too
      {"/data/sda-backup", {"sda"}, true, true},
      {"/dev/sdaa1", {"^/dev/sda$"}, true, false},  // anchors are the only way to match whole
      {"/dev/sdb1", {"nvme", "sdb"}, true, true},   // any pattern of the list
      {"/dev/sdb1", {"nvme"}, true, false},
      {"/dev/sdb1", {}, true, false},  // an empty white list selects nothing
      {"/dev/sdaa1", {"sda"}, false, false},
      {"/dev/sdb1", {"nvme", "sdb"}, false, false},
      {"/dev/sdb1", {"nvme"}, false, true},
      {"/dev/sdb1", {}, false, true},  // an empty black list lets everything pass
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.white), c.want)
        << c.text << " white=" << c.white << " first=" << (c.patterns.empty() ? "" : c.patterns[0]);
  }
}

TEST(CheckRegexpListTest, BadPatternMatchesNothingAndIsLoggedOnce) {
  LogCapture logs;
  // Reports are remembered for the process: a pattern of its own for every run of this test.
  static int run = 0;
  const std::string bad = "(sda" + std::to_string(++run);
  const std::vector<std::string> list = {bad, "sdb"};
  EXPECT_TRUE(CheckRegexpList("/dev/sdb", list, true));  // the good pattern still works
  // Not even its own text matches it, in either mode.
  EXPECT_FALSE(CheckRegexpList(bad, list, true));
  EXPECT_TRUE(CheckRegexpList(bad, list, false));
  EXPECT_FALSE(CheckRegexpList("/dev/sdb", list, false));
  std::string text = logs.Text();
  EXPECT_EQ(Count(text, "[funcs][CheckRegexpList] invalid pattern \"" + bad +
                            "\", it matches nothing: missing ): " + bad + "\n"),
            1u)
      << text;
}

config::FileSysConfig DevOnly() {
  config::FileSysConfig lists;
  lists.mount_device.whitelist = {"^/dev/"};
  return lists;
}

TEST(ParseMountsTest, FixtureWithDevWhiteList) {
  std::string text = ReadFile(FixturePath("disk_mounts_bind_and_ro/proc/mounts"));
  // vda: its bind mount comes first, the root takes over. vdb: read-only at a long path first,
  // then writable at a shorter one: the shorter path keeps the first line's flag. vdc: options
  // exactly "ro" are not read-only by the "ro," rule. tmpfs, proc, overlay: not under /dev.
  std::vector<MountEntry> want = {
      {"/dev/vda", "/", "0"},
      {"/dev/vdb", "/mnt/data", "1"},
      {"/dev/vdc", "/mnt/archive", "0"},
      {"/dev/vdd", "/mnt/pseudo", "0"},
      {"/dev/loop0", "/snap/core/1", "1"},
  };
  EXPECT_EQ(ParseMounts(text, DevOnly()), want);

  config::FileSysConfig black = DevOnly();
  black.file_system.blacklist = {"squashfs"};
  black.mount_point.blacklist = {"^/mnt/arch"};
  want.erase(want.begin() + 4);
  want.erase(want.begin() + 2);
  EXPECT_EQ(ParseMounts(text, black), want);  // black beats white
}

TEST(ParseMountsTest, SelectionRules) {
  struct Case {
    std::string name;
    std::string text;
    config::FileSysConfig lists;
    std::vector<MountEntry> want;
  };
  config::FileSysConfig tmpfs;
  tmpfs.file_system.whitelist = {"^tmpfs$"};
  config::FileSysConfig by_point;
  by_point.mount_point.whitelist = {"^/$"};
  by_point.mount_device.blacklist = {"vdz"};
  config::FileSysConfig by_point_space;
  by_point_space.mount_point.whitelist = {"^/mnt/"};
  const Case cases[] = {
      {"root first, bind later",
       "/dev/vda / ext4 rw 0 0\n/dev/vda /var/lib/bind ext4 ro,relatime 0 0\n",
       DevOnly(),
       {{"/dev/vda", "/", "0"}}},
      {"no white list selects nothing", "/dev/vda / ext4 rw 0 0\n", {}, {}},
      {"devices outside /dev repeat",
       "tmpfs /run tmpfs rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n/dev/vda / ext4 rw 0 0\n",
       tmpfs,
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/dev/shm", "0"}}},
      {"short lines and blanks",
       "/dev/vda / ext4\n\n  /dev/vdb   /data\txfs  ro,x 0 0\r\n",
       DevOnly(),
       {{"/dev/vdb", "/data", "1"}}},
      {"black device list under a point white list",
       "/dev/vdz / ext4 rw 0 0\n/dev/vda / ext4 rw 0 0\n",
       by_point,
       {{"/dev/vda", "/", "0"}}},
      {"octal escapes decoded before the lists see the names",
       "/dev/vdb /mnt/my\\040disk ext4 rw 0 0\n//srv/a\\134b /mnt/t\\011\\012x cifs rw 0 0\n"
       "/dev/vdc /mnt/not\\08octal\\04 ext4 rw 0 0\n",
       by_point_space,
       {{"/dev/vdb", "/mnt/my disk", "0"},
        {"//srv/a\\b", "/mnt/t\t\nx", "0"},
        {"/dev/vdc", "/mnt/not\\08octal\\04", "0"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMounts(c.text, c.lists), c.want) << c.name;
}

struct statfs Statfs(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t files,
                     uint64_t ffree, uint64_t frsize = 4096) {
  struct statfs st {};
  st.f_blocks = blocks;
  st.f_bfree = bfree;
  st.f_bavail = bavail;
  st.f_files = files;
  st.f_ffree = ffree;
  st.f_frsize = frsize;
  st.f_bsize = frsize;
  return st;
}

TEST(DeviceUsageTest, Arithmetic) {
  // 1000 blocks, 300 free of which 50 are reserved for the superuser: used 700 of the 950 an
  // unprivileged user can see.
  auto u = DeviceUsageFromStatfs(Statfs(1000, 300, 250, 100, 25), "/dev/vda", "/", "1");
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_EQ(u->BlocksAll, 1000u * 4096);
  EXPECT_EQ(u->BlocksUsed, 700u * 4096);
  EXPECT_EQ(u->BlocksFree, 250u * 4096);
  EXPECT_DOUBLE_EQ(u->BlocksUsedPercent, 700.0 * 100 / 950);
  EXPECT_DOUBLE_EQ(u->BlocksFreePercent, 100 - 700.0 * 100 / 950);
  EXPECT_EQ(u->InodesUsed, 75u);
  EXPECT_EQ(u->InodesFree, 25u);
  EXPECT_DOUBLE_EQ(u->InodesUsedPercent, 75);
  EXPECT_DOUBLE_EQ(u->InodesFreePercent, 25);
  EXPECT_EQ(u->ReadOnly, 1);

  struct Case {
    std::string name;
    struct statfs st;
    double blocks_used_pct, inodes_used_pct;
  };
  const Case cases[] = {
      {"no blocks", Statfs(0, 0, 0, 10, 5), 100, 50},
      {"no inodes", Statfs(10, 5, 5, 0, 0), 50, 100},
      // Everything left is reserved and nothing is used: full for an unprivileged user, not NaN.
      {"only reserved space left", Statfs(10, 10, 0, 10, 10), 100, 0},
      // Some network and fuse file systems report more free than in all: nothing is used.
      {"more free than in all", Statfs(10, 12, 12, 10, 15), 0, 0},
  };
  for (const Case& c : cases) {
    auto got = DeviceUsageFromStatfs(c.st, "d", "m", "0");
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_DOUBLE_EQ(got->BlocksUsedPercent, c.blocks_used_pct) << c.name;
    EXPECT_DOUBLE_EQ(got->BlocksFreePercent, 100 - c.blocks_used_pct) << c.name;
    EXPECT_DOUBLE_EQ(got->InodesUsedPercent, c.inodes_used_pct) << c.name;
    EXPECT_LE(got->BlocksUsed, got->BlocksAll) << c.name;
    EXPECT_LE(got->InodesUsed, got->InodesAll) << c.name;
    EXPECT_EQ(got->ReadOnly, 0) << c.name;
  }
  EXPECT_FALSE(DeviceUsageFromStatfs(Statfs(1, 1, 1, 1, 1), "d", "m", "yes").ok());
}

class DfMetricsTest : public ::testing::Test {
 protected:
  DfMetricsTest() {
    config::GlobalConfig cfg;
    cfg.collector.filesys = DevOnly();
    cfg.collector.filesys.file_system.blacklist = {"squashfs"};
    config_.Replace(cfg);
  }

  common::HostPaths paths_{FixturePath("disk_mounts_bind_and_ro")};
  metrics::Gauges gauges_;
  config::ConfigStore config_;
  FakeClock clock_;
};

TEST_F(DfMetricsTest, ReportsEachSelectedFileSystem) {
  LogCapture logs;
  std::vector<std::string> asked;
  StatfsFunc fake = [&](const std::string& path) -> absl::StatusOr<struct statfs> {
    asked.push_back(path);
    std::string mount = path.substr(paths_.root().size());
    if (mount == "/") return Statfs(1000, 300, 250, 100, 25);
    if (mount == "/mnt/data") return Statfs(2000, 1000, 1000, 0, 0);  // no inodes
    if (mount == "/mnt/pseudo") return Statfs(0, 0, 0, 0, 0);         // no blocks
    return absl::PermissionDeniedError("statfs " + path + ": permission denied");
  };
  DiskSpace ds(paths_, gauges_, config_, clock_, fake);
  auto got = ds.DfMetrics();
  ASSERT_TRUE(got.has_value());
  // Mount points are looked up under the host root.
  EXPECT_EQ(asked.front(), paths_.root() + "/");
  EXPECT_EQ(got->size(), 9u + 5u);
  Samples s = ByName(*got);
  const std::string root = "device=/dev/vda,mount=/";
  EXPECT_EQ(s["sys.host.disk.df.used"][root], 700 * 4096);
  EXPECT_EQ(s["sys.host.disk.df.free"][root], 250 * 4096);
  EXPECT_EQ(s["sys.host.disk.df.used.percent"][root], 73.7);  // rounded to one decimal
  EXPECT_EQ(s["sys.host.disk.df.free.percent"][root], 26.3);
  EXPECT_EQ(s["sys.host.disk.fs.ro"][root], 0);
  EXPECT_EQ(s["sys.host.disk.inodes.used"][root], 75);
  EXPECT_EQ(s["sys.host.disk.inodes.free"][root], 25);
  EXPECT_EQ(s["sys.host.disk.inodes.used.percent"][root], 75);
  EXPECT_EQ(s["sys.host.disk.inodes.free.percent"][root], 25);
  const std::string data = "device=/dev/vdb,mount=/mnt/data";
  EXPECT_EQ(s["sys.host.disk.fs.ro"][data], 1);
  EXPECT_EQ(s["sys.host.disk.df.used.percent"][data], 50);
  EXPECT_EQ(s["sys.host.disk.inodes.used"].count(data), 0u);

  // The gauges hold the unrounded values, and only for file systems with inodes.
  EXPECT_DOUBLE_EQ(gauges_.ProDfUsedPercent.WithLabelValues({"/dev/vda", "/"}).Value(),
                   700.0 * 100 / 950);
  EXPECT_EQ(gauges_.ProInodesFree.WithLabelValues({"/dev/vda", "/"}).Value(), 25);
  EXPECT_EQ(gauges_.ProDfFree.SeriesCount(), 1u);
  EXPECT_TRUE(logs.Contains("[funcs][DfMetrics] collect disk capacity failed: statfs " +
                            paths_.root() +
                            "/mnt/archive: permission denied /dev/vdc /mnt/archive\n"));
}

TEST_F(DfMetricsTest, SeriesOfMountsThatLeaveTheTableGo) {
  TempDir root;
  const std::string two = "/dev/vda / ext4 rw 0 0\n/dev/vdb /data ext4 rw 0 0\n";
  root.Write("proc/mounts", two);
  common::HostPaths paths(root.path());
  StatfsFunc ok = [](const std::string&) -> absl::StatusOr<struct statfs> {
    return Statfs(100, 50, 50, 10, 5);
  };
  DiskSpace ds(paths, gauges_, config_, clock_, ok);
  ASSERT_TRUE(ds.DfMetrics().has_value());
  EXPECT_EQ(gauges_.ProDfFree.SeriesCount(), 2u);
  root.Write("proc/mounts", "/dev/vda / ext4 rw 0 0\n");
  ASSERT_TRUE(ds.DfMetrics().has_value());
  for (const metrics::GaugeVec* vec : {&gauges_.ProDfFree, &gauges_.ProDfUsedPercent,
                                       &gauges_.ProInodesFree, &gauges_.ProInodesUsedPercent}) {
    EXPECT_EQ(vec->SeriesCount(), 1u) << vec->name();
  }
  // An unreadable table removes nothing.
  std::filesystem::remove(root.Join("proc/mounts"));
  EXPECT_FALSE(ds.DfMetrics().has_value());
  EXPECT_EQ(gauges_.ProDfFree.SeriesCount(), 1u);
}

TEST_F(DfMetricsTest, NothingToReportIsAbsent) {
  LogCapture logs;
  StatfsFunc none = [](const std::string&) -> absl::StatusOr<struct statfs> {
    return Statfs(0, 0, 0, 0, 0);
  };
  DiskSpace ds(paths_, gauges_, config_, clock_, none);
  EXPECT_FALSE(ds.DfMetrics().has_value());

  TempDir empty;
  common::HostPaths nowhere(empty.path());
  DiskSpace no_table(nowhere, gauges_, config_, clock_, none);
  EXPECT_FALSE(no_table.ListMountPoint().ok());
  EXPECT_FALSE(no_table.DfMetrics().has_value());
  EXPECT_TRUE(logs.Contains("[funcs][DfMetrics] get disk mount point failed: "));
}

// A mount whose statfs never returns (a dead network server) costs one bounded wait, then it is
// skipped at once while its call stays stuck, so neither the pass nor the thread count grows.
TEST_F(DfMetricsTest, HungStatfsIsBoundedAndNeverPiledUp) {
  LogCapture logs;
  struct Server {
    std::promise<void> back;
    std::shared_future<void> is_back = back.get_future().share();
    std::atomic<int> calls{0};
  };
  auto server = std::make_shared<Server>();
  // The double outlives the test in the helper thread, so it owns what it uses.
  StatfsFunc fake =
      [ server, root = paths_.root() ](const std::string& path) -> absl::StatusOr<struct statfs> {
    if (path == root + "/") {
      ++server->calls;
      server->is_back.wait();
    }
    return Statfs(1000, 500, 500, 10, 5);
  };
  const auto timeout = std::chrono::seconds(2);
  DiskSpace ds(paths_, gauges_, config_, clock_, fake, timeout);

  // First pass: the hung call ("/", first in the table, so the first sleeper) is waited for on
  // the clock up to the bound; the mounts after it are still asked.
  std::optional<model::CollectResult> first;
  std::thread pass([&] { first = ds.DfMetrics(); });
  clock_.WaitForSleepers(1);
  // The pass may start waiting before its helper thread has made the call.
  while (server->calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock_.Advance(timeout);
  pass.join();
  ASSERT_TRUE(first->has_value());
  Samples s = ByName(**first);
  EXPECT_EQ(s["sys.host.disk.df.used"].count("device=/dev/vda,mount=/"), 0u);
  EXPECT_EQ(s["sys.host.disk.df.used"].count("device=/dev/vdb,mount=/mnt/data"), 1u);
  EXPECT_EQ(s["sys.host.disk.df.used"].count("device=/dev/vdd,mount=/mnt/pseudo"), 1u);
  EXPECT_EQ(server->calls.load(), 1);
  EXPECT_TRUE(logs.Contains("[funcs][DfMetrics] collect disk capacity failed: statfs " +
                            paths_.root() + "/ has not returned within 2000ms /dev/vda /\n"));
  EXPECT_EQ(ds.PendingStatfs(), 1u);

  // Second pass: no new thread and no wait for the stuck mount; the others are still reported.
  const size_t sleeps_before = clock_.sleeps().size();
  auto second = ds.DfMetrics();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(server->calls.load(), 1);
  EXPECT_EQ(ByName(*second)["sys.host.disk.df.used"].size(), 3u);
  EXPECT_EQ(clock_.sleeps().size() - sleeps_before, 3u);  // one per mount that was asked
  EXPECT_TRUE(logs.Contains("statfs " + paths_.root() +
                            "/ has not returned since an earlier run, skipped /dev/vda /\n"));

  // The server comes back: once the stuck call has returned, the mount is asked again.
  server->back.set_value();
  while (ds.PendingStatfs() != 0) std::this_thread::yield();
  auto third = ds.DfMetrics();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(server->calls.load(), 2);
  EXPECT_EQ(ByName(*third)["sys.host.disk.df.used"].count("device=/dev/vda,mount=/"), 1u);
}

// The real mount table and the real statfs of this machine's root.
TEST(DfMetricsSmokeTest, ThisMachinesRoot) {
  common::HostPaths host("/");
  metrics::Gauges gauges;
  config::ConfigStore config;
  config::GlobalConfig cfg;
  cfg.collector.filesys.mount_point.whitelist = {"^/$"};
  config.Replace(cfg);
  common::RealClock clock;
  DiskSpace ds(host, gauges, config, clock);
  auto got = ds.DfMetrics();
  ASSERT_TRUE(got.has_value());
  bool root = false;
  for (const auto& mv : *got) {
    root = root || (mv->metric() == "sys.host.disk.df.used" && mv->tags().ends_with(",mount=/") &&
                    mv->value() > 0);
  }
  EXPECT_TRUE(root);
  EXPECT_EQ(ds.PendingStatfs(), 0u);
}

}  // namespace
}  // namespace agent::collectors
