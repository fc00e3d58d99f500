// The real agent's local API: reload, the upload mode of the command line, and the listeners.
#include <regex>

#include "e2e_agent.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kAgent = AGENT_BINARY;

// The local API on `port` (the relay on 127.0.0.3), logging at `level`, on this host seen through
// a view.
AgentConfig HttpConfig(const TempDir& dir, int port, const std::string& level,
                       const std::string& ip = "127.0.0.2", const std::string& transfer = "") {
  AgentConfig config(dir);
  config.Ip(ip)
      .HostView()
      .Set("transfer", R"({"enabled": false, "addr": ")" + transfer + R"(", "timeout": 5})")
      .Set("log", R"({"loglevel": ")" + level + R"("})")
      .Set("http", R"({"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )" +
                       std::to_string(port) + "}");
  return config;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HttpE2eTest, ReloadTakesTheNewLevelAndSurvivesABrokenFile) {
  TempDir dir;
  int port = testing::FreeLoopbackPort();
  E2eAgent p(HttpConfig(dir, port, "DEBUG"));
  const std::string cfg = p.config_path();
  httplib::Client c("127.0.0.1", port);
  // Signals are the agent's own only once it has started.
  ASSERT_TRUE(p.Started());

  HttpConfig(dir, port, "ERROR").Write(cfg);
  EXPECT_EQ(c.Get("/api/reload")->body, "ok");
  EXPECT_THAT(c.Get("/api/config")->body, HasSubstr(R"("loglevel":"ERROR")"));
  // The line of the first reload was written at the old level; the second one's is not.
  EXPECT_EQ(c.Get("/api/reload")->body, "ok");
  EXPECT_TRUE(PollUntil([&] {
    return p.Logs().find("reload config,set the loglevel to ERROR") != std::string::npos;
  }));
  EXPECT_EQ(Count(p.Logs(), "[http][router] reload config,set the loglevel to ERROR"), 1u);

  dir.Write("cfg.json", "{ this is not json");
  auto r = c.Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body, HasSubstr("[ERROR][config][LoadConfig] parse config file: " + cfg));
  EXPECT_THAT(c.Get("/api/config")->body, HasSubstr(R"("loglevel":"ERROR")"));
  EXPECT_EQ(p.Stop(), 0);
}

// The statistics and the bare-metal relay of the real agent, the relay on 127.0.0.3.
TEST(HttpE2eTest, StatsAndRelay) {
  TempDir dir;
  int port = testing::FreeLoopbackPort();
  E2eAgent p(HttpConfig(dir, port, "INFO"));
  ASSERT_TRUE(p.Started());
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/api/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind(R"({"buildin":{"kestrel3.collect.build.current.latency{)", 0), 0u)
      << r->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r->body, m,
      std::regex(R"("kestrel3\.collect\.threads\{module=agent,type=gauge,interface=Update,)"
                 R"(protocol=grpc\}":([0-9]+))")))
      << r->body;
  EXPECT_GT(std::stoi(m[1]), 1);  // the listeners alone run threads of their own
  // The agent's own process, read from this machine's /proc although its host root is a view.
  ASSERT_TRUE(std::regex_search(
      r->body, m, std::regex(R"("kestrel3\.collect\.memUsage\(m\)\{[^}]*\}":([0-9]+))")))
      << r->body;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_TRUE(std::regex_search(
      r->body,
      std::regex(R"re("kestrel3\.collect\.startTime\{[^}]*\}":)re"
                 R"re("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})")re")))
      << r->body;

  httplib::Client relay("127.0.0.3", port);
  r = relay.Get("/host");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"("127.0.0.2")");
  EXPECT_TRUE(PollUntil([&] {
    return p.Logs().find("[http][StartHttp] listening address: 127.0.0.2:" + std::to_string(port) +
                         " for BareMetal") != std::string::npos;
  }));
  EXPECT_EQ(p.Stop(), 0);
}

// A reload whose new logger cannot start answers 500 and leaves the running configuration and
// logger as they were; a file without a usable ip keeps the agent's address.
TEST(HttpE2eTest, AFailedReloadChangesNothingAndAnEmptyIpKeepsTheAddress) {
  TempDir dir;
  int port = testing::FreeLoopbackPort();
  E2eAgent p(HttpConfig(dir, port, "INFO"));
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(p.Started());

  // A log directory that cannot be made: a plain file stands where its parent should be.
  dir.Write("plain", "x");
  HttpConfig(dir, port, "ERROR", "")
      .Set("log", R"({"logdir": ")" + dir.Join("plain/log") + R"("})")
      .Write(p.config_path());
  auto r = c.Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body, HasSubstr("logger init failed"));
  std::string running = c.Get("/api/config")->body;
  EXPECT_THAT(running, HasSubstr(R"("loglevel":"INFO")"));
  EXPECT_THAT(running, HasSubstr(R"("logdir":")" + dir.Join("log") + R"(")"));
  // The running logger still writes where it did, at its level.
  EXPECT_TRUE(PollUntil([&] {
    return p.Logs().find("[http][router] reload config, logger init failed:") != std::string::npos;
  })) << p.Logs();

  HttpConfig(dir, port, "ERROR", "").Write(p.config_path());
  EXPECT_EQ(c.Get("/api/reload")->body, "ok");
  running = c.Get("/api/config")->body;
  EXPECT_THAT(running, HasSubstr(R"("loglevel":"ERROR")"));
  EXPECT_THAT(running, HasSubstr(R"("ip":"127.0.0.2")"));
  EXPECT_EQ(p.Stop(), 0);
}

TEST(HttpE2eTest, UploadModeHandsDataToTheRunningAgent) {
  TempDir dir;
  tools::TransferSink sink;
  ASSERT_TRUE(sink.Start().ok());
  int port = testing::FreeLoopbackPort();
  E2eAgent p(HttpConfig(dir, port, "INFO", "127.0.0.2", sink.addr()));
  const std::string cfg = p.config_path();
  httplib::Client c("127.0.0.1", port);
  // Signals are the agent's own only once it has started.
  ASSERT_TRUE(p.Started());

  const std::string data =
      R"([{"Metric":"app.queue.depth","Endpoint":"127.0.0.2","Value":7,"Timestamp":1700000000}])";
  auto ok = testing::RunToEnd({kAgent, "-u", "-c", cfg, "-d", data}, dir.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "success\n");
  EXPECT_EQ(sink.PerMetric()["app.queue.depth"], 1);

  auto bad = testing::RunToEnd(
      {kAgent, "-u", "-c", cfg, "-d", R"([{"Metric":"a.b.c","Tags":"x=y","Value":1}])"},
      dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "error: metric and endpoint is null\n");

  std::string short_data(31, 'x');
  auto tiny = testing::RunToEnd({kAgent, "-u", "-c", cfg, "-d", short_data}, dir.path());
  EXPECT_EQ(tiny.status, 1);
  EXPECT_EQ(tiny.out, "invalid input " + short_data + "\n");
  EXPECT_EQ(p.Stop(), 0);

  // Nobody listening: the client reports the failure.
  auto none = testing::RunToEnd({kAgent, "-u", "-c", cfg, "-d", data}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("error: "));
}

TEST(HttpE2eTest, ListenersAndTheirFailures) {
  TempDir dir;
  int port = testing::FreeLoopbackPort();
  // An ip of 127.0.0.1: one listener serves both addresses, and the agent runs.
  {
    E2eAgent p(HttpConfig(dir, port, "INFO", "127.0.0.1"),
               E2eAgent::Options().ConfigPath(dir.Join("same.json")));
    ASSERT_TRUE(p.Started());
    auto got = httplib::Client("127.0.0.1", port).Get("/api/version");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, 200);
    EXPECT_THAT(p.Stderr() + p.Stdout(),
                HasSubstr("http listening 127.0.0.1:" + std::to_string(port) + "\n"));
    EXPECT_EQ(p.Stop(), 0);
  }

  // An address the host lacks cannot be bound: the agent ends with the listener's error.
  std::string lacking = HttpConfig(dir, port, "INFO", "192.0.2.1").Write(dir.Join("lacking.json"));
  auto r = testing::RunToEnd({kAgent, "-c", lacking}, dir.path(), 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(ReadFile(dir.Join("log/fatal.log")) + r.err,
              HasSubstr("[ERROR][http][StartHttp] listen tcp 192.0.2.1:" + std::to_string(port) +
                        ": bind: Cannot assign requested address"));

  // http.enabled false: nothing listens.
  TempDir off;
  E2eAgent p(HttpConfig(off, port, "INFO").Set("http", R"({"enabled": false})"));
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(httplib::Client("127.0.0.1", port).Get("/api"), nullptr);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
