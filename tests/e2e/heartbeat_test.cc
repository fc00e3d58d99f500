// The real agent finding our heartbeat server through ZooKeeper and talking to it.
#include <regex>

#include "e2e_agent.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "httplib.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "zk_server.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(HeartbeatE2eTest, TheAgentFindsItsHeartbeatServerBeatsAndReportsItsVersion) {
  TempDir dir;
  dir.Write("answers.json", R"({"KlogConfs": [{"Id": 1, "Name": "Out of memory",
                                               "ShortName": "oom"}]})");
  tools::HeartbeatSink hbs(dir.Join("answers.json"));
  ASSERT_TRUE(hbs.Start().ok());
  testing::ZkServer& zk = testing::ZkServer::Shared();
  // Putting the sink's address under /e2e-hb/heartbeat, the namespace the agent's heartbeat config
  // names, is how the agent finds the server through ZooKeeper.
  zk.Create("/e2e-hb/heartbeat/h1", testing::NameNode("127.0.0.1", hbs.port()));
  const int port = testing::FreeLoopbackPort();
  // The local API listens on ip and on 127.0.0.1, so ip is another loopback address.
  E2eAgent p(AgentConfig(dir)
                 .Ip("127.0.0.2")
                 .Zk(zk.connstr())
                 .Set("heartbeat", R"({"ns": "/e2e-hb/heartbeat", "timeout": 5,
                                      "alive_interval": 1})")
                 .Set("http", R"({"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )" +
                                  std::to_string(port) + "}"));

  // Three beats are needed so that the first three counts can be checked in order.
  ASSERT_TRUE(PollUntil([&] { return hbs.Beats().size() >= 3; }, 20s))
      << "waiting for three beats; agent said:\n"
      << p.Stderr();
  std::vector<int64_t> counts;
  for (const auto& beat : hbs.Beats()) {
    EXPECT_EQ(beat.ip(), "127.0.0.2");
    counts.push_back(beat.count());
  }
  // More than three beats may have arrived by now. Resizing keeps only the first three, so the
  // check is that counting starts at 1 and rises by one per beat.
  counts.resize(3);
  EXPECT_THAT(counts, ElementsAre(1, 2, 3));
  ASSERT_TRUE(PollUntil([&] { return !hbs.Versions().empty(); }, 10s));
  EXPECT_EQ(hbs.Versions()[0].version(), "2.4.5");
  EXPECT_EQ(hbs.Versions()[0].ip(), "127.0.0.2");
  EXPECT_EQ(hbs.KlogRequests().size(), 1u);  // fetched at start, next in 300 seconds

  // The calls that overlapped at the start dialled a connection each; later ones reuse them.
  httplib::Client http("127.0.0.1", port);
  // Reads the HbsCreate counter from the agent's metrics page. It gives -1 when the request fails
  // or the line is missing, so a missing metric fails the range checks below.
  auto created = [&]() -> int {
    auto metrics = http.Get("/api/metrics");
    if (!metrics) return -1;
    std::smatch m;
    static const std::regex line(
        "heartbeat_connections_create\\{connections=\"HbsCreate\"\\} (\\d+)\n");
    return std::regex_search(metrics->body, m, line) ? std::stoi(m[1]) : -1;
  };
  // The sink sees three kinds of call: beats, versions and klog requests. If they overlapped, each
  // could have dialled its own connection, hence a count between 1 and 3.
  const int at_start = created();
  EXPECT_GE(at_start, 1);
  EXPECT_LE(at_start, 3);
  // Wait for two beats past this snapshot. If the counter is unchanged after them, those beats
  // reused existing connections.
  const size_t beats = hbs.Beats().size();
  ASSERT_TRUE(PollUntil([&] { return hbs.Beats().size() >= beats + 2; }, 10s));
  EXPECT_EQ(created(), at_start);

  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
