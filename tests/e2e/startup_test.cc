// The real agent binary, started with a temporary configuration and log directory.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e_agent.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "zk_server.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PollUntil;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

// The agent binary's path, fixed at build time through AGENT_BINARY; each test runs it as a
// separate process and checks only its exit status, output and files.
const std::string kAgent = AGENT_BINARY;

// -v prints the version and exits 0 without reading the configuration, so the -c path to a file
// that does not exist cannot make it fail.
TEST(StartupTest, VersionNeedsNoConfiguration) {
  TempDir dir;
  auto r = testing::RunToEnd({kAgent, "-v", "-c", dir.Join("none.json")}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2.4.5\n");
}

TEST(StartupTest, FatalPathsPrintTheirMessageAndExitStatus) {
  TempDir dir;
  // "size" is given as the string "100" and not as a number, so the load fails at the parse step
  // and not at the read.
  std::string bad_type =
      AgentConfig(dir).Set("package", R"({"size": "100"})").Write(dir.Join("bad_type.json"));
  // This file has only a "plugin" key, and the expected message names the "heartbeat" key as
  // missing.
  std::string no_resend = dir.Write("no_resend.json", R"({"plugin": {}})");
  // The arguments follow the program path; status 1 marks configuration errors and 2 marks flag
  // parse errors, and err is a piece expected in standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-c", ""}, 1, "[ERROR][config][LoadConfig] use -c to specify configuration file\n"},
      {{"-c", dir.Join("none.json")},
       1,
       "[ERROR][config][LoadConfig] config file: " + dir.Join("none.json") +
           " is not existent. maybe you need `mv cfg.example.json cfg.json`\n"},
      {{"-c", dir.path()},
       1,
       "[ERROR][config][LoadConfig] read config file: " + dir.path() + " fail: "},
      {{"-c", bad_type},
       1,
       "[ERROR][config][LoadConfig] parse config file: " + bad_type + " fail: "},
      {{"-c", no_resend}, 1, "missing key \"heartbeat\""},
      {{"-c"}, 2, "flag needs an argument: -c\nUsage of "},
      // The upload mode reads the configuration first (without the success line).
      {{"-u", "-c", dir.Join("none.json"), "-d", "x"},
       1,
       "[ERROR][config][LoadConfig] config file: " + dir.Join("none.json") + " is not existent."},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of "},
  };
  // Each case runs a fresh process; a wrong status prints that run's standard error, so the
  // agent's own reason shows in the failure.
  for (const auto& c : cases) {
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::RunToEnd(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // A substring is enough, because some messages go on with an OS error text or a usage listing.
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

// -t checks the file and starts nothing: no log directory, no fatal.log, nothing in the
// working directory, whatever the file holds.
TEST(StartupTest, CheckModePrintsTheVerdictAndCreatesNothing) {
  TempDir dir;
  std::string good = AgentConfig(dir).Write(dir.Join("good.json"));
  std::string bad =
      AgentConfig(dir).Set("log", R"({"logprefix": "agent2"})").Write(dir.Join("bad.json"));
  struct Case {
    std::string path;
    int status;
    std::string out;
  } cases[] = {
      {good, 0, "configuration ok\n"},
      {bad, 1, "log.logprefix is \"agent2\": the agent starts only with"},
      {dir.Join("none.json"), 1,
       "[ERROR][config][LoadConfig] config file: " + dir.Join("none.json")},
  };
  for (const auto& c : cases) {
    auto r = testing::RunToEnd({kAgent, "-t", "-c", c.path}, dir.path());
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.out << r.err;
    // In check mode every verdict goes to standard output, the missing-file error included.
    EXPECT_THAT(r.out, ::testing::StartsWith(c.out)) << c.path;
  }
  // Beside the two files only the captured output of each run (stdout.N, stderr.N).
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // Any other name here would be a file or directory the check created, such as a log directory.
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name.ends_with(".json") || name.starts_with("stdout.") ||
                name.starts_with("stderr."))
        << "created: " << name;
  }
}

TEST(StartupTest, ALogDirectoryThatCannotBeMadeEndsWithStatus255) {
  TempDir dir;
  // "plain" is a regular file, so "<plain>/log" can never be created as a directory, which makes
  // the logger fail to start.
  std::string file_as_dir = dir.Write("plain", "x");
  std::string cfg =
      AgentConfig(dir).Set("log", R"({"logdir": ")" + file_as_dir + R"(/log"})").Write();
  auto r = testing::RunToEnd({kAgent, "-c", cfg}, dir.path());
  EXPECT_EQ(r.status, 255);
  // Unlike the configuration errors, this failure is printed on standard output.
  EXPECT_THAT(r.out, ::testing::StartsWith("Init Logger fail: "));
}

TEST(StartupTest, WithoutDashCTheProgramReadsEtcTwoLevelsUp) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("opt/bin"));
  // The configuration is found through the path of the link, opt/bin/agent, one level up and into
  // etc, not through the build directory it points to.
  std::filesystem::create_symlink(kAgent, dir.Join("opt/bin/agent"));
  E2eAgent p(AgentConfig(dir), E2eAgent::Options()
                                   .Program(dir.Join("opt/bin/agent"))
                                   .ConfigPath(dir.Join("opt/etc/cfg.json"))
                                   .WithoutConfigFlag());
  ASSERT_TRUE(p.Started(10s));
  EXPECT_THAT(p.Stderr(),
              HasSubstr("read config file: " + dir.Join("opt/etc/cfg.json") + " success"));
  // SIGINT ends the agent with status 0, like SIGTERM in the next test.
  p.process().Signal(SIGINT);
  EXPECT_EQ(p.process().Wait(10s), 0);
}

TEST(StartupTest, SigtermEndsTheAgentWithStatusZeroAndLeavesTheTrailInFatalLog) {
  TempDir dir;
  // With http_proxy set, the agent prints the proxy value and then an empty line before its start
  // line.
  E2eAgent p(AgentConfig(dir), E2eAgent::Options().Env("http_proxy=http://127.0.0.1:3128"));
  ASSERT_TRUE(p.Started(10s));
  // The proxy settings and the start line, in order (the consumer task prints its own line
  // at a random moment).
  std::string out = p.Stdout();
  std::string consumer = "[cache][PackageDataTimer] start consumer data.\n";
  // The consumer line is removed wherever it landed, so the comparison sees only the lines whose
  // order is fixed.
  if (size_t at = out.find(consumer); at != std::string::npos) out.erase(at, consumer.size());
  EXPECT_EQ(out, "http://127.0.0.1:3128\n\n[main] start agent success\n");
  std::string fatal = dir.Join("log/fatal.log");
  // The start time reaches fatal.log only after startup, so the file is polled rather than read
  // once.
  ASSERT_TRUE(
      PollUntil([&] { return ReadFile(fatal).find("agent start time: ") != std::string::npos; }));
  struct stat st;
  ASSERT_EQ(::stat(fatal.c_str(), &st), 0);
  // No permission bit outside 0660 may be set: 0640 passes, while 0644 leaves 04 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);
  EXPECT_EQ(p.Stop(), 0);
  // Read after Stop, so the stop lines written during shutdown are included.
  std::string trail = ReadFile(fatal);
  EXPECT_THAT(trail, HasSubstr("[main] stop begin.Signal: terminated\n"));
  EXPECT_THAT(trail, HasSubstr("[main] stopping agent ok\n"));
  std::string log = p.Logs();
  EXPECT_THAT(log, HasSubstr("] [INFO][main] logger init succeed\n"));
  EXPECT_THAT(log, HasSubstr("] [INFO][main] start agent success\n"));
  EXPECT_THAT(log, HasSubstr("] [INFO][main] stop agent.Signal: terminated\n"));
}

TEST(StartupTest, AFatalLogThatCannotBeOpenedLeavesStandardErrorAsItWas) {
  TempDir dir;
  // With a directory named fatal.log the open fails; the agent goes on running and still writes to
  // the inherited standard error, where the stop line is found.
  std::filesystem::create_directories(dir.Join("log/fatal.log"));  // a directory in its place
  E2eAgent p{AgentConfig(dir)};
  ASSERT_TRUE(p.Printed("open fatal path err: ", 10s));
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("[main] stopping agent ok"));
}

TEST(StartupTest, ALoggerPrefixOtherThanAgentKeepsRetrying) {
  TempDir dir;
  E2eAgent p(AgentConfig(dir).Set("log", R"({"logprefix": "other"})"));
  // The prefix "other" fails logger initialisation again and again, so the start line never
  // appears.
  ASSERT_TRUE(p.Printed("[main] logger init from config failed, retry ...\n", 10s));
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("start agent success")));
  // Before the agent waits for signals, a signal ends it the default way.
  EXPECT_EQ(p.Stop(), 128 + SIGTERM);
}

TEST(StartupTest, AnUnusableIpIsResolvedThroughZooKeeper) {
  TempDir dir;
  // Only the local address of a connection to the ZooKeeper server is used.
  E2eAgent p(AgentConfig(dir)
                 .Ip("localhost")
                 .Zk(testing::ZkServer::Shared().connstr())
                 .HostRoot(testing::FixturePath("sshd_missing")));
  ASSERT_TRUE(p.Started(10s));
  EXPECT_THAT(p.Stderr(), HasSubstr("[INFO][main][main] ip is not configured,resolve it\n"));
  EXPECT_THAT(p.Stderr(),
              HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
  EXPECT_EQ(p.Stop(), 0);
}

TEST(StartupTest, NamesAreLoadedFromZooKeeperBeforeTheAgentStarts) {
  TempDir dir;
  testing::ZkServer& zk = testing::ZkServer::Shared();
  // The single child t1 under the namespace is the name the agent must list at startup.
  zk.Create("/e2e/transfer/t1", testing::NameNode("127.0.0.1", 8433));
  E2eAgent p(AgentConfig(dir).Zk(zk.connstr()).Set("transfer", R"({"ns": "/e2e/transfer"})"));
  ASSERT_TRUE(p.Started(10s));
  EXPECT_EQ(p.Stop(), 0);
  std::string log = p.Logs();
  EXPECT_THAT(log, HasSubstr("[NameContainer][FetchZkName] get children /e2e/transfer instance "
                             "success, children :[t1]"));
  // The first load comes before the start line.
  EXPECT_LT(log.find("get children /e2e/transfer"), log.find("[main] start agent success"));
}

}  // namespace
}  // namespace agent
