/*
 * Tests HeartbeatClient's four calls against a local HeartbeatSink whose answers come from
 * answers.json in a temporary directory. Connections come from a GrpcCache that resolves addresses
 * from servers_, so clearing that set makes address lookup fail. The tests check what each request
 * carries and how it is logged, how each call fails on server errors, bad deadlines and a missing
 * address, that a stall is cut off by the deadline, that only newly dialled connections are
 * counted, and that oversized answers are refused whole.
 */
#include "heartbeat/calls.h"

#include <future>
#include <mutex>
#include <regex>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace agent::heartbeat {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The four calls, each as a function of the client that reports only its outcome, with the
// texts that tell its log lines apart.
struct CallCase {
  std::string name;
  // Returns only the status, so all four calls can run in one loop whatever their answer type.
  std::function<absl::Status(HeartbeatClient&)> call;
  std::string failed_line;  // up to the server's address
};

// The log texts are matched verbatim, spacing after the bracketed tag included.
std::vector<CallCase> AllCalls() {
  return {
      {"MineHeartbeatAlive",
       [](HeartbeatClient& c) { return c.MineHeartbeatAlive(7, "127.0.0.1", {}).status(); },
       "[grpc][MineHeartbeatAlive]get response from hbs "},
      {"MineKernelLogKeywords",
       [](HeartbeatClient& c) { return c.MineKernelLogKeywords("minihost", {}).status(); },
       "[grpc][MineKernelLogKeywords] get response from hbs "},
      {"MinePlugins",
       [](HeartbeatClient& c) { return c.MinePlugins("127.0.0.1-mini", {}).status(); },
       "[grpc][MinePlugins] sync my plugins from hbs "},
      {"ReportVersion",
       [](HeartbeatClient& c) { return c.ReportVersion("127.0.0.1", "2.4.5", {}); },
       "[grpc][ReportVersion] report to hbs "},
  };
}

class CallsTest : public ::testing::Test {
 protected:
  // The sink must be running before its address goes into servers_; the namespace set here
  // reappears in the not-found failure line.
  void SetUp() override {
    ASSERT_TRUE(sink_.Start().ok());
    servers_ = {sink_.addr()};
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.1";
    cfg.heartbeat.ns = "/hb/servers";
    cfg.heartbeat.timeout = 5;
    config_.Replace(cfg);
    // Called with the pool's connection count for an address when a connection is dialled; the
    // mutex is needed because some tests call from two threads.
    client_.on_connection_created = [this](int64_t n) {
      std::lock_guard lock(gauge_mu_);
      gauge_.push_back(n);
    };
  }
  void SetTimeout(int64_t s) {
    config_.Update([s](config::GlobalConfig& c) { c.heartbeat.timeout = s; });
  }
  // The sink reads this file when it answers, so rewriting it between calls changes the next
  // answer.
  void Answer(const std::string& json) { dir_.Write("answers.json", json); }

  testing::TempDir dir_;
  tools::HeartbeatSink sink_{dir_.Join("answers.json")};
  testing::FakeClock clock_;
  common::RealRandom random_;
  config::ConfigStore config_;
  std::set<std::string> servers_;
  delivery::GrpcCache pool_{clock_,
                            [this](const std::string&) -> absl::StatusOr<std::set<std::string>> {
                              // An empty set is turned into NotFound, which the client reports as
                              // a connect failure.
                              if (servers_.empty()) return absl::NotFoundError("no hbs known");
                              return servers_;
                            }};
  HeartbeatStats stats_;
  std::mutex gauge_mu_;
  std::vector<int64_t> gauge_;  // every value the gauge was set to
  // Declared last, so every member it refers to is built first.
  HeartbeatClient client_{config_, pool_, clock_, random_, stats_};
};

TEST_F(CallsTest, EachCallFillsItsRequestAndReturnsTheAnswer) {
  Answer(R"({"KlogConfs": [{"Id": 3, "Name": "Out of memory", "Content": "oom killer",
                            "ModifyTime": 9, "ShortName": "oom"}],
             "MonitorItems": [{"Id": 1, "ScriptName": "a.sh", "ScriptMD5": "abc"}],
             "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}],
             "MonitorPorts": [22, 8080]})");
  testing::LogCapture logs;
  // Every request's timestamp is this second, since the client takes its time from the fake clock.
  const int64_t now = 1700000000;  // the fake clock's time

  auto alive = client_.MineHeartbeatAlive(7, "127.0.0.1", {});
  ASSERT_TRUE(alive.ok()) << alive.status();
  EXPECT_EQ(alive->count(), 7);
  EXPECT_EQ(alive->ip(), "127.0.0.1");
  auto klog = client_.MineKernelLogKeywords("minihost", {});
  ASSERT_TRUE(klog.ok()) << klog.status();
  ASSERT_EQ(klog->klogconfs_size(), 1);
  EXPECT_EQ(klog->klogconfs(0).shortname(), "oom");
  auto items = client_.MinePlugins("127.0.0.1-mini", {});
  ASSERT_TRUE(items.ok()) << items.status();
  EXPECT_EQ(items->monitoritems(0).scriptname(), "a.sh");
  EXPECT_EQ(items->monitorprocesses(0).processname(), "sshd");
  EXPECT_THAT(items->monitorports(), ::testing::ElementsAre(22, 8080));
  ASSERT_TRUE(client_.ReportVersion("127.0.0.1", "2.4.5", {}).ok());

  // What the server received: the arguments, the clock's second, fresh version-4 identifiers.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto beat = sink_.Beats().at(0);
  EXPECT_EQ(beat.ip(), "127.0.0.1");
  EXPECT_EQ(beat.count(), 7);
  EXPECT_EQ(beat.timestamp(), now);
  auto rules = sink_.KlogRequests().at(0);
  EXPECT_EQ(rules.ip(), "minihost");
  EXPECT_EQ(rules.timestamp(), now);
  auto item_req = sink_.ItemRequests().at(0);
  EXPECT_EQ(item_req.ip(), "127.0.0.1-mini");
  auto version = sink_.Versions().at(0);
  EXPECT_EQ(version.ip(), "127.0.0.1");
  EXPECT_EQ(version.version(), "2.4.5");
  std::set<std::string> ids;
  for (const std::string& id :
       {beat.sessionid(), rules.sessionid(), item_req.sessionid(), version.sessionid()}) {
    EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
    ids.insert(id);
  }
  // Four distinct identifiers: each call makes its own.
  EXPECT_EQ(ids.size(), 4u);
  // The answer echoes the request's identifier.
  EXPECT_EQ(klog->sessionid(), rules.sessionid());

  const std::string a = sink_.addr();
  std::string text = logs.Text();
  // Requests are logged as compact JSON in the order Ip, SessionId, TimeStamp, Count.
  EXPECT_THAT(text, HasSubstr("[grpc][MineHeartbeatAlive] request to hbs " + a +
                              R"(,body: {"Ip":"127.0.0.1","SessionId":")" + beat.sessionid() +
                              R"(","TimeStamp":1700000000,"Count":7})"));
  EXPECT_THAT(text, HasSubstr("[grpc][MineKernelLogKeywords] request to hbs " + a +
                              R"(,body: {"Ip":"minihost","SessionId":")"));
  EXPECT_THAT(text, HasSubstr("[grpc][MinePlugins] request to hbs " + a + ",body: "));
  EXPECT_THAT(text, HasSubstr("[grpc][ReportVersion] request to hbs " + a + ",body: "));
  // Answers are outside text: logged as escaped excerpts.
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from hbs " + a +
                              R"(,body: "{\"Ip\":\"127.0.0.1\",\"Count\":7,\"TimeStamp\":)"));
  // The expected excerpt runs from Content straight to ShortName, without the ModifyTime the
  // answer carried.
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineKernelLogKeywords] response from hbs " + a +
                              R"(,body: "{\"Items\":[{\"Id\":3,\"Name\":\"Out of memory\",)"
                              R"(\"Content\":\"oom killer\",\"ShortName\":\"oom\"}],)"
                              R"(\"SessionId\":\")" +
                              rules.sessionid() + R"(\"}")"));
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MinePlugins] response from hbs " + a));
  // ReportVersion's answer is logged at DEBUG, the other three at INFO.
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][ReportVersion] response from hbs " + a));
}

TEST_F(CallsTest, FailuresOfEveryCall) {
  struct Condition {
    std::string name;
    std::function<void()> arrange;
    absl::StatusCode code;
    bool reaches_server;
    std::string line;  // the failure line's text after the call's own start ("" : its own)
  } conditions[] = {
      {"server error", [&] { sink_.FailNext(1); }, absl::StatusCode::kUnavailable, true, ""},
      {"deadline of 0", [&] { SetTimeout(0); }, absl::StatusCode::kDeadlineExceeded, false, ""},
      {"negative deadline", [&] { SetTimeout(-3); }, absl::StatusCode::kDeadlineExceeded, false,
       ""},
      {"no heartbeat address", [&] { servers_.clear(); }, absl::StatusCode::kNotFound, false,
       " connect to hbs failed, add:/hb/servers, error:no hbs known"},
  };
  for (const Condition& cond : conditions) {
    for (const CallCase& call : AllCalls()) {
      SCOPED_TRACE(cond.name + " / " + call.name);
      // Each arrange changes shared fixture state, so the timeout and address are restored before
      // every pair.
      SetTimeout(5);
      servers_ = {sink_.addr()};
      cond.arrange();
      testing::LogCapture logs;
      const int64_t before = sink_.calls();
      absl::Status st = call.call(client_);
      EXPECT_EQ(st.code(), cond.code) << st;
      // A deadline of 0 or below and a failed lookup fail before anything is sent; only the server
      // error reaches the sink, once.
      EXPECT_EQ(sink_.calls() - before, cond.reaches_server ? 1 : 0);
      // An empty line means the call's own failed_line, then the address, then " failed: ".
      const std::string want = cond.line.empty() ? call.failed_line + sink_.addr() + " failed: "
                                                 : "[grpc][" + call.name + "]" + cond.line;
      EXPECT_THAT(logs.Text(), HasSubstr("[ERROR]" + want));
    }
  }
  // The server's words reach the log as an escaped excerpt.
  servers_ = {sink_.addr()};
  sink_.FailNext(1);
  testing::LogCapture logs;
  EXPECT_FALSE(client_.MineHeartbeatAlive(1, "127.0.0.1", {}).ok());
  // The message is quoted, followed by its length: "heartbeat sink told to fail" is 27 bytes.
  EXPECT_THAT(logs.Text(), HasSubstr(R"(failed: "heartbeat sink told to fail" (27 bytes))"));
}

TEST_F(CallsTest, AStallPastTheDeadlineFailsEveryCallInTime) {
  SetTimeout(1);
  sink_.Stall(30s);
  std::vector<std::future<absl::Status>> running;
  auto start = std::chrono::steady_clock::now();
  for (const CallCase& call : AllCalls()) {
    // The call is copied because the range's vector is gone before the futures finish.
    running.push_back(std::async(std::launch::async, [&, call] { return call.call(client_); }));
  }
  for (auto& f : running) EXPECT_EQ(f.get().code(), absl::StatusCode::kDeadlineExceeded);
  // With a one-second deadline, four parallel calls finishing under 20s shows the deadline, not
  // the 30s stall, ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the calls waited out the stall";
  sink_.Stall(0ms);
}

TEST_F(CallsTest, OnlyANewlyDialledConnectionIsCounted) {
  ASSERT_TRUE(client_.MineHeartbeatAlive(1, "127.0.0.1", {}).ok());
  EXPECT_EQ(stats_.HbsCreateGrpcConnections, 1);
  EXPECT_EQ(gauge_, std::vector<int64_t>{1});
  // The connection went back to the pool and is used again: nothing changes.
  ASSERT_TRUE(client_.ReportVersion("127.0.0.1", "2.4.5", {}).ok());
  ASSERT_TRUE(client_.MineHeartbeatAlive(2, "127.0.0.1", {}).ok());
  EXPECT_EQ(stats_.HbsCreateGrpcConnections, 1);
  EXPECT_EQ(gauge_, std::vector<int64_t>{1});
  // A failed call hands its connection back too.
  sink_.FailNext(1);
  EXPECT_FALSE(client_.MineHeartbeatAlive(3, "127.0.0.1", {}).ok());
  // The failed call's connection is back in the pool: one connection for the address.
  EXPECT_EQ(pool_.GetConnNums()[sink_.addr()], 1);
  // Two calls at once need two connections: exactly one more is dialled.
  sink_.Stall(300ms);
  auto other = std::async(std::launch::async,
                          [&] { return client_.MineHeartbeatAlive(4, "127.0.0.1", {}).status(); });
  EXPECT_TRUE(client_.MineHeartbeatAlive(5, "127.0.0.1", {}).ok());
  EXPECT_TRUE(other.get().ok());
  sink_.Stall(0ms);
  EXPECT_EQ(stats_.HbsCreateGrpcConnections, 2);
  EXPECT_EQ(gauge_, (std::vector<int64_t>{1, 2}));
}

TEST_F(CallsTest, AbsurdAnswersAreRefusedWhole) {
  // Builds a JSON array of n copies of item.
  auto list = [](int n, const std::string& item) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
    return out + "]";
  };
  const std::string rule = R"({"Name": "x", "ShortName": "x"})";
  const std::string item = R"({"ScriptName": "a.sh", "ScriptMD5": "abc"})";
  const std::string process = R"({"ProcessName": "sshd", "ProcessType": 1})";
  struct Case {
    std::string answers;
    bool rules_call;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {R"({"KlogConfs": )" + list(kMaxKlogRules, rule) + "}", true, ""},
      {R"({"KlogConfs": )" + list(kMaxKlogRules + 1, rule) + "}", true,
       "answer refused: 10001 rules, more than 10000"},
      {R"({"MonitorItems": )" + list(kMaxMonitorItems + 1, item) + "}", false,
       "answer refused: 10001 items, more than 10000"},
      {R"({"MonitorProcesses": )" + list(kMaxMonitorProcesses + 1, process) + "}", false,
       "answer refused: 10001 processes, more than 10000"},
      {R"({"MonitorPorts": )" + list(kMaxMonitorPorts, "80") + "}", false, ""},
      {R"({"MonitorPorts": )" + list(kMaxMonitorPorts + 1, "80") + "}", false,
       "answer refused: 65537 ports, more than 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.empty() ? "accepted" : c.refusal);
    Answer(c.answers);
    testing::LogCapture logs;
    absl::Status st = c.rules_call ? client_.MineKernelLogKeywords("127.0.0.1", {}).status()
                                   : client_.MinePlugins("127.0.0.1", {}).status();
    // An error here would mean the sink could not read the answers, so a refusal below cannot come
    // from a broken fixture.
    ASSERT_TRUE(sink_.answers_error().empty()) << sink_.answers_error();
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st;
      continue;
    }
    EXPECT_EQ(st.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(st.message(), c.refusal);
    const std::string call = c.rules_call ? "MineKernelLogKeywords" : "MinePlugins";
    EXPECT_THAT(logs.Text(), HasSubstr("[ERROR][grpc][" + call + "] from hbs " + sink_.addr() +
                                       ": " + c.refusal));
    // A refused answer is never logged as a response.
    EXPECT_THAT(logs.Text(), Not(HasSubstr("response from hbs")));
  }
}

}  // namespace
}  // namespace agent::heartbeat
