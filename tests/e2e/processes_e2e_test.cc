// The real agent told by our heartbeat server to watch a process and a port of this test: their
// values reach our transfer server, with the host's command-line programs run only when
// `collector.use_commands` asks for them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e_agent.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"
#include "zk_server.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using testing::PollUntil;
using testing::Subprocess;
using testing::TempDir;
using namespace std::chrono_literals;

// Programs the collectors could run, each wrapped so that a run leaves its name in a file.
const char* const kCommands[] = {"top", "ss", "ps", "pgrep", "awk", "wc"};

std::string RealProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return "/usr/bin/" + name;
}

class ProcessesE2eTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessesE2eTest, AWatchedProcessAndPortAreReported) {
  const bool use_commands = GetParam();
  TempDir dir;
  const std::string ran = dir.Join("ran.txt");
  for (const char* name : kCommands) {
    const std::string wrapper = dir.Write(std::string("bin/") + name,
                                          "#!/bin/sh\necho " + std::string(name) + " >> " + ran +
                                              "\nexec " + RealProgram(name) + " \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  const std::string env_path =
      "PATH=" + dir.Join("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  // The watched process: a copy of sleep under a name no other process has.
  const std::string name = "e2e-watched-" + std::to_string(::getpid());
  const std::string program = dir.Join(name);
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Subprocess watched({program, "300"}, dir.path());

  // The watched port: one this test listens on.
  testing::LoopbackListener listener;
  const int port = listener.port();
  ASSERT_NE(port, 0);

  dir.Write("answers.json", R"({"MonitorProcesses": [{"ProcessName": ")" + name +
                                R"(", "ProcessType": 1}], "MonitorPorts": [)" +
                                std::to_string(port) + "]}");
  tools::HeartbeatSink hbs(dir.Join("answers.json"));
  ASSERT_TRUE(hbs.Start().ok());
  tools::TransferSink transfer;
  transfer.KeepRequests(true);
  ASSERT_TRUE(transfer.Start().ok());
  testing::ZkServer& zk = testing::ZkServer::Shared();
  zk.Create("/e2e-processes/heartbeat/h1", testing::NameNode("127.0.0.1", hbs.port()));
  std::filesystem::create_directories(dir.Join("plugins"));
  // The host view links the real /proc, where the watched process runs.
  E2eAgent p(AgentConfig(dir)
                 .Ip("127.0.0.2")
                 .Zk(zk.connstr())
                 .HostView()
                 .Set("plugin", R"({"dir": ")" + dir.Join("plugins") + R"(/"})")
                 .Set("heartbeat", R"({"ns": "/e2e-processes/heartbeat", "timeout": 5,
                                      "interval": 1})")
                 .Set("transfer", R"({"enabled": true, "addr": ")" + transfer.addr() +
                                      R"(", "interval": 1, "timeout": 5})")
                 .Set("interval", R"({"agent": 1})")
                 .Set("collector", std::string(R"({"use_commands": )") +
                                       (use_commands ? "true" : "false") + "}"),
             E2eAgent::Options().Env(env_path));
  // A received sample whose line holds every one of `parts`. One pass's samples go out in several
  // batches, so every value is waited for.
  auto received = [&](const std::vector<std::string>& parts) {
    for (const auto& r : transfer.Requests()) {
      for (const auto& line : r.lines) {
        bool all = true;
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return true;
      }
    }
    return false;
  };
  const std::string instance =
      "\"Tags\":\"process=" + name + ",pid=" + std::to_string(watched.pid()) + ",type=cmd\"";
  ASSERT_TRUE(PollUntil(
      [&] {
        return received({"\"Metric\":\"sys.host.process.alive\"", instance, "\"Value\":1"}) &&
               received({"\"Metric\":\"sys.host.process.rss\"", instance}) &&
               received({"\"Metric\":\"sys.host.port.alive\"",
                         "\"Tags\":\"port=" + std::to_string(port) + "\"", "\"Value\":1"}) &&
               received({"\"Metric\":\"sys.host.agent.alive\""}) &&
               received({"\"Metric\":\"sys.host.process.open.file\"", instance}) &&
               received({"\"Metric\":\"sys.host.process.count.status.s\""});
      },
      40s))
      << "agent said:\n"
      << p.Stderr() << "\nits log:\n"
      << p.Logs();

  // The busiest processes and the socket summary have been read too: every collector that has a
  // command path (the updater's pid is looked for by each agent pass) has passed.
  ASSERT_TRUE(PollUntil(
      [&] {
        return received({"\"Metric\":\"sys.host.topprocess.cpu.usage\""}) &&
               received({"\"Metric\":\"sys.host.tcp.establish.count\""});
      },
      20s));
  if (use_commands) {
    // The wrappers do catch the commands: each program of the command paths ran.
    const std::string names = testing::ReadFile(ran);
    for (const char* name : {"top", "ss", "ps", "pgrep"}) {
      EXPECT_THAT(names, ::testing::HasSubstr(std::string(name) + "\n"));
    }
  } else {
    EXPECT_FALSE(std::filesystem::exists(ran)) << testing::ReadFile(ran);
  }

  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadersAndCommands, ProcessesE2eTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UseCommands" : "NativeReaders";
                         });

}  // namespace
}  // namespace agent
