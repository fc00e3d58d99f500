// Our heartbeat server as the tests, the demo and operators use it: answers from a file that can
// change under it, and a record of every request.
#include "heartbeat_sink.h"

#include <grpcpp/grpcpp.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/kestrel3.grpc.pb.h"
#include "temp_dir.h"

namespace agent::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The members are built in declaration order: dir_ first, because sink_ takes its paths. SetUp
// then starts the sink and points a stub at its address.
class HeartbeatSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.Start().ok());
    stub_ = kestrel3::HeartBeater::NewStub(
        grpc::CreateChannel(sink_.addr(), grpc::InsecureChannelCredentials()));
  }
  // The deadline makes a hung server fail the test instead of blocking it. The session id must
  // come back unchanged, and the short names keep the order of the response.
  std::vector<std::string> RuleNames() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    kestrel3::KernelLogConfRequest req;
    req.set_sessionid("s");
    kestrel3::KernelLogConfResponse resp;
    EXPECT_TRUE(stub_->KernelLogConf(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.sessionid(), "s");
    std::vector<std::string> out;
    for (const auto& k : resp.klogconfs()) out.push_back(k.shortname());
    return out;
  }

  testing::TempDir dir_;
  HeartbeatSink sink_{dir_.Join("answers.json"), dir_.Join("requests.jsonl")};
  std::unique_ptr<kestrel3::HeartBeater::Stub> stub_;
};

TEST_F(HeartbeatSinkTest, AnswersFollowTheFileAndABadFileKeepsThePreviousOnes) {
  EXPECT_TRUE(RuleNames().empty());  // no file yet
  dir_.Write("answers.json", R"({"klogconfs": [{"Name": "a", "ShortName": "aa"}]})");
  EXPECT_THAT(RuleNames(), ElementsAre("aa"));
  // Same size, written at once: still noticed.
  dir_.Write("answers.json", R"({"klogconfs": [{"Name": "b", "ShortName": "bb"}]})");
  EXPECT_THAT(RuleNames(), ElementsAre("bb"));
  struct {
    std::string text, error;
  } bad[] = {
      {R"({"KlogConfs": [{"Name": "x"}], "Ports": [22]})", "unknown member \"Ports\""},
      {R"({"KlogConfs": [{"Id": "one"}]})", "cannot unmarshal string into field KlogConf.Id"},
      {R"({"KlogConfs": [)", "json"},
      {"[]", "want an object"},
  };
  // Each refused text must leave the previous answers in force and set an error holding the
  // expected fragment.
  for (const auto& b : bad) {
    dir_.Write("answers.json", b.text);
    EXPECT_THAT(RuleNames(), ElementsAre("bb")) << b.text;
    EXPECT_THAT(sink_.answers_error(), HasSubstr(b.error));
  }
  // Unlike a bad file, a removed file takes the answers away and clears the error.
  std::filesystem::remove(dir_.Join("answers.json"));
  EXPECT_TRUE(RuleNames().empty());
  EXPECT_EQ(sink_.answers_error(), "");
}

TEST_F(HeartbeatSinkTest, EveryRequestIsRecordedAlsoWhenTheCallFails) {
  // Only the first call fails, so count 1 gets an error and count 2 succeeds with its count
  // echoed.
  sink_.FailNext(1);
  for (int64_t count : {1, 2}) {
    grpc::ClientContext ctx;
    kestrel3::HeartbeatAliveRequest req;
    req.set_ip("127.0.0.1");
    req.set_count(count);
    kestrel3::HeartbeatAliveResponse resp;
    grpc::Status st = stub_->HeartbeatAlive(&ctx, req, &resp);
    EXPECT_EQ(st.ok(), count == 2);
    if (st.ok()) {
      EXPECT_EQ(resp.count(), 2);
    }
  }
  // Both requests are recorded, including the failed one: one JSON line each, in the order they
  // came.
  ASSERT_EQ(sink_.Beats().size(), 2u);
  EXPECT_EQ(sink_.failed_calls(), 1);
  EXPECT_EQ(testing::ReadFile(dir_.Join("requests.jsonl")),
            "{\"Method\":\"HeartbeatAlive\",\"Request\":{\"Ip\":\"127.0.0.1\",\"Count\":1}}\n"
            "{\"Method\":\"HeartbeatAlive\",\"Request\":{\"Ip\":\"127.0.0.1\",\"Count\":2}}\n");
}

}  // namespace
}  // namespace agent::tools
