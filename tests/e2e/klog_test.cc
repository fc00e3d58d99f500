// The real agent fetching a keyword rule from our heartbeat server and reporting the kernel lines
// appended to its host's log at our transfer server.
#include <filesystem>
#include <fstream>

#include "e2e_agent.h"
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
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(KlogE2eTest, KernelLinesAppendedToTheLogArriveAsKeywordHits) {
  TempDir dir;
  dir.Write("answers.json", R"({"KlogConfs": [{"Id": 1, "Name": "Out of memory",
                                               "ShortName": "oom"},
                                              {"Id": 2, "Name": "I/O error",
                                               "ShortName": "io"}]})");
  tools::HeartbeatSink hbs(dir.Join("answers.json"));
  ASSERT_TRUE(hbs.Start().ok());
  tools::TransferSink sink(dir.Join("received.jsonl"));
  ASSERT_TRUE(sink.Start().ok());
  testing::ZkServer& zk = testing::ZkServer::Shared();
  zk.Create("/e2e-klog/heartbeat/h1", testing::NameNode("127.0.0.1", hbs.port()));
  zk.Create("/e2e-klog/transfer/t1", testing::NameNode("127.0.0.1", sink.port()));
  // A host root of our own whose log we write; a line already there at start is not reported.
  const std::string host = dir.Join("host");
  std::filesystem::copy(testing::FixturePath("host_basic"), host,
                        std::filesystem::copy_options::recursive);
  const std::string log =
      dir.Write("host/var/log/kern.log", "Jan 12 03:04:05 h kernel: [1.0] Out of memory: old\n");
  E2eAgent p(AgentConfig(dir)
                 .Ip("127.0.0.2")
                 .Zk(zk.connstr())
                 .HostRoot(host)
                 .Set("heartbeat", R"({"ns": "/e2e-klog/heartbeat", "timeout": 5,
                                      "alive_interval": 60})")
                 .Set("transfer", R"({"enabled": true, "ns": "/e2e-klog/transfer", "interval": 1,
                                     "timeout": 5})")
                 .Set("package", R"({"size": 100, "frequency": 1, "queuelen": 1000})")
                 .Set("klog", R"({"path": "/var/log/kern.log"})"));

  // The watcher starts once the rules are in: until a hit arrives, keep appending.
  const std::string hit =
      R"("Metric":"sys.host.kernel.log","Endpoint":"127.0.0.2","Tags":"type=oom","Value":1,)";
  bool arrived = PollUntil(
      [&] {
        std::ofstream(log, std::ios::app)
            << "Jan 12 03:04:06 h kernel: [2.0] Out of memory: Killed process 42\n"
            << "Jan 12 03:04:06 h sshd[7]: I/O error\n";
        return ReadFile(dir.Join("received.jsonl")).find(hit) != std::string::npos;
      },
      30s);
  const std::string received = ReadFile(dir.Join("received.jsonl"));
  ASSERT_TRUE(arrived) << "waiting for a keyword hit at the sink; agent said:\n"
                       << p.Stderr() << "\nsink got:\n"
                       << received.substr(0, 2000);
  // A quiet rule's 0, which the JSON form leaves out.
  EXPECT_THAT(
      received,
      ::testing::HasSubstr(
          R"("Metric":"sys.host.kernel.log","Endpoint":"127.0.0.2","Tags":"type=io","Timestamp")"));
  // Only kernel lines move the record (written once the batch holding the hit is handled).
  const std::string last = "Jan 12 03:04:06 h kernel: [2.0] Out of memory: Killed process 42";
  EXPECT_TRUE(PollUntil([&] { return ReadFile(dir.Join("log/kernel.record")) == last; }, 10s))
      << ReadFile(dir.Join("log/kernel.record"));
  // Signals are the agent's own once it has started.
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
