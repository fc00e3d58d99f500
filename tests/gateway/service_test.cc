// The transfer calls as an agent makes them, served in-process by the gateway's service in front
// of a scripted store: who is refused, when, and what the store sees.
#include "gateway/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "free_port.h"
#include "gateway/stats.h"
#include "gateway/string_log.h"
#include "gateway/writer.h"
#include "proto/kestrel3.grpc.pb.h"
#include "subprocess.h"

namespace agent::gateway {
namespace {

using namespace std::chrono_literals;

// A store that answers 204 to every write, or holds writes while `hold` is set.
class ScriptedStore {
 public:
  ScriptedStore() : port_(testing::FreeLoopbackPort()) {
    server_.Post("/api/v1/write", [this](const httplib::Request&, httplib::Response& res) {
      ++writes_;
      while (hold_) std::this_thread::sleep_for(5ms);
      res.status = 204;
    });
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    testing::PollUntil([this] { return server_.is_running(); }, 10s);
  }
  ~ScriptedStore() {
    hold_ = false;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
  std::atomic<bool> hold_{false};
  std::atomic<int> writes_{0};

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
};

class GatewayServiceTest : public ::testing::Test {
 protected:
  void Serve() {
    cfg_.store.url = store_.url();
    cfg_.store.timeout = 20s;
    writer_ =
        std::make_unique<Writer>(cfg_.store, cfg_.max_samples_per_write, cfg_.max_inflight, stats_);
    service_ = std::make_unique<TransferService>(cfg_, *writer_, strings_, stats_);
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service_.get());
    b.SetMaxReceiveMessageSize(static_cast<int>(cfg_.max_message_bytes));
    server_ = b.BuildAndStart();
    ASSERT_NE(port, 0);
    stub_ = kestrel3::Transfer::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    store_.hold_ = false;
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  static kestrel3::TransferRequest Request(int n, const std::string& token = "") {
    kestrel3::TransferRequest req;
    req.set_token(token);
    for (int i = 0; i < n; ++i) {
      auto* v = req.add_metricvalues();
      v->set_metric("sys.host.cpu.usage");
      v->set_endpoint("127.0.0.2");
      v->set_tags("cpu=cpu" + std::to_string(i));
      v->set_value(i);
      v->set_timestamp(1700000000);
      v->set_metrictype("gauge");
    }
    return req;
  }
  grpc::Status Call(const kestrel3::TransferRequest& req, kestrel3::TransferResponse* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return stub_->Update(&ctx, req, resp);
  }
  double Count(const std::string& series) {
    const std::string text = stats_.Render();
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
  }

  ScriptedStore store_;
  GatewayConfig cfg_;
  GatewayStats stats_;
  StringLog strings_{"", 1 << 20};
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<TransferService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kestrel3::Transfer::Stub> stub_;
};

TEST_F(GatewayServiceTest, AcceptsAfterTheStoreAnsweredAndCountsWhatCannotBeStored) {
  Serve();
  kestrel3::TransferRequest req = Request(3);
  req.mutable_metricvalues(1)->set_value(std::nan(""));
  req.set_sessionid("s-1");
  kestrel3::TransferResponse resp;
  ASSERT_TRUE(Call(req, &resp).ok());
  EXPECT_EQ(resp.total(), 3);
  EXPECT_EQ(resp.invalid(), 1);  // the NaN
  EXPECT_EQ(resp.sessionid(), "s-1");
  EXPECT_EQ(store_.writes_, 1);
  EXPECT_EQ(Count("kestrel3_gateway_samples_written_total"), 2);
  EXPECT_EQ(Count("kestrel3_gateway_values_dropped_total{reason=\"non_finite\"}"), 1);
}

// Refused calls write nothing and are counted by outcome; each row is one way of being refused.
TEST_F(GatewayServiceTest, RefusesWrongTokensAndCallsOverTheCaps) {
  cfg_.token = "0123456789";
  cfg_.max_values_per_call = 100;
  cfg_.max_message_bytes = 64 << 10;
  Serve();
  struct Case {
    const char* what;
    kestrel3::TransferRequest req;
    grpc::StatusCode code;
    const char* counted;
  };
  kestrel3::TransferRequest big = Request(10, "0123456789");
  big.mutable_metricvalues(0)->set_tags("blob=" + std::string(100 << 10, 'x'));
  const Case cases[] = {
      {"no token", Request(1), grpc::StatusCode::UNAUTHENTICATED,
       "kestrel3_gateway_calls_total{method=\"update\",outcome=\"refused_token\"}"},
      {"another token", Request(1, "9876543210"), grpc::StatusCode::UNAUTHENTICATED,
       "kestrel3_gateway_calls_total{method=\"update\",outcome=\"refused_token\"}"},
      {"too many values", Request(101, "0123456789"), grpc::StatusCode::RESOURCE_EXHAUSTED,
       "kestrel3_gateway_calls_total{method=\"update\",outcome=\"refused_limits\"}"},
      {"message too large", big, grpc::StatusCode::RESOURCE_EXHAUSTED, nullptr},
  };
  double before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.counted != nullptr) before = Count(c.counted);
    kestrel3::TransferResponse resp;
    EXPECT_EQ(Call(c.req, &resp).error_code(), c.code);
    if (c.counted != nullptr) {
      EXPECT_EQ(Count(c.counted), before + 1);
    }
  }
  EXPECT_EQ(store_.writes_, 0);
  kestrel3::TransferResponse resp;
  EXPECT_TRUE(Call(Request(100, "0123456789"), &resp).ok());
  EXPECT_EQ(store_.writes_, 1);
}

// With every write slot busy a call fails at once (the agent spools it) instead of queueing.
TEST_F(GatewayServiceTest, FullGatewayFailsACallAtOnce) {
  cfg_.max_inflight = 1;
  Serve();
  store_.hold_ = true;
  auto first = std::async(std::launch::async, [&] {
    kestrel3::TransferResponse resp;
    return Call(Request(1), &resp);
  });
  ASSERT_TRUE(testing::PollUntil([&] { return store_.writes_ == 1; }, 10s))
      << "waiting for the first write to reach the store";
  kestrel3::TransferResponse resp;
  grpc::Status second = Call(Request(1), &resp);
  EXPECT_EQ(second.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(second.error_message().find("full"), std::string::npos) << second.error_message();
  // The first call was still held by the store when the second was answered.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Count("kestrel3_gateway_calls_total{method=\"update\",outcome=\"refused_full\"}"), 1);
  store_.hold_ = false;
  EXPECT_TRUE(first.get().ok());
}

}  // namespace
}  // namespace agent::gateway
