/*
 * Tests GrpcCache, a pool of gRPC connections keyed by server address. GetOneConn hands out an
 * idle usable connection, possibly to another server, or dials a new one, and GrpcConn::Close puts
 * a connection back unless its address has been cleared. ClearExpireConns is a sweeper that drops
 * servers the name-service lookup no longer lists and closes connections left idle. GetOneHbsConn
 * picks a heartbeat server on a hash ring keyed by the local address. A TransferSink answers real
 * calls, and the fake clock drives the sweeper's sleeps.
 */
#include "delivery/grpc_cache.h"

#include <grpcpp/grpcpp.h>

#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "proto/kestrel3.grpc.pb.h"
#include "subprocess.h"
#include "transfer_sink.h"

namespace agent::delivery {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class GrpcCacheTest : public ::testing::Test {
 protected:
  // A fresh sink is started before each test, so sink_.addr() always has a listener.
  void SetUp() override { ASSERT_TRUE(sink_.Start().ok()); }

  // An address on which nothing listens.
  static std::string ClosedAddr() {
    // Starting a sink and stopping it leaves a loopback address on which nothing listens.
    tools::TransferSink s;
    EXPECT_TRUE(s.Start().ok());
    std::string addr = s.addr();
    s.Stop();
    return addr;
  }

  tools::TransferSink sink_;
  testing::FakeClock clock_;
  std::set<std::string> service_{};
  // The name-service lookup just returns service_, so a test changes the listed servers by
  // assigning to it.
  GrpcCache pool_{clock_, [this](const std::string&) -> absl::StatusOr<std::set<std::string>> {
                    return service_;
                  }};
};

TEST_F(GrpcCacheTest, DialsWhenEmptyAndReusesIdleConnectionsOfAnyServer) {
  const std::string a = sink_.addr(), b = "127.0.0.2:9000";
  auto got = pool_.GetOneConn(a);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->pooled_addr, "");
  // The entry for `a` exists with 0 idle connections while its only connection is out.
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{a, 0}}));

  // The connection works: one real call through it.
  auto stub = kestrel3::Transfer::NewStub(got->conn->C);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  kestrel3::TransferRequest req;
  req.add_metricvalues()->set_metric("sys.host.cpu.usage");
  kestrel3::TransferResponse resp;
  ASSERT_TRUE(stub->Update(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.total(), 1);

  // Closing returns the connection to the pool, so the idle count for `a` becomes 1.
  GrpcConn::Close(std::move(got->conn));
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{a, 1}}));
  EXPECT_EQ(pool_.GetConnInfo().at(a).size(), 1u);

  auto again = pool_.GetOneConn(b);
  ASSERT_TRUE(again.ok());
  // Asked for `b`, the pool hands out the idle connection to `a` instead of dialing.
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->pooled_addr, a);  // the caller sends to the pooled connection's server
  GrpcConn::Close(std::move(again->conn));
}

TEST_F(GrpcCacheTest, AnUnusablePooledConnectionIsClosedAndReplaced) {
  const std::string dead = ClosedAddr();
  auto conn = pool_.Dial(dead);
  ASSERT_TRUE(conn.ok());
  (*conn)->C->GetState(true);  // try to connect
  ASSERT_TRUE(testing::PollUntil([&] { return !(*conn)->Usable(); }, 10s))
      << "state " << ConnStateText((*conn)->State());
  // RestoreConn files the dead connection under its address as if it had been handed back.
  pool_.RestoreConn(*std::move(conn), dead);
  EXPECT_EQ(pool_.GetConnNums()[dead], 1);

  testing::LogCapture logs;
  auto got = pool_.GetOneConn(sink_.addr());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->conn->addr, sink_.addr());
  EXPECT_TRUE(
      logs.Contains("[grpc][GetOneConn] grpcConn from pool is not available, addr:" + dead));
  // The unusable connection was closed rather than handed out, so `dead` has no idle connection
  // left.
  EXPECT_EQ(pool_.GetConnNums()[dead], 0);
}

TEST_F(GrpcCacheTest, ClearedAddressesCloseIdleConnectionsNowAndHeldOnesOnReturn) {
  const std::string a = sink_.addr();
  auto held = pool_.GetOneConn(a);
  auto idle = pool_.Dial(a);
  ASSERT_TRUE(held.ok() && idle.ok());
  GrpcConn::Close(*std::move(idle));
  EXPECT_EQ(pool_.GetConnNums()[a], 1);
  // ClearConn removes the entry and closes its idle connection at once.
  pool_.ClearConn({a});
  EXPECT_TRUE(pool_.GetConnNums().empty());
  GrpcConn::Close(std::move(held->conn));  // its entry is gone: closed, not pooled
  EXPECT_TRUE(pool_.GetConnNums().empty());
}

TEST_F(GrpcCacheTest, TheSweeperDropsServersTheNameServiceNoLongerLists) {
  const std::string a = "127.0.0.2:9001", b = "127.0.0.3:9001", c = "127.0.0.4:9001";
  // mallocGrpcCache creates pool entries for `a` and `b` without any connection.
  pool_.mallocGrpcCache(a);
  pool_.mallocGrpcCache(b);
  service_ = {b, c};
  testing::LogCapture logs;
  std::jthread sweeper([&](std::stop_token st) { pool_.ClearExpireConns("transferns", st); });
  // Wait until the sweeper is asleep before checking that nothing was swept yet.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(pool_.GetConnNums().size(), 2u);  // nothing before the first 1800 seconds
  clock_.Advance(1800s);
  // After 1800 seconds `a`, no longer listed, is dropped; `c` is listed but never pooled, so it
  // gets no entry.
  ASSERT_TRUE(testing::PollUntil([&] { return pool_.GetConnNums().size() == 1; }));
  EXPECT_EQ(pool_.GetConnNums().count(b), 1u);
  EXPECT_TRUE(logs.Contains("[grpc][ClearExpireConns] expire transfer nodes: [" + a + "]"));
}

// Idle connections are closed so the RPC library can wind down its timer threads between calls
// far apart; a connection in use, or back for less than the idle time, stays.
TEST_F(GrpcCacheTest, TheSweeperClosesConnectionsLeftIdle) {
  const std::string a = sink_.addr();
  std::jthread sweeper([&](std::stop_token st) { pool_.ClearExpireConns("transferns", st); });
  clock_.WaitForSleepers(1);
  auto first = pool_.GetOneConn(a);
  auto second = pool_.GetOneConn(a);
  ASSERT_TRUE(first.ok() && second.ok());
  // The pool had nothing idle, so the sweeper was in its long sleep; this return wakes it, after
  // which it sleeps kIdleClose.
  GrpcConn::Close(std::move(first->conn));  // wakes the sweeper: the pool was empty
  ASSERT_TRUE(testing::PollUntil([&] { return clock_.sleeps().size() >= 2; }))
      << "the sweeper did not wake for the connection handed back";
  EXPECT_EQ(clock_.sleeps().back(), GrpcCache::kIdleClose);
  clock_.Advance(10s);
  // The second connection goes back 10 seconds after the first, so their idle times differ by 10
  // seconds.
  GrpcConn::Close(std::move(second->conn));
  EXPECT_EQ(pool_.GetConnNums()[a], 2);
  clock_.Advance(5s);  // the first one has been idle 15 s, the second 5 s
  ASSERT_TRUE(testing::PollUntil([&] { return pool_.GetConnNums()[a] == 1; }))
      << "the first connection was not closed";
  auto again = pool_.GetOneConn(a);  // the second one, still pooled
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  clock_.Advance(60s);  // nothing pooled: nothing to close, and the one in use stays open
  ASSERT_TRUE(testing::PollUntil([&] { return clock_.sleeps().size() >= 4; }))
      << "the sweeper did not go back to sleep";
  // A sweep with nothing idle leaves the connection that is out untouched.
  EXPECT_TRUE(again->conn->Usable());
  GrpcConn::Close(std::move(again->conn));
  ASSERT_TRUE(testing::PollUntil([&] { return clock_.sleeps().size() >= 5; }));
  // One full kIdleClose after the last return closes that connection too.
  clock_.Advance(GrpcCache::kIdleClose);
  ASSERT_TRUE(testing::PollUntil([&] { return pool_.GetConnNums()[a] == 0; }))
      << "the last connection was not closed";
  EXPECT_EQ(pool_.GetConnNums().size(), 1u);  // the server's entry stays
}

TEST_F(GrpcCacheTest, TheHeartbeatServerIsChosenOnTheRingByOurAddress) {
  service_ = {"127.0.0.2:7001", "127.0.0.3:7001", "127.0.0.4:7001"};
  std::map<std::string, std::string> chosen;
  for (int i = 0; i < 30; ++i) {
    std::string ip = "127.0.1." + std::to_string(i);
    // The same ip must land on the same server each time, and the second request reuses the
    // connection handed back.
    auto got = pool_.GetOneHbsConn(ip);
    ASSERT_TRUE(got.ok());
    chosen[ip] = got->conn->addr;
    GrpcConn::Close(std::move(got->conn));
    auto same = pool_.GetOneHbsConn(ip);
    EXPECT_EQ(same->conn->addr, chosen[ip]);
    EXPECT_FALSE(same->created);  // the idle connection to that server is reused
    GrpcConn::Close(std::move(same->conn));
  }
  service_.clear();
  testing::LogCapture logs;
  // With no servers listed the ring is empty, so no heartbeat connection can be chosen.
  EXPECT_FALSE(pool_.GetOneHbsConn("127.0.1.1").ok());
  EXPECT_TRUE(logs.Contains("[grpc][GetOneHbsConn] get hbs addr from hash ring failed"));
}

}  // namespace
}  // namespace agent::delivery
