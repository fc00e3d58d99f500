// Control-group limits on fixture trees: the mount table and the group directories live under
// the test's host root, so nothing here touches the real host's groups.
#include "governance/cgroups.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_clock.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace agent::governance {
namespace {

namespace fs = std::filesystem;
using testing::FixturePath;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

TEST(CGroupLimitsTest, QuotaAndCapTable) {
  struct Cpu {
    double limit;
    int64_t quota;
  };
  for (Cpu c : {Cpu{2.9, 2000}, Cpu{0.5, 1000}, Cpu{0, 1000}, Cpu{-3, 1000}, Cpu{10, 10000},
                Cpu{100, 100000}}) {
    EXPECT_EQ(CpuQuotaUs(c.limit), c.quota) << c.limit;
  }
  struct Mem {
    int32_t limit;
    uint64_t total_kib;
    int64_t cap;
  };
  // Totals are in KiB, so 64 * gib is 64 GiB of host memory.
  const uint64_t gib = 1024 * 1024;  // in KiB
  // A limit of 0 or less gives 1048576 bytes. Otherwise the limit is taken in MiB (512 gives
  // 536870912) while the host has at most 127 GiB, a total of 0 included. One KiB more than that,
  // and the cap is 1073741824, whatever the limit.
  for (Mem m : {Mem{0, 64 * gib, 1048576}, Mem{-1, 64 * gib, 1048576},
                Mem{512, 64 * gib, 536870912}, Mem{512, 127 * gib, 536870912},
                Mem{512, 127 * gib + 1, 1073741824}, Mem{512, 256 * gib, 1073741824},
                Mem{4096, 256 * gib, 1073741824}, Mem{512, 0, 536870912}}) {
    EXPECT_EQ(MemoryCapBytes(m.limit, m.total_kib), m.cap) << m.limit << " " << m.total_kib;
  }
}

// A host root made from a fixture's mount table, with the caps as configured.
class CGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.set_auto_advance(true); }

  // Copies the fixture's mount table and group tree into the fake host root and stores the limits
  // as global config. Kernel release, priority setter and pid 4242 are injected, and the switches
  // are set before any test starts groups.
  CGroups& Make(const std::string& fixture, config::LimitConfig limit,
                std::string release = "6.1.0-13-amd64") {
    fs::copy(FixturePath(fixture), root_.path(), fs::copy_options::recursive);
    config::GlobalConfig cfg;
    cfg.limit = limit;
    config_.Replace(cfg);
    cg_ = std::make_unique<CGroups>(
        config_, paths_, clock_, [release] { return release; },
        [this](pid_t pid, int nice) {
          niced_.emplace_back(pid, nice);
          return absl::OkStatus();
        },
        4242);
    cg_->SetCGroupSwitch();
    return *cg_;
  }
  std::string Group(const std::string& rel) { return root_.Join("sys/fs/cgroup/" + rel); }

  TempDir root_;
  common::HostPaths paths_{root_.path()};
  config::ConfigStore config_;
  testing::FakeClock clock_;
  std::vector<std::pair<pid_t, int>> niced_;
  std::unique_ptr<CGroups> cg_;
};

TEST_F(CGroupsTest, WritesLimitsThenJoinsBothGroups) {
  LogCapture logs;
  CGroups& cg =
      Make("cgroup_v1", {.cpu_disable = false, .memory_disable = false, .cpu = 10, .memory = 64});
  EXPECT_EQ(cg.ReleaseVersion(), "6.1.0-13-amd64");
  cg.DeleteCGroupsMountPoint();
  // 64 * 1024 * 1024 is 67108864, the same value the memory limit file must hold, as the log line
  // below shows.
  cg.StartCGroup(64 * 1024 * 1024);
  // The first version-1 line is the memory hierarchy; its parent is the root of both groups.
  EXPECT_EQ(cg.CGroupDir(), "/sys/fs/cgroup");
  EXPECT_EQ(cg.CGroupDirCpu(), "/sys/fs/cgroup/cpu/kestrel3_agent");
  EXPECT_EQ(cg.CGroupDirMem(), "/sys/fs/cgroup/memory/kestrel3_agent");
  // cpu = 10 gives a quota of 10000 against a period of 100000, as in the table above.
  EXPECT_EQ(ReadFile(Group("cpu/kestrel3_agent/cpu.cfs_period_us")), "100000");
  EXPECT_EQ(ReadFile(Group("cpu/kestrel3_agent/cpu.cfs_quota_us")), "10000");
  EXPECT_EQ(ReadFile(Group("memory/kestrel3_agent/memory.limit_in_bytes")), "67108864");
  EXPECT_EQ(ReadFile(Group("cpu/kestrel3_agent/cgroup.procs")), "4242");
  EXPECT_EQ(ReadFile(Group("memory/kestrel3_agent/cgroup.procs")), "4242");
  // The limit files are expected with mode 0644.
  EXPECT_EQ(fs::status(Group("cpu/kestrel3_agent/cpu.cfs_quota_us")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(niced_, (std::vector<std::pair<pid_t, int>>{{4242, -5}}));
  EXPECT_TRUE(logs.Contains(
      "[cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup limit memory as 67108864\n"));
  EXPECT_TRUE(logs.Contains("[cgroup][SetPriority] succeed to set nice: -5\n"));
}

TEST_F(CGroupsTest, SwitchesDecideWhatIsCreated) {
  struct Case {
    std::string release;
    bool cpu_disable, memory_disable;
    bool cpu_group, mem_group;
  };
  // Release 2.6.32 gets neither group, even with both enabled. On 5.10.0 each disable flag turns
  // off only its own group.
  for (const Case& c :
       {Case{"2.6.32-754.el6.x86_64", false, false, false, false},
        Case{"5.10.0", true, false, false, true}, Case{"5.10.0", false, true, true, false},
        Case{"5.10.0", true, true, false, false}}) {
    TempDir root;
    common::HostPaths paths(root.path());
    fs::copy(FixturePath("cgroup_v1"), root.path(), fs::copy_options::recursive);
    config::GlobalConfig cfg;
    cfg.limit = {c.cpu_disable, c.memory_disable, 10, 64};
    config_.Replace(cfg);
    int niced = 0;
    CGroups cg(
        config_, paths, clock_, [&c] { return c.release; },
        [&niced](pid_t, int) {
          ++niced;
          return absl::OkStatus();
        },
        4242);
    cg.SetCGroupSwitch();
    cg.StartCGroup(0);
    EXPECT_EQ(niced, 1) << "the priority is set in every case";
    EXPECT_EQ(cg.CGroupCpuSwitch(), c.cpu_group);
    EXPECT_EQ(cg.CGroupMemSwitch(), c.mem_group);
    EXPECT_EQ(fs::exists(root.Join("sys/fs/cgroup/cpu/kestrel3_agent/cgroup.procs")), c.cpu_group)
        << c.release << c.cpu_disable << c.memory_disable;
    EXPECT_EQ(fs::exists(root.Join("sys/fs/cgroup/memory/kestrel3_agent/cgroup.procs")),
              c.mem_group)
        << c.release << c.cpu_disable << c.memory_disable;
  }
}

TEST_F(CGroupsTest, OnlyCgroup2MeansNoCaps) {
  LogCapture logs;
  // Without any version-1 hierarchy, both calls only log that cgroup is not mounted and create
  // nothing. The priority is still set once.
  CGroups& cg = Make("cgroup_v2_only", {});
  cg.DeleteCGroupsMountPoint();
  cg.StartCGroup(1024);
  EXPECT_TRUE(
      logs.Contains("[cgroup][deleteCGroupsMountPoint] start cgroup failed, cgroup is not mount"));
  EXPECT_TRUE(logs.Contains("[cgroup][StartCGroup] start cgroup failed, cgroup is not mount"));
  EXPECT_FALSE(fs::exists(root_.Join("sys/fs/cgroup/cpu")));
  EXPECT_EQ(niced_.size(), 1u);
}

TEST_F(CGroupsTest, StaleGroupsAreRemovedOrReusedAndAFailedCpuJoinSkipsMemory) {
  LogCapture logs;
  // An empty stale memory group goes; a cpu group that still holds something cannot be removed
  // and is written into as it stands.
  fs::create_directories(Group("memory/kestrel3_agent"));
  // A directory named cgroup.procs keeps the stale cpu group from being removed. It also makes
  // writing the pid into it fail.
  fs::create_directories(Group("cpu/kestrel3_agent/cgroup.procs"));  // joining will fail
  // cpu 2.9 and memory 0 give quota 2000 and a cap of 1048576, as in the table.
  CGroups& cg = Make("cgroup_v1", {.cpu = 2.9, .memory = 0});
  cg.DeleteCGroupsMountPoint();
  EXPECT_TRUE(logs.Contains("[cgroup][removeFile]  remove file err: remove " +
                            Group("cpu/kestrel3_agent")));
  EXPECT_FALSE(fs::exists(Group("memory/kestrel3_agent")));
  cg.StartCGroup(0);
  EXPECT_EQ(ReadFile(Group("cpu/kestrel3_agent/cpu.cfs_quota_us")), "2000");
  EXPECT_EQ(ReadFile(Group("memory/kestrel3_agent/memory.limit_in_bytes")), "1048576");
  // After the cpu join fails, the memory group is never joined, though its limit was already
  // written.
  EXPECT_TRUE(logs.Contains("[cgroup][AddTask] failed to add cpu tasks,"));
  EXPECT_FALSE(fs::exists(Group("memory/kestrel3_agent/cgroup.procs")));
}

}  // namespace
}  // namespace agent::governance
