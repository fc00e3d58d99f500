// A few hundred simulated agents on a real ZooKeeper server: a server that joins reaches every
// one of them through its watch, with one re-read per agent.
#include "zk_fleet.h"

#include "gtest/gtest.h"
#include "proto/name_node.pb.h"
#include "subprocess.h"
#include "zk_process.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

std::string NameNode(const std::string& ip, uint32_t port) {
  kestrel3::NameNodeContent nnc;
  nnc.set_ip(ip);
  nnc.set_port(port);
  return nnc.SerializeAsString();
}

TEST(ZkFleetTest, AJoiningServerReachesEverySessionWithOneReadEach) {
  constexpr int kAgents = 300;
  ZkProcess zk(ZkProcessOptions{.max_client_cnxns = 0});
  zk.Start();
  Fleet fleet(FleetOptions{
      .connstr = zk.connstr(),
      .sessions = kAgents,
      .paths = {{"transferns", "/fleet/transfer"}, {"heartbeatns", "/fleet/heartbeat"}},
      .spread_ms = 1000});
  ASSERT_TRUE(fleet.Create("/fleet/transfer/t1", NameNode("127.0.0.1", 8001)).ok());
  ASSERT_TRUE(fleet.Create("/fleet/heartbeat/h1", NameNode("127.0.0.2", 9001)).ok());
  fleet.Start();
  ASSERT_TRUE(PollUntil([&] { return fleet.Stats().loaded == kAgents; }, 60s))
      << "waiting for every simulated agent to open its session and load both paths; loaded: "
      << fleet.Stats().loaded;

  FleetStats before = fleet.Stats();
  fleet.ExpectList("transferns", {"127.0.0.1:8001", "127.0.0.1:8002"});
  ASSERT_TRUE(fleet.Create("/fleet/transfer/t2", NameNode("127.0.0.1", 8002)).ok());
  ASSERT_TRUE(PollUntil([&] { return fleet.Stats().current == kAgents; }, 30s))
      << "waiting for the joining server to reach every session; current: "
      << fleet.Stats().current;

  FleetStats after = fleet.Stats();
  EXPECT_EQ(fleet.ReachDelays().size(), static_cast<size_t>(kAgents));
  EXPECT_EQ(after.watch_events - before.watch_events, static_cast<uint64_t>(kAgents));
  EXPECT_EQ(after.list_reads - before.list_reads, static_cast<uint64_t>(kAgents))
      << "one re-read per agent";
  EXPECT_EQ(after.sessions_expired, 0);
  EXPECT_EQ(after.chains_ended, 0);
  EXPECT_EQ(after.sessions_opened, kAgents);
}

}  // namespace
}  // namespace agent::testing
