// The name service against a real ZooKeeper server on 127.0.0.1.
#include "discovery/name_service.h"

#include <algorithm>
#include <set>
#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "subprocess.h"
#include "zk_server.h"

namespace agent::discovery {
namespace {

using namespace std::chrono_literals;
using testing::NameNode;
using testing::PollUntil;
using testing::ZkServer;

// Long waits (the spread of a read over its window) land three quarters into the window; short
// picks (an instance among a few) stay random.
class SpreadRandom final : public common::Random {
 public:
  // For n of 1000 or more this returns three quarters of n, so a spread of 8000 ms always gives a
  // 6000 ms wait that tests can match exactly among the fake clock's sleeps. Smaller n, such as
  // picking one of three instances, still uses the real generator, so every instance can be
  // picked.
  int64_t Intn(int64_t n) override { return n >= 1000 ? n * 3 / 4 : real_.Intn(n); }
  std::string Uuid4() override { return real_.Uuid4(); }

 private:
  common::RealRandom real_;
};

// Each search restarts one character after the last hit, so overlapping matches count too: "aaa"
// holds "aa" twice.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own subtree named after the test, so tests that share one ZooKeeper
    // server never see each other's children.
    base_ = std::string("/agent_test/") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The waits these tests control, the 6-second spread and the 300-second refresh, lie above
    // this one-second bound, and the tests move past them with Advance.
    clock_.set_auto_advance_below(1s);
  }

  // Builds a fresh config and replaces the whole stored one on each call. The gray path defaults
  // to empty, and the empty-connection-string test relies on that to have no gray path at all.
  void Configure(const std::string& zk, const std::string& gray = "") {
    config::GlobalConfig cfg;
    cfg.zk = zk;
    cfg.transfer.ns = base_ + "/transfer";
    cfg.heartbeat.ns = base_ + "/heartbeat";
    cfg.transfer.gray = gray;
    // Copied into the config here, so a test must set spread_ms_ before it calls Start.
    cfg.zk_spread_ms = spread_ms_;
    store_.Replace(cfg);
  }

  // The tests check counts right after Start returns, so they rely on InitNameService having read
  // both namespaces before it returns.
  std::unique_ptr<NameService> Start(const std::string& zk) {
    Configure(zk);
    auto ns = std::make_unique<NameService>(store_, clock_, random_, options_);
    ns->InitNameService();
    return ns;
  }

  // Waits until `n` reads have begun to wait out a spread delay of 6 s.
  bool SpreadWaits(size_t n) {
    return PollUntil([&] {
      auto sleeps = clock_.sleeps();
      // Only sleeps of exactly 6 s count (8000 ms × 3 / 4 under SpreadRandom). The 306-second
      // refresh sleep does not match.
      return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), common::Duration(6s))) >=
             n;
    });
  }

  // A failed lookup counts as zero, so an emptied list and an unreachable server look the same to
  // the polls.
  size_t Count(NameService& ns, const char* short_name = kTransferNs) {
    auto all = ns.GetAllInstance(short_name);
    return all.ok() ? all->size() : 0;
  }

  std::string base_;
  testing::FakeClock clock_;
  SpreadRandom random_;
  config::ConfigStore store_;
  int64_t spread_ms_ = 0;  // reads at once unless a test spreads them
  ZkOptions options_{std::chrono::milliseconds(3000), std::chrono::milliseconds(100), 10};
};

TEST_F(NameServiceTest, ThreeChildrenGiveThreeInstancesAndEachIsPicked) {
  ZkServer& zk = ZkServer::Shared();
  for (int i = 1; i <= 3; ++i) {
    zk.Create(base_ + "/transfer/t" + std::to_string(i), NameNode("127.0.0.1", 8000 + i));
  }
  zk.Create(base_ + "/heartbeat/h1", NameNode("127.0.0.2", 9000));
  auto ns = Start(zk.connstr());
  auto all = ns->GetAllInstance(kTransferNs);
  ASSERT_TRUE(all.ok()) << all.status();
  ASSERT_EQ(all->size(), 3u);
  std::set<int64_t> ports;
  // With random picks, 300 draws among three instances make it vanishingly unlikely that any port
  // is never chosen.
  for (int i = 0; i < 300; ++i) {
    auto inst = ns->GetInstance(kTransferNs);
    ASSERT_TRUE(inst.has_value());
    EXPECT_EQ(inst->ip, "127.0.0.1");
    ports.insert(inst->port);
  }
  EXPECT_EQ(ports, (std::set<int64_t>{8001, 8002, 8003}));
  // The heartbeat namespace is read from its own subtree, with its own address.
  EXPECT_EQ(ns->GetInstance(kHeartbeatNs)->Addr(), "127.0.0.2:9000");
}

TEST_F(NameServiceTest, AChildWithoutAPortIsLeftOut) {
  ZkServer& zk = ZkServer::Shared();
  testing::LogCapture logs;
  kestrel3::NameNodeContent no_port;
  no_port.set_ip("127.0.0.1");
  zk.Create(base_ + "/transfer/good", NameNode("127.0.0.1", 8001));
  // SerializePartialAsString skips protobuf's required-field check. This stores a node without a
  // port, which the reader must reject and log.
  zk.Create(base_ + "/transfer/bad", no_port.SerializePartialAsString());
  auto ns = Start(zk.connstr());
  EXPECT_EQ(Count(*ns), 1u);
  EXPECT_TRUE(logs.Contains("parse name node content error " + base_ + "/transfer/bad"));
}

TEST_F(NameServiceTest, WatchesFollowChildrenComingAndGoing) {
  ZkServer& zk = ZkServer::Shared();
  zk.Create(base_ + "/transfer/only", NameNode("127.0.0.1", 8001));
  auto ns = Start(zk.connstr());
  ASSERT_EQ(Count(*ns), 1u);
  // Logs are captured only after Start, so the checks below see only lines caused by the deletion
  // and its watch.
  testing::LogCapture logs;
  zk.Delete(base_ + "/transfer/only");
  ASSERT_TRUE(PollUntil([&] { return Count(*ns) == 0; }))
      << "waiting for the watch to empty the list";
  EXPECT_FALSE(ns->GetInstance(kTransferNs).has_value());
  EXPECT_TRUE(logs.Contains("shortname length to zk node empty"));
  EXPECT_TRUE(logs.Contains("cat watcher"));
  // The chain of watches goes on: a new instance shows up without a refresh.
  zk.Create(base_ + "/transfer/again", NameNode("127.0.0.1", 8002));
  ASSERT_TRUE(PollUntil([&] { return Count(*ns) == 1; })) << "waiting for the new child";
  EXPECT_EQ(ns->GetInstance(kTransferNs)->port, 8002);
}

TEST_F(NameServiceTest, AnEmptyConnectionStringLeavesTheCacheEmpty) {
  testing::LogCapture logs;
  auto ns = Start("");
  EXPECT_TRUE(logs.Contains("connect zk server failed:connection string is empty"));
  // The empty connection string still goes through the retry path; the log records three retries.
  EXPECT_TRUE(logs.Contains("[update_names]fetch zkName err,  begin to retry, retry_times:3"));
  EXPECT_FALSE(ns->GetInstance(kTransferNs).has_value());
  EXPECT_FALSE(ns->GetInstance(kTransferGray).has_value());  // no gray path configured
  EXPECT_TRUE(logs.Contains("shortname to zk node empty"));
  // The gray short name gets no entry in the map at all, not even an empty one.
  EXPECT_EQ(ns->zookeeperName().count(kTransferGray), 0u);
}

TEST_F(NameServiceTest, AServerDownAtStartIsPickedUpByTheNextRefresh) {
  // The address is known before the server starts, so the first connect fails against a closed
  // port.
  ZkServer zk;  // not started yet
  testing::LogCapture logs;
  auto ns = Start(zk.connstr());
  EXPECT_EQ(Count(*ns), 0u);
  EXPECT_TRUE(logs.Contains("connect zk server:[\"" + zk.connstr() + "\"] failed:"));
  EXPECT_TRUE(logs.Contains("[update_names]fetch zkName err,  zk_servers:" + zk.connstr()));

  zk.Start();
  zk.Create(base_ + "/transfer/t1", NameNode("127.0.0.1", 8001));
  // Waiting until the refresh task is asleep makes the 300-second advance land on a sleep that has
  // begun rather than one not yet entered.
  clock_.WaitForSleepers(1);  // the refresh task waits for its 300 seconds
  clock_.Advance(300s);
  ASSERT_TRUE(PollUntil([&] { return Count(*ns) == 1; })) << "waiting for the refresh";
  // The refresh also set a watch, so changes arrive at once from now on.
  zk.Create(base_ + "/transfer/t2", NameNode("127.0.0.1", 8002));
  EXPECT_TRUE(PollUntil([&] { return Count(*ns) == 2; })) << "waiting for the watch";
}

TEST_F(NameServiceTest, RecoversFromServerRestartsAndSessionExpiry) {
  ZkServer zk;
  zk.Start();
  zk.Create(base_ + "/transfer/t1", NameNode("127.0.0.1", 8001));
  auto ns = Start(zk.connstr());
  ASSERT_EQ(Count(*ns), 1u);

  // A quick restart: the session and its watch survive.
  zk.Stop();
  zk.Start();
  zk.Create(base_ + "/transfer/t2", NameNode("127.0.0.1", 8002));
  ASSERT_TRUE(PollUntil([&] { return Count(*ns) == 2; }, 20s)) << "after a restart";

  // Down for longer than the session timeout.
  zk.Stop();
  // This is a real sleep, since the server's session timing runs on real time, not on the fake
  // clock.
  std::this_thread::sleep_for(4s);
  zk.Start();
  zk.Create(base_ + "/transfer/t3", NameNode("127.0.0.1", 8003));
  ASSERT_TRUE(PollUntil([&] { return Count(*ns) == 3; }, 20s)) << "after a long outage";

  // The server ends the session: a new one is opened, everything read and watched again.
  auto conn = ns->pool().GetZkInstance(zk.connstr());
  ASSERT_TRUE(conn.ok());
  // The session id and password let the test ask the server to expire exactly this session. The
  // test then drops its own handle to the connection.
  auto [id, password] = (*conn)->ClientId();
  conn->reset();
  zk.ExpireSession(id, password);
  ASSERT_TRUE(PollUntil(
      [&] {
        auto c = ns->pool().GetZkInstance(zk.connstr());
        // A different session id proves the pool opened a new session rather than reusing the
        // expired one.
        return c.ok() && (*c)->ClientId().first != id;
      },
      20s))
      << "waiting for a new session";
  zk.Create(base_ + "/transfer/t4", NameNode("127.0.0.1", 8004));
  EXPECT_TRUE(PollUntil([&] { return Count(*ns) == 4; }, 20s)) << "after the session expired";
  ns->Stop();
}

TEST_F(NameServiceTest, AChangeIsReadOnceAfterTheSpreadDelayWhileTheOldListIsServed) {
  spread_ms_ = 8000;  // 6 s with SpreadRandom
  ZkServer& zk = ZkServer::Shared();
  zk.Create(base_ + "/transfer/t1", NameNode("127.0.0.1", 8001));
  zk.Create(base_ + "/heartbeat/h1", NameNode("127.0.0.2", 9000));
  auto ns = Start(zk.connstr());
  ASSERT_EQ(Count(*ns), 1u);
  testing::LogCapture logs;
  const std::string read_line =
      "[NameContainer][FetchZkName] fetch name info from zk, shortname: transferns";

  zk.Create(base_ + "/transfer/t2", NameNode("127.0.0.1", 8002));
  // The fired watch has reached its spread wait; until the clock passes 6 s, the old list is
  // served.
  ASSERT_TRUE(SpreadWaits(1)) << "waiting for the fired watch to wait out its delay";
  EXPECT_EQ(Count(*ns), 1u) << "the list read last is served until the delay ends";
  EXPECT_TRUE(logs.Contains("cat watcher"));
  // A second change inside the window: the spent watch reports nothing more.
  zk.Create(base_ + "/transfer/t3", NameNode("127.0.0.1", 8003));
  // This synchronous read returns only after the server has handled the create. Without it, the
  // zero-read check below could pass just because the change had not arrived yet.
  zk.Children(base_ + "/transfer");  // the server has handled the change
  EXPECT_EQ(Count(*ns), 1u);
  EXPECT_EQ(Occurrences(logs.Text(), read_line), 0u);

  // Advancing exactly the 6-second spread releases the one waiting read.
  clock_.Advance(6s);
  ASSERT_TRUE(PollUntil([&] { return Count(*ns) == 3; }))
      << "waiting for the one re-read at the end of the delay to see both changes";
  // A single read picked up both t2 and t3, so the second change caused no read of its own.
  EXPECT_EQ(Occurrences(logs.Text(), read_line), 1u);
  EXPECT_EQ(Count(*ns, kHeartbeatNs), 1u);
  // 306 s is the 300-second refresh plus the same 6-second spread.
  EXPECT_THAT(clock_.sleeps(), ::testing::Contains(common::Duration(306s)))
      << "the 300-second refresh is spread the same way";
  ns->Stop();
}

TEST_F(NameServiceTest, ALostSessionIsReopenedAndReadAfterTheSpreadDelay) {
  spread_ms_ = 8000;
  ZkServer zk;
  zk.Start();
  zk.Create(base_ + "/transfer/t1", NameNode("127.0.0.1", 8001));
  zk.Create(base_ + "/heartbeat/h1", NameNode("127.0.0.2", 9000));
  auto ns = Start(zk.connstr());
  ASSERT_EQ(Count(*ns), 1u);
  // Declared outside the block because the new session's id is compared against it after the block
  // ends.
  int64_t id = 0;
  {
    auto conn = ns->pool().GetZkInstance(zk.connstr());
    ASSERT_TRUE(conn.ok());
    auto [session, password] = (*conn)->ClientId();
    id = session;
    conn->reset();
    // Scoped to the block, so the capture covers only the window from the expiry to the spread
    // waits.
    testing::LogCapture logs;
    zk.ExpireSession(id, password);
    zk.Create(base_ + "/transfer/t2", NameNode("127.0.0.1", 8002));
    // The expiry fires both watches, the transfer one and the heartbeat one, so two 6-second waits
    // are expected.
    ASSERT_TRUE(SpreadWaits(2)) << "waiting for both fired watches to wait out their delays";
    EXPECT_EQ(Occurrences(logs.Text(), "fetch name info from zk"), 0u)
        << "no new session and no read before the delay ends";
  }
  EXPECT_EQ(Count(*ns), 1u);
  clock_.Advance(6s);
  ASSERT_TRUE(PollUntil([&] { return Count(*ns) == 2; }, 20s))
      << "waiting for the read on a new session after the delay";
  auto conn = ns->pool().GetZkInstance(zk.connstr());
  ASSERT_TRUE(conn.ok());
  // After the delay, the pool holds a session other than the expired one.
  EXPECT_NE((*conn)->ClientId().first, id);
  ns->Stop();
}

}  // namespace
}  // namespace agent::discovery
