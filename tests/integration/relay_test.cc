// The bare-metal relay on 127.0.0.3, relaying to our transfer and heartbeat servers, driven by a
// real HTTP client as a mini host would.
#include "http/relay.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "fake_sender.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "http/api.h"
#include "httplib.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "temp_dir.h"
#include "transfer_sink.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kJson[] = "application/json";

// Two values, one of them with a metric name in capitals, which "/api/upload" would refuse.
constexpr char kUpload[] =
    R"({"SessionId":"s-1","Ip":"127.0.0.9","Token":"0123456789","MetricValues":[)"
    R"({"Metric":"Sys.CPU.Usage","Endpoint":"mini-1","Value":1.5,"Timestamp":100},)"
    R"({"Metric":"sys.mem.used","Endpoint":"mini-1","Tags":"a:b","Value":2,"Timestamp":100}]})";

class RelayTest : public ::testing::Test {
 protected:
  // HeartbeatSink answers from this file. It is written before the sink starts, and a test may
  // rewrite it to change later answers.
  void SetUp() override {
    dir_.Write("answers.json",
               R"({"KlogConfs":[{"Id":4,"Name":"oom","ShortName":"mem"}],
                   "MonitorProcesses":[{"ProcessName":"sshd","ProcessType":1},{"ProcessName":"x"}],
                   "MonitorPorts":[22,8080]})");
    ASSERT_TRUE(transfer_.Start().ok());
    ASSERT_TRUE(hbs_.Start().ok());
    // Keeps each forwarded request so tests can inspect what transfer_ received.
    transfer_.KeepRequests(true);
    port_ = testing::FreeLoopbackPort();
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.http.enabled = true;
    cfg.http.listen_port = port_;
    // Both caps are 1 MB. BodyCap sends one byte more than 1 << 20 to cross the relay's cap.
    cfg.http.max_body_mb = 1;
    cfg.http.relay_max_body_mb = 1;
    // Any 127.x.x.x address is on the loopback interface on Linux, so the relay can bind here
    // without extra network setup.
    cfg.http.relay_addr = "127.0.0.3";
    // The transfer pool's resolver always fails, and requests still reach transfer_ through this
    // configured address.
    cfg.transfer.addr = transfer_.addr();
    cfg.transfer.timeout = 5;
    cfg.heartbeat.timeout = 5;
    config_.Replace(cfg);
    ASSERT_TRUE(relay_.startHttp4BareMetal().ok());
    EXPECT_EQ(relay_.Address(), "127.0.0.3:" + std::to_string(port_));
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.3", port_);
    // 15 s leaves room for the 5-second transfer and heartbeat timeouts set above.
    c.set_read_timeout(15s);
    return c.Post(path, body, kJson);
  }

  testing::TempDir dir_;
  tools::TransferSink transfer_;
  tools::HeartbeatSink hbs_{dir_.Join("answers.json")};
  int port_ = 0;
  config::ConfigStore config_;
  common::RealClock clock_;
  common::RealRandom random_;
  // Resolves every name to the heartbeat sink's address, whichever service is asked for.
  delivery::ServiceAddrs hbs_addrs_ =
      [this](const std::string&) -> absl::StatusOr<std::set<std::string>> {
    return std::set<std::string>{hbs_.addr()};
  };
  delivery::GrpcCache transfer_pool_{
      clock_, [](const std::string&) {
        return absl::StatusOr<std::set<std::string>>(absl::NotFoundError("fixed address"));
      }};
  delivery::GrpcCache hbs_pool_{clock_, hbs_addrs_};
  delivery::TransferStats transfer_stats_;
  delivery::TransferClient transfer_client_{
      config_, transfer_pool_, [](const std::string&) { return std::optional<std::string>(); },
      random_, transfer_stats_};
  heartbeat::HeartbeatStats hbs_stats_;
  heartbeat::HeartbeatClient hbs_client_{config_, hbs_pool_, clock_, random_, hbs_stats_};
  PushStats push_stats_;
  delivery::TransferSender sender_{config_, transfer_client_, {}};
  // Members are built in declaration order, so each dependency exists before the objects that take
  // it. The relay comes last and is destroyed first.
  Relay relay_{RelayDeps{config_, clock_, sender_, hbs_client_, push_stats_}};
};

TEST_F(RelayTest, HostAndUnservedRoutes) {
  httplib::Client c("127.0.0.3", port_);
  auto r = c.Get("/host");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The body is a JSON string holding the configured host ip, quotes included.
  EXPECT_EQ(r->body, R"("127.0.0.2")");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // No profiling, no main API, and each route only with its own method.
  for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline", "/api/version", "/upload"}) {
    r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
  }
  // /host accepts only GET; a POST to it is a 404, not a 405.
  r = c.Post("/host", "{}", kJson);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(RelayTest, UploadForwardsUnderTheHostsIdentity) {
  auto r = Post("/upload", kUpload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Total counts both values in the request.
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":2})");
  auto got = transfer_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip, "127.0.0.2-minihost");
  ASSERT_EQ(got[0].lines.size(), 2u);
  // The capitalised metric name passes through unchanged.
  EXPECT_THAT(got[0].lines[0], HasSubstr(R"("Metric":"Sys.CPU.Usage")"));
  // Success counts values, so two values in one request give 2.
  EXPECT_EQ(transfer_stats_.ThirdPartSuccessNum, 2);
  EXPECT_EQ(push_stats_.ThirdPartFailedNum, 0);
}

TEST_F(RelayTest, UploadRejections) {
  struct Case {
    std::string body;
    std::string answer;
    int64_t failed_after;  // only timestamp refusals count as failed pushes
  };
  // The first value is always valid and the second is the one under test, so each answer reports
  // Total 2.
  auto one = [](const std::string& value) {
    return R"({"SessionId":"s-2","Token":"0123456789","MetricValues":[)"
           R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":1},)" +
           value + "]}";
  };
  // The first two bodies fail before any value is read, so their answers carry no SessionId or
  // Total.
  const Case cases[] = {
      {"not json", R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {R"({"MetricValues":{}})", R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {one(R"({"Metric":"","Endpoint":"e","Timestamp":1})"),
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s-2","Total":2})",
       0},
      {one(R"({"Metric":"a.b.c","Endpoint":"e|f","Timestamp":1})"),
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,)"
       R"("SessionId":"s-2","Total":2})",
       0},
      {one(R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":0})"),
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,)"
       R"("SessionId":"s-2","Total":2})",
       1},
  };
  for (const Case& c : cases) {
    auto r = Post("/upload", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(r->body, c.answer) << c.body;
    // The failed count is cumulative. It stays 0 until the last case, which raises it to 1.
    EXPECT_EQ(push_stats_.ThirdPartFailedNum, c.failed_after) << c.body;
  }
  // Nothing of a refused request is sent, not even its valid first value.
  EXPECT_TRUE(transfer_.Requests().empty());

  // A delivery failure answers the transfer call's table and counts.
  transfer_.FailAll(true);
  auto r = Post("/upload", kUpload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, HasSubstr(R"("RetCode":110108)"));
  // The delivery failure adds one to the 1 left by the timestamp case, giving 2.
  EXPECT_EQ(push_stats_.ThirdPartFailedNum, 2);
}

TEST_F(RelayTest, HeartbeatAndWatchList) {
  auto r = Post("/heartbeat", R"({"Ip":"127.0.0.9","Count":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0})");
  auto beats = hbs_.Beats();
  ASSERT_EQ(beats.size(), 1u);
  // Relayed heartbeats carry the "-mini" suffix, unlike the "-minihost" suffix on uploads.
  EXPECT_EQ(beats[0].ip(), "127.0.0.2-mini");
  EXPECT_EQ(beats[0].count(), 3);

  r = Post("/process", R"({"Ip":"127.0.0.9","AgentVersion":"1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Keys come out sorted, and Port and Process mirror the answers file.
  EXPECT_EQ(r->body,
            R"({"Message":"ok","Port":[22,8080],"Process":[{"ProcessName":"sshd","ProcessType":1},)"
            R"({"ProcessName":"x"}],"RetCode":0})");
  auto items = hbs_.ItemRequests();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ip(), "127.0.0.2-mini");

  for (const char* path : {"/heartbeat", "/process"}) {
    r = Post(path, "[1,");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})") << path;
  }
  // Neither malformed request reached the heartbeat sink; only the first beat was recorded.
  EXPECT_EQ(hbs_.Beats().size(), 1u);

  // Empty lists answer null.
  dir_.Write("answers.json", "{}");
  r = Post("/process", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");
}

TEST_F(RelayTest, KlogWithAnyBody) {
  // An empty body is accepted; klog does not need the request's content.
  auto r = Post("/klog", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body,
              ::testing::MatchesRegex(
                  R"(\{"DataSet":\{"KlogConfs":\[\{"Id":4,"Name":"oom","ShortName":"mem"\}\],)"
                  R"("SessionId":"[-0-9a-f]{36}"\},"Message":"ok","RetCode":0\})"));
  auto asked = hbs_.KlogRequests();
  ASSERT_EQ(asked.size(), 1u);
  // The klog request goes to the heartbeat server with the ip "minihost", not the host's own ip.
  EXPECT_EQ(asked[0].ip(), "minihost");
}

TEST_F(RelayTest, HeartbeatServerDown) {
  hbs_.Stop();
  struct Case {
    const char* path;
    const char* body;
    const char* answer;
  };
  // With the heartbeat server down, heartbeat and process answer 110114, while klog answers 110101
  // "Error data".
  for (Case c : {Case{"/heartbeat", R"({"Count":1})",
                      R"({"Message":"Invalid data Format","RetCode":110114})"},
                 Case{"/process", "{}", R"({"Message":"Invalid data Format","RetCode":110114})"},
                 Case{"/klog", "x", R"({"Message":"Error data","RetCode":110101})"}}) {
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 400) << c.path;
    EXPECT_EQ(r->body, c.answer) << c.path;
  }
}

// The guests' network gets the main API's protections, with a body cap of its own.
TEST_F(RelayTest, BodyCap) {
  // (1 << 20) + 1 is 1,048,577 bytes, one byte over the 1 MB relay cap. The request is refused
  // with 413, and nothing is forwarded.
  auto r = Post("/upload", std::string((1 << 20) + 1, ' '));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(transfer_.Requests().empty());
}

// Compares IPv4 addresses in network byte order. If getifaddrs fails this returns false, so the
// test runs rather than skips.
bool HostHasAddress(const char* text) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  in_addr want{};
  ::inet_pton(AF_INET, text, &want);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want.s_addr) {
      found = true;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The default relay address on a host that lacks it: the relay's listener fails, the failure
// is logged, and the main API serves on.
TEST(RelayStartTest, MissingAddressLeavesTheMainApiRunning) {
  // If the host has the address, the listener would succeed and this test could not show the
  // failure.
  if (HostHasAddress("192.168.101.1")) GTEST_SKIP() << "this host has the relay's address";
  testing::LogCapture logs;
  const int port = testing::FreeLoopbackPort();
  config::ConfigStore config;
  config::GlobalConfig cfg;
  cfg.ip = "127.0.0.2";
  cfg.http.enabled = true;
  cfg.http.listen_port = port;
  config.Replace(cfg);
  // Left unset in cfg, so the test relies on this default address.
  ASSERT_EQ(config.Get()->http.relay_addr, "192.168.101.1");  // the default
  metrics::Registry registry;
  PushStats stats;
  heartbeat::HeartbeatStats hbs_stats;
  common::RealClock clock;
  common::RealRandom random;
  delivery::GrpcCache pool{
      clock, [](const std::string&) {
        return absl::StatusOr<std::set<std::string>>(absl::NotFoundError("none"));
      }};
  heartbeat::HeartbeatClient hbs{config, pool, clock, random, hbs_stats};
  testing::FakeSender sender;
  Relay relay{RelayDeps{config, clock, sender, hbs, stats}};
  const common::HostPaths own("/");
  // The relay is handed to the API. The log lines checked below show that StartHttp also tries to
  // start the relay's listener.
  HttpApi api{ApiDeps{config, clock, own, registry, nullptr, nullptr, nullptr, sender, stats,
                      [] { return std::string("{}"); }, &relay}};
  api.StartHttp(nullptr);
  httplib::Client c("127.0.0.1", port);
  // The main API still answers on its own port even though the relay's listen failed. The body
  // comes from the stats callback above.
  auto r = c.Get("/api/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  const std::string relay_addr = "192.168.101.1:" + std::to_string(port);
  EXPECT_TRUE(logs.Contains("[http][startHttp4BareMetal] http server listen " + relay_addr +
                            " failed, err: listen tcp " + relay_addr))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("[http][StartHttp] listen address: 127.0.0.2:" + std::to_string(port) +
                            " for BareMetal failed, err: "))
      << logs.Text();
  api.Stop();
}

}  // namespace
}  // namespace agent::http
