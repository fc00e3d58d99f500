// The local API on real 127.0.0.x listeners, driven by a real HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fake_sender.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/api.h"
#include "httplib.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(LoopbackPeerTest, Table) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  for (Case c :
       {Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"::1", true}, Case{"[::1]", true},
        Case{"::ffff:127.0.0.1", true}, Case{"10.0.0.1", false}, Case{"192.168.1.20", false},
        Case{"128.0.0.1", false}, Case{"::ffff:10.0.0.1", false}, Case{"fe80::1", false},
        Case{"", false}, Case{"localhost", false}, Case{"127.0.0.1.evil", false}}) {
    // The address is streamed into the failure message so that a failing row names itself.
    EXPECT_EQ(IsLoopbackPeer(c.addr), c.loopback) << c.addr;
  }
}

// A recording stand-in for the transfer calls.
struct Recorder {
  // Guards calls, because the sender hooks run on the API's request threads while the test body
  // reads the list from its own thread.
  std::mutex mu;
  std::vector<std::string> calls;  // "update:<n>", "gray:<n>", "string:<n>", "third:<n>", ...
  absl::Status fail;               // what the main call answers
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // std::exchange swaps in an empty vector under the same lock. Each check therefore sees only the
  // calls made since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// Runs a full HttpApi on a free loopback port with a FakeSender whose hooks record each transfer
// call in rec_. Tests can then assert both the HTTP answer and which transfer calls a request
// caused.
class HttpApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreeLoopbackPort();
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.http.enabled = true;
    cfg.http.listen_port = port_;
    cfg.http.max_body_mb = 1;
    cfg.http.read_timeout = 1;
    cfg.transfer.token = "0123456789";
    config_.Replace(cfg);
    ASSERT_TRUE(gauges_.RegisterAtStart(registry_).ok());
    // The main update hook answers whatever rec_.fail holds, so a test makes the main send fail by
    // assigning it. The gray hook always succeeds.
    sender_.on_send = [this](delivery::MetricValues* v) {
      rec_.Add("update:" + std::to_string(v->size()));
      return rec_.fail;
    };
    sender_.on_send_gray = [this](delivery::MetricValues* v) {
      rec_.Add("gray:" + std::to_string(v->size()));
      return absl::OkStatus();
    };
    sender_.on_send_text = [this](delivery::StringMetricValues* v) {
      // Records the count and the first value's text, for example "string:1:12.5" for the single
      // string sample in UpdateCases.
      rec_.Add("string:" + std::to_string(v->size()) + ":" + (*v)[0].value());
      return absl::OkStatus();
    };
    // The upload hook answers rec_.fail together with a result table. On a failed send,
    // UploadCases expects that table, Message "transfer failed" and RetCode 110200, as the literal
    // response body.
    sender_.on_request = [this](kestrel3::TransferRequest* r) {
      rec_.Add("third:" + std::to_string(r->metricvalues_size()));
      delivery::ResultTable t{{"Message", std::string("transfer failed")},
                              {"RetCode", int64_t{110200}}};
      return std::make_pair(rec_.fail, t);
    };
    sender_.on_request_gray = [this](kestrel3::TransferRequest* r) {
      rec_.Add("thirdgray:" + std::to_string(r->metricvalues_size()));
      return std::make_pair(absl::OkStatus(), delivery::ResultTable{});
    };
    // The cache-view callback returns "[1]", which is what /api/cache?type=proc answers. The next
    // dependency is null, so there is no disk view. The reload callback returns reload_, so a test
    // changes the reload outcome by assigning that field.
    api_ = std::make_unique<HttpApi>(ApiDeps{config_, clock_, own_, registry_,
                                             [] { return std::string("[1]"); }, nullptr,
                                             [this] { return reload_; }, sender_, stats_});
    // Each background task handed to the launcher runs on a jthread in tasks_. It watches stop_'s
    // token rather than the jthread's own, so TearDown can stop every task with one request_stop
    // before the API stops.
    api_->StartHttp([this](std::function<void(std::stop_token)> fn) {
      tasks_.emplace_back([fn, this](std::stop_token) { fn(stop_.get_token()); });
    });
  }
  // The order is: stop the tasks, stop the API, then clear tasks_. Destroying each jthread joins
  // it, so no task outlives the fixture members it captured.
  void TearDown() override {
    stop_.request_stop();
    api_->Stop();
    tasks_.clear();
  }
  // The 10 s read time-out makes a hung answer fail the call instead of blocking the test forever.
  httplib::Client Client(const std::string& host = "127.0.0.1") {
    httplib::Client c(host, port_);
    c.set_read_timeout(10s);
    return c;
  }

  int port_ = 0;
  common::RealClock clock_;
  const common::HostPaths own_{"/"};
  config::ConfigStore config_;
  metrics::Gauges gauges_;
  metrics::Registry registry_;
  PushStats stats_;
  Recorder rec_;
  // config_ is declared above sender_, so it is already constructed when sender_ receives its
  // address.
  testing::FakeSender sender_{&config_};
  absl::Status reload_;
  std::stop_source stop_;
  std::unique_ptr<HttpApi> api_;
  std::vector<std::jthread> tasks_;
};

TEST_F(HttpApiTest, RouteTable) {
  auto c = Client();
  auto r = c.Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // rfind with start position 0 can only match at index 0, so this is a starts-with check on the
  // route list.
  EXPECT_EQ(r->body.rfind(R"({"/api/cache":"缓存查询","/api/collect":"查看所有的监控项",)", 0), 0u);
  EXPECT_THAT(r->body, HasSubstr(R"("/debug/zk":"用于配置动态修改zk地址"})"));

  r = c.Get("/api/version");
  // The commit must be exactly 40 lowercase hex digits, and the whole body must be this one object
  // with no extra fields.
  EXPECT_THAT(r->body,
              ::testing::MatchesRegex(
                  R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.4\.5"\})"));
  r = c.Get("/api/config");
  EXPECT_EQ(r->body.rfind(R"({"Plugin":)", 0), 0u);
  EXPECT_THAT(r->body, HasSubstr(R"("token":"******")"));
  // The configured token may appear only in masked form.
  EXPECT_THAT(r->body, Not(HasSubstr("0123456789")));
  r = c.Get("/api/collect");
  EXPECT_THAT(r->body, HasSubstr(R"("self_monitor":null)"));
  r = c.Get("/api/metrics");
  // This is the content type of the Prometheus text exposition format, version 0.0.4.
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r->body, HasSubstr("# TYPE sys_host_loadavg1min gauge\n"));

  struct Cache {
    const char* query;
    const char* body;
  };
  // Every lookup answers 200, including an unknown or missing type, which yields the JSON string
  // "No this Map". Only proc has a view in this fixture.
  for (Cache q :
       {Cache{"/api/cache?type=proc", "[1]"}, Cache{"/api/cache?type=Disk", R"("No this Map")"},
        Cache{"/api/cache?type=disk", R"("No this Map")"},  // no disk view given
        Cache{"/api/cache", R"("No this Map")"}}) {
    r = c.Get(q.query);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, q.body) << q.query;
  }

  // Without addr, /debug/zk answers an empty JSON string and leaves zk empty. With addr,
  // /debug/transfer stores the value in transfer.ns and echoes it back. Both pass the loopback
  // check because the client connects from 127.0.0.1.
  r = c.Get("/debug/zk");
  EXPECT_EQ(r->body, R"("")");
  EXPECT_EQ(config_.Get()->zk, "");
  r = c.Get("/debug/transfer?addr=/kestrel/transfer");
  EXPECT_EQ(r->body, R"("/kestrel/transfer")");
  EXPECT_EQ(config_.Get()->transfer.ns, "/kestrel/transfer");

  // A wrong method on a known path answers the same 404 body as an unknown path, so the two cases
  // are indistinguishable to a client.
  std::vector<std::function<httplib::Result()>> wrong = {
      [&] { return c.Post("/api", "x", "text/plain"); }, [&] { return c.Post("/api"); },
      [&] { return c.Get("/nothing"); }, [&] { return c.Get("/api/stats"); },
      [&] { return c.Put("/api/version", "x", "text/plain"); }};
  for (auto& call : wrong) {
    auto res = call();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found");
  }
  // Both listeners answer.
  EXPECT_EQ(Client("127.0.0.2").Get("/api/version")->status, 200);
}

// While reload_ is OK the body is "ok". Once it holds an error, the answer is 500 with the error
// message as the whole body, and later requests are still served.
TEST_F(HttpApiTest, ReloadAnswersOkOrTheLoaderMessage) {
  auto c = Client();
  EXPECT_EQ(c.Get("/api/reload")->body, "ok");
  reload_ = absl::InvalidArgumentError("[ERROR][config][LoadConfig] parse config file: x fail: y");
  auto r = c.Get("/api/reload");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "[ERROR][config][LoadConfig] parse config file: x fail: y");
  EXPECT_EQ(c.Get("/api/version")->status, 200);  // still serving
}

// A gray path is set so that every successful float push is also copied to the gray sender.
TEST_F(HttpApiTest, UpdateCases) {
  auto c = Client();
  config_.Update([](config::GlobalConfig& cfg) { cfg.transfer.gray = "graypath"; });
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  };
  // Float batches go to update and then gray, each with the full count. An element without Value
  // counts as a float, and lowercase keys are read too. A string value goes only to the text
  // sender. Mixed types, a top-level object, non-JSON text or a non-numeric Timestamp are refused
  // with no call. One empty metric or endpoint refuses the whole batch. An empty array still calls
  // update and gray with 0.
  const Case cases[] = {
      {R"([{"Metric":"a.b.c","Endpoint":"h","Value":1.5},{"metric":"a.b.d","endpoint":"h"}])",
       200,
       "success",
       {"update:2", "gray:2"}},
      {R"([{"Metric":"a.b.c","Endpoint":"h","Value":"12.5"}])", 200, "success", {"string:1:12.5"}},
      {R"([{"Metric":"a.b.c","Endpoint":"h","Value":1},{"Metric":"a","Endpoint":"h","Value":"2"}])",
       400,
       "value type is not unique,valid is float64 or string",
       {}},
      {R"({"Metric":"a.b.c","Endpoint":"h","Value":1})",
       400,
       "value type is not float64 or string",
       {}},
      {"not json", 400, "value type is not float64 or string", {}},
      {R"([{"Metric":"a.b.c","Endpoint":"h","Timestamp":"x"}])",
       400,
       "value type is not float64 or string",
       {}},
      {R"([{"Metric":"a.b.c","Endpoint":"h"},{"Metric":"a.b.c","Endpoint":""}])",
       400,
       "metric and endpoint is null",
       {}},
      {R"([{"Metric":"a.b.c","Endpoint":"h","Value":"1"},{"Metric":"","Endpoint":"h","Value":"2"}])",
       400,
       "metric and endpoint is null",
       {}},
      {"[]", 200, "success", {"update:0", "gray:0"}},
  };
  // Calling Take after each case keeps calls from one case out of the next case's expectation.
  for (const Case& k : cases) {
    auto r = c.Post("/api/update", k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.body;
    EXPECT_EQ(r->body, k.answer) << k.body;
    EXPECT_EQ(rec_.Take(), k.calls) << k.body;
  }
  // Once the main send fails, the answer is 400 with the sender's message, and the gray copy is
  // skipped.
  rec_.fail = absl::UnavailableError("get transfer addr from zk failed");
  auto r = c.Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"h"}])", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "get transfer addr from zk failed");
  EXPECT_EQ(rec_.Take(), std::vector<std::string>{"update:1"});  // no gray copy after a failure
}

TEST_F(HttpApiTest, UploadCases) {
  auto c = Client();
  // Builds one value's JSON object with tags inserted verbatim; request wraps values under
  // SessionId s1.
  auto value = [](std::string metric, std::string endpoint, std::string tags, int64_t ts) {
    return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
           R"(","Timestamp":)" + std::to_string(ts) + "}";
  };
  auto request = [](std::vector<std::string> values) {
    std::string out = R"({"SessionId":"s1","MetricValues":[)";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    return out + "]}";
  };
  const std::string good = value("sys.cpu.usage", "h", "a=b,c", 5);
  struct Case {
    std::string body;
    std::string answer;
  };
  // An array body gets only Message and RetCode 110102. An object body also echoes SessionId and
  // Total, the element count. Here "h\\nx" reaches the server as the JSON escape \n, so the
  // decoded endpoint holds a real line break.
  const Case cases[] = {
      {"[1,2]", R"({"Message":"Invalid data Format","RetCode":110102})"},
      {request({good, value("", "h", "", 5)}),
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s1","Total":2})"},
      {request({value("sys.cpu.usage", "h|x", "", 5)}),
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s1","Total":1})"},
      {request({value("sys.cpu.usage", "h\\nx", "", 5)}),
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s1","Total":1})"},
      {request({value("cpu.usage", "h", "", 5)}),
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s1","Total":1})"},
      {request({value("Sys.cpu.usage", "h", "", 5)}),
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s1","Total":1})"},
      {request({good, value("sys.cpu.usage", "h", "", 0)}),
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s1","Total":2})"},
  };
  for (const Case& k : cases) {
    auto r = c.Post("/api/upload", k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << k.body;
    EXPECT_EQ(r->body, k.answer) << k.body;
  }
  // These four tag strings are each answered with 110113, while good's "a=b,c" passes later.
  for (const char* tags : {"a:b=c", "=b", "a=", "ab"}) {
    auto r =
        c.Post("/api/upload", request({value("sys.cpu.usage", "h", tags, 5)}), "application/json");
    EXPECT_THAT(r->body, HasSubstr(R"("RetCode":110113)")) << tags;
  }
  EXPECT_EQ(rec_.Take().size(), 0u);  // nothing was sent for a rejected request
  // There are seven table cases plus four tag cases, so 11 rejected requests, each counted once.
  EXPECT_EQ(stats_.ThirdPartFailedNum.load(), 11);

  // sys_cpu.usage is accepted, and both values go out in one upload call. No gray call is recorded
  // because no gray path is set yet.
  auto r = c.Post("/api/upload", request({good, value("sys_cpu.usage", "h", "", 5)}),
                  "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":2})");
  EXPECT_EQ(rec_.Take(), std::vector<std::string>{"third:2"});
  // With a gray path set and the send failing, the body is the sender's result table verbatim.
  // Only third:1 is recorded, so no gray copy follows a failure. The failed send raises the
  // counter to 12.
  config_.Update([](config::GlobalConfig& cfg) { cfg.transfer.gray = "graypath"; });
  rec_.fail = absl::UnavailableError("down");
  r = c.Post("/api/upload", request({good}), "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"Message":"transfer failed","RetCode":110200})");
  EXPECT_EQ(rec_.Take(), std::vector<std::string>{"third:1"});
  EXPECT_EQ(stats_.ThirdPartFailedNum.load(), 12);
}

TEST_F(HttpApiTest, OversizedBodiesAndTricklingClients) {
  auto c = Client();
  // 2 << 20 is 2 MiB, twice the 1 MB cap, so the request is answered 413 before any transfer call.
  auto r = c.Post("/api/update", std::string(2 << 20, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(rec_.Take().empty());

  // A client that trickles its request a byte at a time is cut off after the read time-out
  // (1 s here); the API keeps answering everyone else meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A raw socket is needed because an ordinary HTTP client sends whole requests. Here the header
  // line is never finished.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head = "GET /api/version HTTP/1.1\r\nX-Slow: ";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  while (std::chrono::steady_clock::now() - start < 10s) {
    // MSG_NOSIGNAL keeps a write to a closed socket from raising SIGPIPE in the test process. A
    // failed send or a recv of 0 (EOF) means the server closed the connection.
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    char buf[16];
    // MSG_DONTWAIT returns at once (-1) when nothing has arrived, so the loop keeps trickling
    // bytes.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
      cut = true;
      break;
    }
    // Between trickled bytes, an ordinary request must still be answered.
    EXPECT_EQ(c.Get("/api/version")->status, 200);
    std::this_thread::sleep_for(300ms);
  }
  ::close(fd);
  EXPECT_TRUE(cut) << "the trickling connection was still open after 10 s";
}

// Each kept-alive connection holds a request thread: forty idle ones (scrapers, pushers between
// batches) must not lock out the next client.
TEST_F(HttpApiTest, IdleKeptAliveConnectionsDoNotLockOthersOut) {
  // Each of the 40 clients keeps its connection open after its answer. A 2 s read time-out makes a
  // starved request fail fast instead of hanging.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", port_));
    idle.back()->set_keep_alive(true);
    idle.back()->set_read_timeout(2, 0);
    auto r = idle.back()->Get("/api/version");
    ASSERT_TRUE(r) << "client " << i << " was not answered";
    EXPECT_EQ(r->status, 200);
  }
  // The 41st client must still be answered within its 2 s time-out.
  auto c = Client();
  c.set_read_timeout(2, 0);
  auto r = c.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// This test expects promtool on PATH via /bin/sh and Prometheus at /usr/bin/prometheus. Here
// promtool must exit 0, with no parse errors and no lint findings.
TEST_F(HttpApiTest, ExpositionPassesPromtoolAndPrometheusScrapesIt) {
  gauges_.ProCpuUsage.WithLabelValues({"cpu"}).Set(12.5);
  testing::TempDir dir;
  auto body = Client().Get("/api/metrics")->body;
  std::string file = dir.Write("metrics.txt", body);
  auto check = testing::RunToEnd({"/bin/sh", "-c", "promtool check metrics < " + file}, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // A real Prometheus scraping the agent's route reports the target up.
  int prom_port = testing::FreeLoopbackPort();
  // Prometheus scrapes the agent's /api/metrics on the fixture port every second.
  dir.Write("prometheus.yml",
            "global:\n  scrape_interval: 1s\nscrape_configs:\n"
            "  - job_name: agent\n    metrics_path: /api/metrics\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(port_) + "']\n");
  testing::Subprocess prom({"/usr/bin/prometheus", "--config.file=" + dir.Join("prometheus.yml"),
                            "--storage.tsdb.path=" + dir.Join("data"),
                            "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                           dir.path(), dir.path());
  httplib::Client pc("127.0.0.1", prom_port);
  bool up = testing::PollUntil(
      [&] {
        // The query is up for job agent, URL-encoded. The target counts as up once the result
        // holds a sample whose value is "1".
        auto r = pc.Get("/api/v1/query?query=up%7Bjob%3D%22agent%22%7D");
        return r && r->status == 200 && r->body.find(R"("value":[)") != std::string::npos &&
               r->body.find(R"(,"1"])") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(up) << prom.Stderr().substr(0, 3000);
  auto r = pc.Get("/api/v1/query?query=sys_host_cpu_usage");
  // The series query is checked only once the scrape is known to work, so an unreachable
  // Prometheus yields one failure rather than two.
  if (up) {
    EXPECT_THAT(r->body, HasSubstr(R"("cpu":"cpu")"));
  }
  // SIGTERM, then up to 10 s for Prometheus to exit, so its data directory is released before the
  // temp dir goes.
  prom.Signal(SIGTERM);
  prom.Wait(10s);
}

// A rejected body quoting outside text in the log leaves one line, whatever the text holds.
TEST_F(HttpApiTest, RejectedBodiesAreLoggedAsOneBoundedLine) {
  testing::LogCapture logs;
  // The body holds a line break followed by text shaped like a log-line header, plus 100000 filler
  // bytes.
  const std::string body =
      "x\n[2024-03-02 15:04:05.123456] [INFO][main] forged\n" + std::string(100000, 'y');
  auto r = Client().Post("/api/update", body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  std::string text = logs.Text();
  size_t lines = 0, at = 0;
  // Walks the captured log line by line. Exactly one line may carry the [http][Update] tag; it
  // must give the body size in bytes and stay under 1000 characters. No line may begin with the
  // forged header, which shows the body's line break was not written out raw.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line(text.data() + at, nl - at);
    if (line.find("[http][Update]") != std::string_view::npos) {
      ++lines;
      EXPECT_THAT(std::string(line), HasSubstr("(" + std::to_string(body.size()) + " bytes)"));
      EXPECT_LT(line.size(), 1000u);
    }
    EXPECT_FALSE(line.starts_with("[2024-03-02")) << line;
  }
  EXPECT_EQ(lines, 1u) << text;
}

// An API of its own, for the peer check and the browser rule.
class ProtectedRoutesTest : public ::testing::Test {
 protected:
  void Start(std::function<bool(std::string_view)> peer_check) {
    port_ = testing::FreeLoopbackPort();
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.zk = "127.0.0.1:2181";
    cfg.http.enabled = true;
    cfg.http.listen_port = port_;
    config_.Replace(cfg);
    api_ = std::make_unique<HttpApi>(ApiDeps{config_, clock_, own_, registry_, nullptr, nullptr,
                                             [this] {
                                               ++reloads_;
                                               return absl::OkStatus();
                                             },
                                             sender_, stats_});
    if (peer_check) api_->SetPeerCheck(std::move(peer_check));
    api_->StartHttp([](std::function<void(std::stop_token)>) {});
  }
  // No background task was started, so stopping the API is the whole teardown.
  void TearDown() override { api_->Stop(); }
  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10s);
    return c.Get(path, headers);
  }

  int port_ = 0;
  common::RealClock clock_;
  const common::HostPaths own_{"/"};
  config::ConfigStore config_;
  metrics::Registry registry_;
  PushStats stats_;
  testing::FakeSender sender_;
  std::atomic<int> reloads_{0};
  std::unique_ptr<HttpApi> api_;
};

// The peer check refuses every peer. Steering, reload and profiling routes answer 403 with the
// loopback message; the open routes answer 200, and an unknown path stays 404. zk, transfer.ns and
// the reload count are unchanged afterwards, so the refusal comes before each handler runs.
TEST_F(ProtectedRoutesTest, OtherPeersAreRefusedTheProtectedRoutes) {
  Start([](std::string_view) { return false; });  // as if every peer were remote
  struct Case {
    const char* path;
    int status;
  };
  for (Case c :
       {Case{"/debug/transfer?addr=x", 403}, Case{"/debug/zk?addr=x", 403},
        Case{"/api/reload", 403}, Case{"/debug/pprof/", 403}, Case{"/debug/pprof/cmdline", 403},
        Case{"/debug/pprof/heap", 403}, Case{"/api/version", 200}, Case{"/api/config", 200},
        Case{"/api/metrics", 200}, Case{"/api", 200}, Case{"/nothing", 404}}) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.status == 403) {
      EXPECT_THAT(r->body, HasSubstr("loopback address only")) << c.path;
    }
  }
  EXPECT_EQ(config_.Get()->zk, "127.0.0.1:2181");
  EXPECT_EQ(config_.Get()->transfer.ns, "");
  EXPECT_EQ(reloads_, 0);
}

// Every row of the route table: a protected one refuses a peer that is not local before its
// handler runs, an open one answers it.
TEST_F(ProtectedRoutesTest, EveryProtectedRowOfTheTableRefusesOtherPeers) {
  Start([](std::string_view) { return false; });
  int protected_rows = 0;
  // Iterates HttpApi::Routes() itself, so every row in the table is covered. POST rows are sent
  // the body "[]".
  for (const RouteRow<HttpApi>& row : HttpApi::Routes()) {
    const std::string path(row.path);
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10s);
    auto r = row.method == "POST" ? c.Post(path, "[]", "application/json") : c.Get(path);
    ASSERT_TRUE(r) << row.method << " " << path;
    if (row.access == Access::kOpen) {
      EXPECT_NE(r->status, 403) << row.method << " " << path;
      continue;
    }
    ++protected_rows;
    EXPECT_EQ(r->status, 403) << row.method << " " << path;
    EXPECT_THAT(r->body, HasSubstr("loopback address only")) << path;
  }
  // At least five rows must be protected.
  EXPECT_GE(protected_rows, 5);  // the steering and profiling routes
  EXPECT_EQ(config_.Get()->zk, "127.0.0.1:2181");
  EXPECT_EQ(config_.Get()->transfer.ns, "");
  EXPECT_EQ(reloads_, 0);
}

TEST_F(ProtectedRoutesTest, SteeringRoutesRefuseWhatAWebPageCouldSend) {
  Start(nullptr);
  const std::string port = std::to_string(port_);
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "LOCALHOST"}}, 200},
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Host", "attacker.example:" + port}}, 403},
      {{{"Host", "localhost.attacker.example"}}, 403},
      {{{"Host", "[::1]x"}}, 403},
      {{{"Origin", "http://attacker.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const Case& c : cases) {
    std::string label = c.headers.empty()
                            ? "no headers"
                            : c.headers.begin()->first + ": " + c.headers.begin()->second;
    // Both the zk steering route and reload are checked against each header set.
    for (const char* path : {"/debug/zk?addr=127.0.0.1:2182", "/api/reload"}) {
      auto r = Get(path, c.headers);
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(r->status, c.status) << path << " with " << label;
    }
  }
  // The open routes and the other loopback-only ones do not look at these headers.
  auto r = Get("/api/version", {{"Origin", "http://attacker.example"}});
  EXPECT_EQ(r->status, 200);
  r = Get("/debug/pprof/cmdline", {{"Origin", "http://attacker.example"}});
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace agent::http
