// The real agent told by our heartbeat server to watch a process and a port of this test: their
// values reach our transfer server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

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

TEST(ProcessesE2eTest, AWatchedProcessAndPortAreReported) {
  TempDir dir;
  // The watched process: a copy of sleep under a name no other process has.
  const std::string name = "e2e-watched-" + std::to_string(::getpid());
  const std::string program = dir.Join(name);
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Subprocess watched({program, "300"}, dir.path());

  // The watched port: one this test listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};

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
    "limit": {"cpu_disable": true, "memory_disable": true}, "collector": {}, "http": {},
    "package": {"size": 10, "frequency": 1, "queuelen": 100}, "resend": {}})");
  std::filesystem::create_directories(dir.Join("plugins"));
  Subprocess p({kAgent, "-c", cfg}, dir.path(), dir.path());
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

  ASSERT_TRUE(
      PollUntil([&] { return p.Stdout().find("start agent success") != std::string::npos; }, 20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace agent
