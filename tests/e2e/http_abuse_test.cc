// The real agent's local API under abuse from a peer: each case must leave the agent running and
// answering, and a normal client must be served while it lasts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "e2e_agent.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "raw_client.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::Raw;
using testing::Subprocess;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kAgent = AGENT_BINARY;

class HttpAbuseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sink_ = new tools::TransferSink();
    ASSERT_TRUE(sink_->Start().ok());
    dir_ = new TempDir();
    port_ = testing::FreeLoopbackPort();
    agent_ = new E2eAgent(
        AgentConfig(*dir_)
            .Ip("127.0.0.2")
            .HostView()
            .Set("transfer",
                 R"({"enabled": false, "addr": ")" + sink_->addr() + R"(", "timeout": 20})")
            .Set("http", R"({"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )" +
                             std::to_string(port_) + R"(, "max_body_mb": 1, "read_timeout": 2})"));
    ASSERT_TRUE(agent_->Started());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(agent_->Stop(20s), 0);
    delete agent_;
    delete dir_;
    delete sink_;
  }

  static httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(3s);
    c.set_read_timeout(3s);
    return c;
  }
  // The agent still runs and answers a normal request.
  static void ExpectServing(const std::string& after) {
    ASSERT_FALSE(agent_->process().Wait(0ms).has_value())
        << "the agent ended after " << after << "\n"
        << agent_->Stderr();
    auto r = Client().Get("/api/version");
    ASSERT_TRUE(r) << "no answer to /api/version after " << after;
    EXPECT_EQ(r->status, 200) << after;
  }

  static inline tools::TransferSink* sink_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline E2eAgent* agent_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(HttpAbuseTest, MalformedAndOversizedRequests) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"300000 levels of nesting",
       [] {
         auto r = Client().Post("/api/update", std::string(300000, '['), "application/json");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 400);
         EXPECT_EQ(r->body, "value type is not float64 or string");
       }},
      {"a declared length above the cap",
       [] {
         Raw c(port_);
         ASSERT_TRUE(c.Send(
             "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000000\r\n\r\n"));
         EXPECT_THAT(c.Read(), HasSubstr("HTTP/1.1 413"));
       }},
      {"a chunked body far above the cap",
       [] {
         Raw c(port_);
         ASSERT_TRUE(
             c.Send("POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n"));
         const std::string chunk = "10000\r\n" + std::string(0x10000, '[') + "\r\n";
         bool cut = false;
         for (int i = 0; i < 1024 && !cut; ++i) cut = !c.Send(chunk);  // up to 64 MiB
         EXPECT_TRUE(cut) << "64 MiB went in against a cap of 1 MiB";
       }},
      {"bodiless POSTs (neither a length nor chunks)",
       [] {
         // The body is empty: "/api/update" decodes it (and refuses it as no list), the relay's
         // "/klog" ignores it and asks for the rules.
         Raw api(port_);
         ASSERT_TRUE(api.Send("POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
         std::string answer = api.Read();
         EXPECT_THAT(answer, HasSubstr("HTTP/1.1 400"));
         EXPECT_THAT(answer, HasSubstr("value type is not float64 or string"));
         Raw relay(port_, "127.0.0.3");
         ASSERT_TRUE(relay.Send("POST /klog HTTP/1.1\r\nHost: 127.0.0.3\r\n\r\n"));
         answer = relay.Read();
         EXPECT_THAT(answer, HasSubstr(R"("RetCode":)")) << answer.substr(0, 300);
         EXPECT_THAT(answer, Not(HasSubstr("411")));
       }},
      {"a gzip body",
       [] {
         httplib::Headers h{{"Content-Encoding", "gzip"}};
         auto r = Client().Post("/api/update", h, std::string("\x1f\x8b\x08\x00", 4),
                                "application/json");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 415);
       }},
      {"20 MiB of header lines",
       [] {
         Raw c(port_);
         ASSERT_TRUE(c.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
         std::string lines;
         for (int i = 0; i < 10000; ++i) lines += "X: a\r\n";
         bool cut = false;
         for (size_t sent = 0; sent < (20u << 20) && !cut; sent += lines.size()) {
           cut = !c.Send(lines);
         }
         std::string answer = c.Read();
         EXPECT_TRUE(cut || answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 200);
         EXPECT_THAT(answer, Not(HasSubstr("200 OK")));
       }},
      {"a header block over the cap in one line",
       [] {
         Raw c(port_);
         ASSERT_TRUE(c.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                            std::string(40 << 10, 'a') + "\r\n\r\n"));
         std::string answer = c.Read();
         EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431") ||
                     answer.starts_with("HTTP/1.1 400"))
             << answer.substr(0, 200);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.run();
    ExpectServing(k.name);
  }
}

TEST_F(HttpAbuseTest, TricklingAndIdleClientsLockNobodyOut) {
  {
    // 200 clients that send a header byte at a time; each is cut at the read time-out (2 s).
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 200; ++i) {
      slow.push_back(std::make_unique<Raw>(port_));
      ASSERT_TRUE(slow.back()->connected());
      ASSERT_TRUE(slow.back()->Send("GET /api/version HTTP/1.1\r\nX-Slow: "));
    }
    std::atomic<bool> done{false};
    std::atomic<int> cut{0};
    std::thread trickle([&] {
      std::vector<bool> gone(slow.size());
      while (!done) {
        for (size_t i = 0; i < slow.size(); ++i) {
          if (!gone[i] && !slow[i]->Send("a")) gone[i] = true, ++cut;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    auto c = Client();
    for (int i = 0; i < 20; ++i) {
      auto r = c.Get("/api/version");
      ASSERT_TRUE(r) << "a normal client was not answered among trickling ones";
      EXPECT_EQ(r->status, 200);
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(PollUntil([&] { return cut == 200; }, 10s)) << cut << " of 200 were cut";
    done = true;
    trickle.join();
  }
  ExpectServing("200 trickling clients");
  {
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 2000; ++i) {
      idle.push_back(std::make_unique<Raw>(port_));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    ExpectServing("2000 idle connections");
  }
}

// 200 senders of a body as large as the cap (1 MiB here), each sending it slowly: the bodies held
// at once stay within the budget (64 MiB), so all but 64 are refused before a byte is read, with
// 503 and Retry-After; the others are cut by the read time-out. The budget comes back.
TEST_F(HttpAbuseTest, SlowBodiesBeyondTheBudgetAreRefusedBeforeTheyAreRead) {
  constexpr int kSenders = 200;
  constexpr int kFit = 64;  // whole bodies of 1 MiB in the default budget of 64 MiB
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < kSenders; ++i) {
    conns.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(conns.back()->connected()) << i;
    ASSERT_TRUE(conns.back()->Send(
        "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n"));
  }
  // The refused are answered at once; the others send a byte every 100 ms until they are cut.
  std::vector<std::atomic<bool>> sending(kSenders);
  std::vector<std::atomic<bool>> cut(kSenders);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int i = 0; i < kSenders; ++i) {
        if (sending[i] && !cut[i] && !conns[i]->Send("0")) cut[i] = true;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  int refused = 0, admitted = 0;
  for (int i = 0; i < kSenders; ++i) {
    const std::string answer = conns[i]->Read(50ms);
    if (answer.starts_with("HTTP/1.1 503")) {
      ++refused;
      EXPECT_THAT(answer, HasSubstr("Retry-After: 1")) << answer.substr(0, 300);
    } else {
      EXPECT_EQ(answer, "") << "sender " << i;
      ++admitted;
      sending[i] = true;
    }
  }
  EXPECT_GE(refused, kSenders - kFit);
  EXPECT_TRUE(PollUntil(
      [&] {
        int n = 0;
        for (int i = 0; i < kSenders; ++i) n += sending[i] && cut[i];
        return n == admitted;
      },
      10s))
      << "waiting for the read time-out to cut the " << admitted << " admitted slow senders";
  done = true;
  trickle.join();
  ExpectServing("200 slow bodies at the cap");
  // The budget is whole again: a body of the cap is read and decoded.
  auto r =
      Client().Post("/api/update", "[" + std::string((1 << 20) - 2, ' ') + "]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 503) << r->body;
}

TEST_F(HttpAbuseTest, AStalledPushDoesNotHoldOtherRoutes) {
  sink_->Stall(4s);
  const int64_t before = sink_->calls();
  std::thread push([] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60s);
    auto r = c.Post("/api/update",
                    R"([{"Metric":"app.stall.test","Endpoint":"h","Value":1,"Timestamp":5}])",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });
  ASSERT_TRUE(PollUntil([&] { return sink_->calls() > before; }, 10s));
  // The transfer call is stalled now; everything else answers meanwhile.
  for (const char* path : {"/api/version", "/api/metrics", "/api/config", "/api"}) {
    auto r = Client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  push.join();
  sink_->Stall(0ms);
  ExpectServing("a stalled push");
}

// A body large enough for the streaming reader, made of a long string and a short value: both
// values decoded and delivered.
TEST_F(HttpAbuseTest, ALargeBodyOfLongStringsIsDecodedAndDelivered) {
  const std::string body = R"([{"Metric":"app.long.tags","Endpoint":"h","Tags":"k=)" +
                           std::string(600 << 10, 'v') +
                           R"(","Value":1.5,"Timestamp":5},)"
                           R"({"metric":"app.long.tags","ENDPOINT":"h","Value":2,"Timestamp":5}])";
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30s);
  auto r = c.Post("/api/update", body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(PollUntil([] { return sink_->PerMetric()["app.long.tags"] == 2; }, 10s))
      << "waited for both values of the large body at the transfer sink";
  ExpectServing("a large body of long strings");
}

// With the default limits (64 MiB bodies, a budget of 64 MiB for all bodies at once, 100 000
// values a body, 4 MiB relay bodies).
TEST(HttpLargeBodiesTest, BodiesAndValuesBeyondTheLimitsAreRefusedAndTheAgentGoesOn) {
  TempDir dir;
  const int port = testing::FreeLoopbackPort();
  E2eAgent agent(
      AgentConfig(dir)
          .Ip("127.0.0.2")
          .HostView()
          .Set("http", R"({"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )" +
                           std::to_string(port) + "}"));
  ASSERT_TRUE(agent.Started());
  auto serving = [&](const std::string& after) {
    ASSERT_FALSE(agent.process().Wait(0ms).has_value()) << "the agent ended after " << after;
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5s);
    auto r = c.Get("/api/version");
    ASSERT_TRUE(r) << "no answer to /api/version after " << after;
    EXPECT_EQ(r->status, 200) << after;
  };

  {
    // Three pushes of 40 MiB of zeros at once: one fits the budget and is refused by the values
    // cap, the others are refused before their bodies are read.
    constexpr size_t kBody = size_t{40} << 20;
    std::string zeros = "[0";
    zeros.reserve(kBody);
    while (zeros.size() + 3 <= kBody) zeros += ",0";
    zeros += "]";
    zeros.resize(kBody, ' ');
    std::vector<std::unique_ptr<Raw>> pushes;
    for (int i = 0; i < 3; ++i) {
      pushes.push_back(std::make_unique<Raw>(port));
      ASSERT_TRUE(pushes.back()->Send(
          "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(kBody) + "\r\n\r\n"));
    }
    int refused = 0;
    Raw* admitted = nullptr;
    for (auto& p : pushes) {
      const std::string answer = p->Read(500ms);
      if (answer.starts_with("HTTP/1.1 503")) {
        ++refused;
      } else {
        EXPECT_EQ(answer, "");
        admitted = p.get();
      }
    }
    EXPECT_EQ(refused, 2);
    ASSERT_NE(admitted, nullptr);
    ASSERT_TRUE(admitted->Send(zeros));
    const std::string answer = admitted->Read(20s);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 400"));
    EXPECT_THAT(answer, HasSubstr("value type is not float64 or string"));
    serving("three pushes of 40 MiB at once");
  }
  {
    // The relay: a body of 64 MiB (of empty values) is over its own cap and refused before it is
    // read; 3 MiB of empty values is read and refused by the values cap, in the route's form.
    auto empty_values = [](size_t bytes) {
      std::string body = R"({"MetricValues":[{})";
      body.reserve(bytes);
      while (body.size() + 5 <= bytes) body += ",{}";
      return body + "]}";
    };
    Raw big(port, "127.0.0.3");
    ASSERT_TRUE(big.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.3\r\nContent-Length: " +
                         std::to_string(64 << 20) + "\r\n\r\n"));
    EXPECT_THAT(big.Read(), HasSubstr("HTTP/1.1 413"));
    httplib::Client relay("127.0.0.3", port);
    relay.set_read_timeout(20s);
    auto r = relay.Post("/upload", empty_values(size_t{3} << 20), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
    serving("64 MiB and 3 MiB of empty values to the relay");
  }
}

TEST(UploadModeTest, ASignalEndsAWaitingUpload) {
  TempDir dir;
  // A listener that accepts and never answers.
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  // The upload mode reads only the port of the local API from the configuration.
  std::string cfg =
      AgentConfig(dir)
          .Set("http", R"({"listen_port": )" + std::to_string(ntohs(a.sin_port)) + "}")
          .Write();
  Subprocess up({kAgent, "-u", "-c", cfg, "-d", std::string(40, '[')}, dir.path(), dir.path());
  pollfd p{srv, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the upload never connected";
  int conn = ::accept(srv, nullptr, nullptr);
  up.Signal(SIGTERM);
  EXPECT_EQ(up.Wait(10s), 128 + SIGTERM);
  ::close(conn);
  ::close(srv);
}

}  // namespace
}  // namespace agent
