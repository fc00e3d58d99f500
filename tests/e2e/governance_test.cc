// The real agent capping itself on a fixture tree: the mount table names version-1 cpu and
// memory hierarchies under the test's host root, so the group files are plain files there and
// the real host's groups are never touched. The priority is the one real effect, and it is the
// agent's own. This is the one run with the caps on: AgentConfig grants them only on a copy of a
// control-group fixture that it makes the host root.
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "e2e_agent.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentConfig;
using testing::E2eAgent;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

// The nice value of a process, field 19 of /proc/<pid>/stat.
int NiceOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string word;
  for (int field = 3; field <= 19 && rest >> word; ++field) {
  }
  return std::stoi(word);
}

TEST(GovernanceTest, CapsAndPriorityOnAFixtureHierarchy) {
  TempDir dir;
  AgentConfig config(dir);
  config.CapsOnCopiedFixture("cgroup_v1", R"({"cpu": 10, "memory": 64})");
  const std::string root = config.host_root();
  ASSERT_EQ(root, dir.Join("host"));
  E2eAgent p(config);
  const std::string cpu = root + "/sys/fs/cgroup/cpu/kestrel3_agent/";
  const std::string mem = root + "/sys/fs/cgroup/memory/kestrel3_agent/";
  const std::string pid = std::to_string(p.pid());
  ASSERT_TRUE(PollUntil(
      [&] {
        return fs::exists(cpu + "cgroup.procs") && fs::exists(mem + "cgroup.procs") &&
               ReadFile(mem + "cgroup.procs") == pid;
      },
      15s))
      << p.Stdout() << p.Stderr();
  EXPECT_EQ(ReadFile(cpu + "cpu.cfs_period_us"), "100000");
  EXPECT_EQ(ReadFile(cpu + "cpu.cfs_quota_us"), "10000");
  EXPECT_EQ(ReadFile(mem + "memory.limit_in_bytes"), "67108864");
  EXPECT_EQ(ReadFile(cpu + "cgroup.procs"), pid);
  EXPECT_EQ(NiceOf(p.pid()), -5);
  ASSERT_TRUE(p.Started());
  EXPECT_THAT(p.Stdout(), HasSubstr("add pid " + pid + "\n"));
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
