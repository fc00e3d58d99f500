#include "delivery/transfer.h"

#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "subprocess.h"
#include "transfer_sink.h"

namespace agent::delivery {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

MetricValues Batch(int n) {
  MetricValues v;
  for (int i = 0; i < n; ++i) {
    auto* mv = v.Add();
    mv->set_metric("sys.host.cpu.usage");
    mv->set_endpoint("127.0.0.1");
    mv->set_value(i);
    mv->set_timestamp(1700000000);
  }
  return v;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(main_.Start().ok());
    ASSERT_TRUE(gray_.Start().ok());
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.1";
    cfg.transfer.addr = main_.addr();
    cfg.transfer.timeout = 5;
    cfg.transfer.token = "0123456789";
    config_.Replace(cfg);
  }
  void SetConfig(const std::function<void(config::GlobalConfig&)>& change) {
    config_.Update(change);
  }

  tools::TransferSink main_, gray_;
  testing::FakeClock clock_;
  common::RealRandom random_;
  config::ConfigStore config_;
  TransferStats stats_;
  GrpcCache pool_{clock_,
                  [](const std::string&) { return absl::StatusOr<std::set<std::string>>(); }};
  std::map<std::string, std::string> names_;  // what the name service would answer
  TransferClient client_{config_, pool_,
                         [this](const std::string& s) -> std::optional<std::string> {
                           auto it = names_.find(s);
                           if (it == names_.end()) return std::nullopt;
                           return it->second;
                         },
                         random_, stats_};
};

TEST_F(TransferTest, UpdateDeliversCountsAndMasksTheToken) {
  MetricValues empty;
  EXPECT_TRUE(client_.Update(&empty, 0).ok());  // nothing to send: no address needed
  EXPECT_EQ(main_.calls(), 0);

  testing::LogCapture logs;
  MetricValues batch = Batch(10);
  ASSERT_TRUE(client_.Update(&batch, 0).ok());
  EXPECT_EQ(batch.size(), 10);  // given back to the caller
  EXPECT_EQ(main_.samples(), 10);
  EXPECT_EQ(stats_.TransferSuccessNum, 10);
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 1);
  ASSERT_TRUE(client_.Update(&batch, 1).ok());  // the pooled connection is reused
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 1);
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[grpc][Update] request to transfer: " + main_.addr()));
  EXPECT_EQ(text.find("request to transfer"), text.rfind("request to transfer"));  // retry 1: none
  EXPECT_THAT(text, HasSubstr("Token: \"******\""));
  EXPECT_THAT(text, Not(HasSubstr("0123456789")));
  EXPECT_THAT(text, HasSubstr(R"(,body: {"Total":10,"Invalid":0,"Latency":)"));
}

TEST_F(TransferTest, AFailedUpdateClearsTheAddressSoTheConnectionIsNotReused) {
  main_.FailNext(1);
  MetricValues batch = Batch(3);
  EXPECT_FALSE(client_.Update(&batch, 0).ok());
  EXPECT_EQ(pool_.GetConnNums().count(main_.addr()), 0u);
  EXPECT_EQ(stats_.TransferSuccessNum, 0);
  ASSERT_TRUE(client_.Update(&batch, 0).ok());
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 2);
}

TEST_F(TransferTest, AddressRules) {
  testing::LogCapture logs;
  SetConfig([](config::GlobalConfig& c) { c.transfer.addr.clear(); });
  MetricValues batch = Batch(2);
  absl::Status st = client_.Update(&batch, 0);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");
  EXPECT_TRUE(logs.Contains("[grpc][Update] get transfer addr from zk failed:"));
  names_["transferns"] = main_.addr();
  EXPECT_TRUE(client_.Update(&batch, 0).ok());

  // The gray copy always asks the name service, whatever transfer.addr says.
  SetConfig([&](config::GlobalConfig& c) { c.transfer.addr = main_.addr(); });
  EXPECT_EQ(client_.UpdateGary(&batch).message(), "get UpdateGary addr from zk failed");
  names_["transfergray"] = gray_.addr();
  ASSERT_TRUE(client_.UpdateGary(&batch).ok());
  EXPECT_EQ(gray_.samples(), 2);
  EXPECT_TRUE(logs.Contains("[grpc][UpdateGary] request to transfer: " + gray_.addr()));

  StringMetricValues texts;
  auto* s = texts.Add();
  s->set_metric("m");
  s->set_value("up");
  ASSERT_TRUE(client_.StringUpdate(&texts).ok());
  EXPECT_EQ(main_.PerMetric()["m"], 1);
  EXPECT_TRUE(logs.Contains(
      R"("metricvalues":[{"metric":"m","endpoint":"","tags":"","value":"up","timestamp":0}]})"));

  SetConfig([](config::GlobalConfig& c) { c.transfer.timeout = 0; });  // already expired
  EXPECT_FALSE(client_.Update(&batch, 0).ok());
}

TEST_F(TransferTest, PushedRequestResultTables) {
  struct Case {
    int samples;
    std::string token;
    int64_t invalid;
    bool fail;
    bool want_ok;
    ResultTable want;
  } cases[] = {
      {0,
       "t",
       0,
       false,
       true,
       {{"Total", 0},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "empty point"},
        {"RetCode", 110104}}},
      {5,
       "",
       0,
       false,
       false,
       {{"Total", 5},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "Third part request token is empty"},
        {"RetCode", 110107}}},
      {10, "t", 0, false, true, {{"Total", 10}, {"Valid", 10}, {"SessionId", ""}}},
      {10,
       "t",
       3,
       false,
       true,
       {{"Total", 10},
        {"Valid", 7},
        {"Invalid", 3},
        {"SessionId", ""},
        {"Message", "points total:10,invalid num:3"}}},
      {10,
       "t",
       10,
       false,
       false,
       {{"Total", 10},
        {"Valid", 0},
        {"Invalid", 10},
        {"SessionId", ""},
        {"Message", "points total:10,invalid num:10"},
        {"RetCode", 110109}}},
      {4,
       "t",
       0,
       true,
       false,
       {{"Total", 4},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "transfer sink told to fail"},
        {"RetCode", 110108}}},
  };
  for (const auto& c : cases) {
    main_.ReportInvalid(c.invalid);
    if (c.fail) main_.FailNext(1);
    int64_t calls = main_.calls();
    kestrel3::TransferRequest req;
    *req.mutable_metricvalues() = Batch(c.samples);
    req.set_token(c.token);
    auto [st, table] = client_.ThirdPartUpload(&req, 0);
    EXPECT_EQ(st.ok(), c.want_ok) << c.samples << " " << st;
    EXPECT_EQ(table, c.want) << c.samples << " invalid " << c.invalid;
    if (c.token.empty()) {
      EXPECT_EQ(main_.calls(), calls);  // refused before calling
    }
  }
  main_.ReportInvalid(0);

  // The gray call on the same request sees the identifier the first call made.
  names_["transfergray"] = gray_.addr();
  kestrel3::TransferRequest req;
  *req.mutable_metricvalues() = Batch(2);
  req.set_token("t");
  ASSERT_TRUE(client_.ThirdPartUpload(&req, 0).first.ok());
  ASSERT_EQ(req.sessionid().size(), 36u);
  EXPECT_EQ(req.ip(), "127.0.0.1");
  auto [st, table] = client_.ThirdPartGaryUpload(&req, 0);
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(
      table,
      (ResultTable{{"Total", 2}, {"Invalid", 0}, {"SessionID", req.sessionid()}, {"Valid", 2}}));
  EXPECT_EQ(stats_.ThirdPartGraySuccessNum, 2);
}

// The agent's stop: a call stalled at the server ends at once with a cancelled error (not at
// its deadline), and a call made after the stop neither dials nor reaches a server.
TEST_F(TransferTest, TheStopCancelsACallUnderWayAndLaterCallsSendNothing) {
  names_["transfergray"] = gray_.addr();
  SetConfig([](config::GlobalConfig& c) { c.transfer.timeout = 60; });
  struct Case {
    const char* name;
    tools::TransferSink* sink;
    std::function<absl::Status(std::stop_token)> call;
  } cases[] = {
      {"Update", &main_,
       [&](std::stop_token st) {
         MetricValues b = Batch(3);
         return client_.Update(&b, 0, st);
       }},
      {"UpdateGary", &gray_,
       [&](std::stop_token st) {
         MetricValues b = Batch(3);
         return client_.UpdateGary(&b, st);
       }},
      {"StringUpdate", &main_,
       [&](std::stop_token st) {
         StringMetricValues texts;
         texts.Add()->set_value("up");
         return client_.StringUpdate(&texts, st);
       }},
      {"ThirdPartUpload", &main_,
       [&](std::stop_token st) {
         kestrel3::TransferRequest req;
         *req.mutable_metricvalues() = Batch(3);
         req.set_token("t");
         return client_.ThirdPartUpload(&req, 0, st).first;
       }},
      {"ThirdPartGaryUpload", &gray_,
       [&](std::stop_token st) {
         kestrel3::TransferRequest req;
         *req.mutable_metricvalues() = Batch(3);
         req.set_token("t");
         return client_.ThirdPartGaryUpload(&req, 0, st).first;
       }},
  };
  main_.Stall(std::chrono::seconds(60));
  gray_.Stall(std::chrono::seconds(60));
  for (const auto& c : cases) {
    std::stop_source stop;
    const int64_t before = c.sink->calls();
    absl::Status got;
    std::thread caller([&] { got = c.call(stop.get_token()); });
    ASSERT_TRUE(testing::PollUntil([&] { return c.sink->calls() > before; })) << c.name;
    stop.request_stop();
    caller.join();
    EXPECT_TRUE(absl::IsCancelled(got)) << c.name << ": " << got;

    const int64_t created = stats_.TransferCreateGrpcConnections;
    const size_t pooled = pool_.GetConnNums().size();
    EXPECT_TRUE(absl::IsCancelled(c.call(stop.get_token()))) << c.name;
    EXPECT_EQ(c.sink->calls(), before + 1)
        << c.name << ": a call after the stop reached the server";
    EXPECT_EQ(stats_.TransferCreateGrpcConnections, created) << c.name;
    EXPECT_EQ(pool_.GetConnNums().size(), pooled) << c.name;
  }
  // The cancelled calls delivered nothing.
  EXPECT_EQ(main_.samples() + gray_.samples(), 0);
  main_.Stall(std::chrono::milliseconds(0));
  gray_.Stall(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace agent::delivery
