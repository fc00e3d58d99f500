// The whole road into a real store: the agent finds the gateway through ZooKeeper, the gateway
// writes into Debian's VictoriaMetrics or Prometheus, and the store's own query API shows what
// arrived. A second transfer server, announced as the agent's gray service, records every sample
// the agent produced, so that what the store holds can be checked sample by sample after the
// store or the gateway went away.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "e2e_agent.h"
#include "free_port.h"
#include "gateway_process.h"
#include "model/json.h"
#include "proto/kestrel3.grpc.pb.h"
#include "store_server.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"
#include "zk_server.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using testing::GatewayProcess;
using testing::PollUntil;
using testing::StoreSample;
using testing::StoreServer;
using testing::TempDir;
using namespace std::chrono_literals;

enum class Store { kVictoriaMetrics, kPrometheus };

std::unique_ptr<StoreServer> MakeStore(Store s) {
  if (s == Store::kVictoriaMetrics) return std::make_unique<testing::VictoriaMetricsServer>();
  // The agent resends spooled batches after an outage; Prometheus takes them only within its
  // out-of-order window.
  return std::make_unique<testing::PrometheusServer>(std::chrono::minutes(180));
}

std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::kVictoriaMetrics ? "VictoriaMetrics" : "Prometheus";
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// One run: ZooKeeper (shared), a store, the gateway announced under a path of the test's own,
// the recording gray server, and the agent sending every second.
class GatewayRun {
 public:
  GatewayRun(Store store, const std::string& name)
      : zk_(testing::ZkServer::Shared()),
        store_(MakeStore(store)),
        ns_("/e2e-gw/" + name),
        sink_(dir_.Join("gray.jsonl")) {
    store_->Start();
    gateway_ = std::make_unique<GatewayProcess>(dir_, store_->remote_write_url());
    gateway_->Announce(zk_.connstr(), ns_ + "/transfer").Set("labels", R"({"cluster": "e2e"})");
    EXPECT_TRUE(gateway_->Start());
    EXPECT_TRUE(sink_.Start().ok());
    zk_.Create(ns_ + "/gray/127.0.0.1:" + std::to_string(sink_.port()),
               testing::NameNode("127.0.0.1", static_cast<uint32_t>(sink_.port())));
    http_port_ = testing::FreeLoopbackPort();
    agent_ = std::make_unique<E2eAgent>(
        AgentConfig(dir_)
            .HostView()
            .Zk(zk_.connstr())
            .Set("transfer", R"({"enabled": true, "ns": ")" + ns_ + R"(/transfer", "gray": ")" +
                                 ns_ + R"(/gray", "interval": 1, "timeout": 5})")
            .Set("interval", testing::kEveryGroupEachSecond)
            .Set("package", R"({"size": 1000, "frequency": 1, "queuelen": 100000})")
            .Set("resend", R"({"enabled": true, "splittime": 3, "retentiontime": 86400,
                              "datadir": ")" +
                               dir_.Join("spool") + R"(", "datadirgray": ")" +
                               dir_.Join("spool_gray") + R"("})")
            .Set("http", R"({"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )" +
                             std::to_string(http_port_) + "}"));
  }
  ~GatewayRun() {
    if (agent_) agent_->Stop();
    zk_.DeleteTree(ns_);
  }

  StoreServer& store() { return *store_; }
  GatewayProcess& gateway() { return *gateway_; }
  E2eAgent& agent() { return *agent_; }
  int http_port() const { return http_port_; }

  // The timestamps (seconds) the gray server recorded for `metric` with `tags`, from `from` on.
  std::set<int64_t> Recorded(const std::string& metric, const std::string& tags, int64_t from) {
    std::set<int64_t> out;
    std::istringstream in(testing::ReadFile(dir_.Join("gray.jsonl")));
    model::JsonDocument doc;
    for (std::string line; std::getline(in, line);) {
      if (!doc.Parse(line).ok()) continue;
      std::string_view m, t;
      int64_t ts = 0;
      for (const auto& kv : doc.root().members()) {
        if (kv.key == "Metric") m = kv.value.GetString();
        if (kv.key == "Tags") t = kv.value.GetString();
        if (kv.key == "Timestamp") ts = kv.value.GetInt64();
      }
      if (m == metric && t == tags && ts >= from) out.insert(ts);
    }
    return out;
  }

  // The timestamps (seconds) the store holds for the series `selector`.
  std::set<int64_t> Stored(const std::string& selector) {
    std::set<int64_t> out;
    auto got = store_->Query(selector + "[6h]");
    if (!got.ok()) return out;
    for (const StoreSample& s : *got) out.insert(s.timestamp_ms / 1000);
    return out;
  }

  // Every sample of `metric` with `tags` the agent produced from `from` up to `to` is in the
  // store as `selector`; fails with the missing timestamps.
  ::testing::AssertionResult NoneMissing(const std::string& metric, const std::string& tags,
                                         const std::string& selector, int64_t from, int64_t to,
                                         std::chrono::seconds timeout) {
    std::vector<int64_t> missing;
    size_t produced = 0;
    PollUntil(
        [&] {
          std::set<int64_t> want = Recorded(metric, tags, from);
          std::set<int64_t> have = Stored(selector);
          missing.clear();
          produced = 0;
          for (int64_t ts : want) {
            if (ts > to) break;
            ++produced;
            if (have.count(ts) == 0) missing.push_back(ts);
          }
          return produced > 0 && missing.empty();
        },
        timeout);
    if (produced > 0 && missing.empty()) return ::testing::AssertionSuccess();
    std::ostringstream msg;
    msg << selector << ": " << missing.size() << " of " << produced
        << " samples the agent produced are not in the store:";
    for (size_t i = 0; i < missing.size() && i < 20; ++i) msg << " " << missing[i];
    msg << "\ngateway:\n" << gateway_->Stderr().substr(0, 4000);
    return ::testing::AssertionFailure() << msg.str();
  }

 private:
  TempDir dir_;
  testing::ZkServer& zk_;
  std::unique_ptr<StoreServer> store_;
  std::string ns_;
  tools::TransferSink sink_;
  std::unique_ptr<GatewayProcess> gateway_;
  int http_port_ = 0;
  std::unique_ptr<E2eAgent> agent_;
};

class GatewayE2eTest : public ::testing::TestWithParam<Store> {};

// The host's CPU, memory and network values and a pushed value are queryable under their mapped
// names, with the tag labels, the endpoint, the operator's label and the agent's timestamps.
TEST_P(GatewayE2eTest, AgentValuesAreQueryableInTheStore) {
  GatewayRun run(GetParam(), StoreName({GetParam(), 0}) + "-values");
  ASSERT_TRUE(run.agent().Started());
  const int64_t pushed_ts = NowSeconds() - 30;
  httplib::Client c("127.0.0.1", run.http_port());
  const std::string body = R"([{"Metric": "e2e.pushed-value", "Endpoint": "127.0.0.1",
      "Tags": "k=v,__x=y,empty=", "Value": 42.5, "Timestamp": )" +
                           std::to_string(pushed_ts) + R"(, "MetricType": "counter"}])";
  auto r = c.Post("/api/update", body, "application/json");
  ASSERT_TRUE(r) << "push to the agent";
  ASSERT_EQ(r->status, 200) << r->body;

  const char* const selectors[] = {
      R"(sys_host_cpu_usage{cpu="cpu",endpoint="127.0.0.1",cluster="e2e"})",
      R"(sys_host_memory_used{endpoint="127.0.0.1",cluster="e2e"})",
      R"(sys_host_net_in_bytes{endpoint="127.0.0.1",cluster="e2e"})",
      R"(e2e_pushed_value{k="v",tag__x="y",endpoint="127.0.0.1",cluster="e2e"})",
  };
  for (const char* sel : selectors) {
    std::vector<StoreSample> got;
    EXPECT_TRUE(PollUntil(
        [&] {
          auto q = run.store().Query(std::string(sel) + "[1h]");
          if (q.ok()) got = *q;
          return !got.empty();
        },
        60s))
        << "waiting for " << sel << " in the store; gateway:\n"
        << run.gateway().Stderr() << "\nmetrics:\n"
        << run.gateway().Metrics();
    for (const StoreSample& s : got) {
      // The agent stamps whole seconds; the store holds them in milliseconds.
      EXPECT_EQ(s.timestamp_ms % 1000, 0) << sel;
      EXPECT_LE(s.timestamp_ms / 1000, NowSeconds()) << sel;
    }
  }
  auto pushed = run.store().Query(std::string(selectors[3]) + "[1h]");
  ASSERT_TRUE(pushed.ok());
  ASSERT_EQ(pushed->size(), 1u);
  EXPECT_EQ((*pushed)[0].timestamp_ms, pushed_ts * 1000);
  EXPECT_EQ((*pushed)[0].value, 42.5);
  EXPECT_EQ((*pushed)[0].labels.count("empty"), 0u);  // an empty tag value is no label
  EXPECT_EQ(run.agent().Stop(), 0);
}

// The store goes away for 30 seconds while the agent sends: the calls fail, the agent spools,
// and once the store is back every sample it produced meanwhile is in the store.
TEST_P(GatewayE2eTest, StoreOutageLosesNothing) {
  GatewayRun run(GetParam(), StoreName({GetParam(), 0}) + "-outage");
  ASSERT_TRUE(run.agent().Started());
  const std::string sel = R"(sys_host_cpu_usage{cpu="cpu",endpoint="127.0.0.1"})";
  ASSERT_TRUE(PollUntil([&] { return !run.Stored(sel).empty(); }, 60s))
      << "waiting for the first samples";
  const int64_t from = NowSeconds();
  run.store().Stop();
  const int64_t down_at = NowSeconds();
  PollUntil([&] { return NowSeconds() >= down_at + 30; }, 40s);  // the outage itself
  run.store().Start();
  const int64_t to = NowSeconds() + 5;
  PollUntil([&] { return NowSeconds() >= to; }, 10s);  // samples after the return count too
  EXPECT_GT(
      run.gateway().Counter(R"(kestrel3_gateway_calls_total{method="update",outcome="failed"})"), 0)
      << "the calls during the outage should have failed";
  EXPECT_TRUE(run.NoneMissing("sys.host.cpu.usage", "cpu=cpu", sel, from, to, 120s));
  EXPECT_TRUE(run.NoneMissing("sys.host.memory.used", "",
                              R"(sys_host_memory_used{endpoint="127.0.0.1"})", from, to, 60s));
}

INSTANTIATE_TEST_SUITE_P(Stores, GatewayE2eTest,
                         ::testing::Values(Store::kVictoriaMetrics, Store::kPrometheus), StoreName);

// The gateway killed with SIGKILL while the agent sends, and started again: the calls it never
// answered are resent, and nothing is missing.
TEST(GatewayCrashTest, KilledGatewayLosesNothing) {
  GatewayRun run(Store::kVictoriaMetrics, "crash");
  ASSERT_TRUE(run.agent().Started());
  const std::string sel = R"(sys_host_cpu_usage{cpu="cpu",endpoint="127.0.0.1"})";
  ASSERT_TRUE(PollUntil([&] { return !run.Stored(sel).empty(); }, 60s))
      << "waiting for the first samples";
  const int64_t from = NowSeconds();
  run.gateway().Kill();
  const int64_t down_at = NowSeconds();
  PollUntil([&] { return NowSeconds() >= down_at + 5; }, 10s);
  ASSERT_TRUE(run.gateway().Start());
  const int64_t to = NowSeconds() + 5;
  PollUntil([&] { return NowSeconds() >= to; }, 10s);
  EXPECT_TRUE(run.NoneMissing("sys.host.cpu.usage", "cpu=cpu", sel, from, to, 120s));
}

// SIGTERM while a write hangs in the store: the gateway leaves ZooKeeper at once, the call in
// flight is answered as failed once the drain bound has passed (the agent would spool it), and
// the gateway exits 0.
TEST(GatewayStopTest, SigtermLeavesZooKeeperFailsWhatIsInFlightAndExitsZero) {
  TempDir dir;
  testing::ZkServer& zk = testing::ZkServer::Shared();
  // A store that holds every write until the test ends.
  httplib::Server store;
  std::atomic<bool> release{false};
  std::atomic<int> writes{0};
  store.Post("/api/v1/write", [&](const httplib::Request&, httplib::Response& res) {
    ++writes;
    while (!release) std::this_thread::sleep_for(10ms);
    res.status = 204;
  });
  const int store_port = testing::FreeLoopbackPort();
  std::thread serving([&] { store.listen("127.0.0.1", store_port); });
  struct Cleanup {
    httplib::Server& s;
    std::atomic<bool>& release;
    std::thread& t;
    ~Cleanup() {
      release = true;
      s.stop();
      t.join();
    }
  } cleanup{store, release, serving};

  GatewayProcess gw(dir, "http://127.0.0.1:" + std::to_string(store_port) + "/api/v1/write");
  gw.Announce(zk.connstr(), "/e2e-gw/stop/transfer")
      .Set("drain_seconds", "1")
      .RemoteWrite("timeout", "60");
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(PollUntil([&] { return zk.Children("/e2e-gw/stop/transfer").size() == 1; }))
      << "waiting for the gateway's entry in ZooKeeper";

  auto stub = kestrel3::Transfer::NewStub(
      grpc::CreateChannel(gw.addr(), grpc::InsecureChannelCredentials()));
  auto call = std::async(std::launch::async, [&] {
    kestrel3::TransferRequest req;
    auto* v = req.add_metricvalues();
    v->set_metric("e2e.stop");
    v->set_value(1);
    v->set_timestamp(NowSeconds());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    kestrel3::TransferResponse resp;
    return stub->Update(&ctx, req, &resp);
  });
  ASSERT_TRUE(PollUntil([&] { return writes == 1; })) << "waiting for the write to reach the store";

  const std::optional<int> status = gw.Stop(20s);
  ASSERT_TRUE(status.has_value()) << "the gateway did not exit after SIGTERM:\n" << gw.Stderr();
  EXPECT_EQ(*status, 0) << gw.Stderr();
  EXPECT_TRUE(zk.Children("/e2e-gw/stop/transfer").empty());
  const grpc::Status answered = call.get();
  EXPECT_EQ(answered.error_code(), grpc::StatusCode::UNAVAILABLE) << answered.error_message();
  zk.DeleteTree("/e2e-gw/stop");
}

}  // namespace
}  // namespace agent
