// The real agent told by our heartbeat server to watch a process and a port of this test: their
// values reach our transfer server, with the host's command-line programs run only when
// `collector.use_commands` asks for them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "host_view.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"
#include "zk_server.h"

namespace agent {
namespace {

using testing::PollUntil;
using testing::Subprocess;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kAgent = AGENT_BINARY;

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
  // The host view links the real /proc, where the watched process runs.
  const std::string cfg =
      dir.Write("cfg.json", R"({"ip": "127.0.0.2", "zk": ")" + zk.connstr() +
                                R"(", "hostroot": ")" + testing::HostView(dir.Join("host")) +
                                R"(", "plugin": {"dir": ")" + dir.Join("plugins") + R"(/"},
    "heartbeat": {"ns": "/e2e-processes/heartbeat", "timeout": 5, "interval": 1},
    "transfer": {"enabled": true, "addr": ")" +
                                transfer.addr() +
                                R"(", "interval": 1, "timeout": 5}, "interval": {"agent": 1},
    "log": {"logdir": ")" + dir.Join("log") +
                                R"(", "logprefix": "agent", "loglevel": "INFO"},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "collector": {"use_commands": )" +
                                (use_commands ? "true" : "false") +
                                R"(}, "http": {},
    "package": {"size": 10, "frequency": 1, "queuelen": 100}, "resend": {}})");
  std::filesystem::create_directories(dir.Join("plugins"));
  Subprocess p({kAgent, "-c", cfg}, dir.path(), dir.path(), {env_path});
  auto agent_log = [&] {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir.Join("log")))
      text += testing::ReadFile(e.path());
    return text;
  };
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
      << agent_log();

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

  ASSERT_TRUE(
      PollUntil([&] { return p.Stdout().find("start agent success") != std::string::npos; }, 20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadersAndCommands, ProcessesE2eTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UseCommands" : "NativeReaders";
                         });

}  // namespace
}  // namespace agent
