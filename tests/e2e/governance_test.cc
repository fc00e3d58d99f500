// The real agent capping itself on a fixture tree: the mount table names version-1 cpu and
// memory hierarchies under the test's host root, so the group files are plain files there and
// the real host's groups are never touched. The priority is the one real effect, and it is the
// agent's own. This is the one run with the caps on, so its configuration is written here:
// AgentConfig (e2e_agent.h) always switches them off.
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::FixturePath;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::ReadFile;
using testing::Subprocess;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kAgent = AGENT_BINARY;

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
  const std::string root = dir.Join("host");
  fs::copy(FixturePath("cgroup_v1"), root, fs::copy_options::recursive);
  std::string cfg = dir.Write("cfg.json", R"({"ip": "127.0.0.1", "zk": "", "hostroot": ")" + root +
                                              R"(", "plugin": {}, "heartbeat": {},
    "transfer": {"enabled": false}, "interval": {},
    "log": {"logdir": ")" + dir.Join("log") +
                                              R"(", "logprefix": "agent", "loglevel": "INFO"},
    "limit": {"cpu_disable": false, "memory_disable": false, "cpu": 10, "memory": 64},
    "collector": {}, "http": {}, "package": {"size": 10, "frequency": 1, "queuelen": 100},
    "resend": {}})");
  Subprocess p({kAgent, "-c", cfg}, dir.path(), dir.path());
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
  ASSERT_TRUE(
      PollUntil([&] { return p.Stdout().find("start agent success") != std::string::npos; }));
  EXPECT_THAT(p.Stdout(), HasSubstr("add pid " + pid + "\n"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace agent
