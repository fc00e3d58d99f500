// The real agent's way out with every transfer call stalled: it ends promptly, sends nothing
// after the signal, and every sample it held (the batch in flight, queued samples, pushes whose
// calls the stop cut short) is either delivered or in the spool, once.
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "e2e_agent.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "model/records.h"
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

constexpr char kPushed[] = "test.shutdown.push";

// Pushed values with the ids [from, from + n): the id is the value and the tag.
std::string Values(int from, int n) {
  std::string out = "[";
  for (int id = from; id < from + n; ++id) {
    if (id > from) out += ",";
    out += R"({"Metric":")" + std::string(kPushed) + R"(","Endpoint":"127.0.0.2","Tags":"id=)" +
           std::to_string(id) + R"(","Value":)" + std::to_string(id) +
           R"(,"Timestamp":1700000000})";
  }
  return out + "]";
}

struct Pushed {
  bool upload;
  int from;
  int status = -1;  // -1: no answer
};

void PushOnce(int port, Pushed* p) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60s);
  const std::string values = Values(p->from, 20);
  auto r = p->upload
               ? c.Post("/api/upload", R"({"Token":"0123456789","MetricValues":)" + values + "}",
                        "application/json")
               : c.Post("/api/update", values, "application/json");
  if (r) p->status = r->status;
}

std::vector<std::string> SpoolLines(const std::string& dir) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(dir)) return lines;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string text = ReadFile(e.path());
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
  }
  return lines;
}

TEST(ShutdownTest, SigtermWithEveryCallStalledSpoolsWhatIsInMemoryExactlyOnce) {
  TempDir dir;
  tools::TransferSink sink;
  sink.KeepRequests(true);
  ASSERT_TRUE(sink.Start().ok());
  const int port = testing::FreeLoopbackPort();
  // Every group each second, a batch every second, calls that may hang for two minutes (so none
  // fails on its own during the test), the spool never read back while the test runs.
  E2eAgent p(AgentConfig(dir)
                 .Ip("127.0.0.2")
                 .HostView()
                 .Set("transfer", R"({"enabled": true, "addr": ")" + sink.addr() +
                                      R"(", "interval": 1, "timeout": 120})")
                 .Set("interval", testing::kEveryGroupEachSecond)
                 .Set("http", R"({"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )" +
                                  std::to_string(port) + "}")
                 .Set("package", R"({"size": 1000, "frequency": 1, "queuelen": 10000})")
                 .Set("resend", R"({"enabled": true, "splittime": 300, "retentiontime": 86400,
                                   "datadir": ")" +
                                    dir.Join("spool") + R"("})"));
  ASSERT_TRUE(p.Started());

  // While the server answers: pushes and the agent's own batches are delivered.
  std::vector<Pushed> pushes;
  for (int i = 0; i < 3; ++i) pushes.push_back({i == 1, 20 * i});
  for (Pushed& push : pushes) {
    PushOnce(port, &push);
    ASSERT_EQ(push.status, 200) << "push from " << push.from;
  }
  ASSERT_TRUE(PollUntil([&] { return sink.PerMetric().count("sys.host.cpu.usage") > 0; }, 20s))
      << "waiting for a batch of the agent's own samples";

  // Every call hangs from now on: pushes wait in their handlers, batches pile up behind the
  // batch sender's call.
  sink.Stall(120s);
  const int64_t stalled_from = sink.calls();
  constexpr int kStalledPushes = 8;
  for (int i = 0; i < kStalledPushes; ++i) pushes.push_back({i % 2 == 0, 60 + 20 * i});
  std::vector<std::thread> pushers;
  for (size_t i = 3; i < pushes.size(); ++i) pushers.emplace_back(PushOnce, port, &pushes[i]);
  ASSERT_TRUE(PollUntil([&] { return sink.calls() >= stalled_from + kStalledPushes + 1; }, 30s))
      << "waiting for every push and a batch to hang at the server; calls: "
      << sink.calls() - stalled_from;
  const int64_t calls_at_signal = sink.calls();

  const auto signalled = std::chrono::steady_clock::now();
  std::optional<int> status = p.Stop(15s);
  const auto exit_time = std::chrono::steady_clock::now() - signalled;
  for (auto& t : pushers) t.join();
  ASSERT_EQ(status, 0) << "the agent must not wait out stalled calls on the way out";
  EXPECT_LT(exit_time, 15s);  // a generous bound; bench/shutdown_bench.cc measures it
  EXPECT_EQ(sink.calls(), calls_at_signal) << "the agent sent something after the signal";
  sink.Stall(0ms);
  sink.Stop();

  // The pushes the stop cut short were told their values were kept.
  for (size_t i = 3; i < pushes.size(); ++i) {
    EXPECT_EQ(pushes[i].status, 202) << "stalled push from " << pushes[i].from;
  }
  const std::vector<std::string> spooled = SpoolLines(dir.Join("spool"));
  std::multiset<std::string> spool(spooled.begin(), spooled.end());

  // Every sample of a call the stop cut short (the batch in flight, the pushes) is in the spool.
  std::multiset<std::string> delivered, abandoned;
  for (const auto& r : sink.Requests()) {
    (r.delivered ? delivered : abandoned).insert(r.lines.begin(), r.lines.end());
  }
  for (const std::string& line : abandoned) {
    EXPECT_GE(spool.count(line), abandoned.count(line)) << "not spooled: " << line;
  }
  EXPECT_THAT(spooled, ::testing::Contains(
                           HasSubstr(R"({"Metric":"sys.host.cpu.usage","Endpoint":"127.0.0.2")")));

  // Each pushed id once: delivered before the stall, or spooled.
  std::map<int, int> seen;
  auto count = [&](const std::multiset<std::string>& lines) {
    for (const std::string& line : lines) {
      model::MetricValue mv;
      ASSERT_TRUE(model::MetricValueFromJson(line, &mv).ok()) << line;
      if (mv.metric() == kPushed) ++seen[static_cast<int>(mv.value())];
    }
  };
  count(delivered);
  count(spool);
  const int pushed_ids = 60 + 20 * kStalledPushes;
  for (int id = 0; id < pushed_ids; ++id) EXPECT_EQ(seen[id], 1) << "pushed id " << id;
  EXPECT_EQ(seen.size(), static_cast<size_t>(pushed_ids));

  // The log says what was written on the way out: the spool held nothing before the signal.
  std::smatch m;
  const std::string logs = p.Logs();
  ASSERT_TRUE(std::regex_search(
      logs, m, std::regex(R"(\[main\] (\d+) samples written to the spool on the way out)")))
      << logs.substr(logs.size() > 3000 ? logs.size() - 3000 : 0);
  EXPECT_EQ(std::stoul(m[1]), spooled.size());
}

// The upload mode against an agent that stops while the push waits for a stalled server: the
// values went to the spool (202), so the upload succeeded and says so.
TEST(ShutdownTest, AnUploadCutShortByTheStopIsASuccess) {
  TempDir dir;
  tools::TransferSink sink;
  ASSERT_TRUE(sink.Start().ok());
  const int port = testing::FreeLoopbackPort();
  AgentConfig config(dir);
  config.Ip("127.0.0.2")
      .HostView()
      .Set("transfer", R"({"enabled": true, "addr": ")" + sink.addr() + R"(", "timeout": 120})")
      .Set("http", R"({"enabled": true, "relay_addr": "127.0.0.3", "listen_port": )" +
                       std::to_string(port) + "}")
      .Set("resend", R"({"enabled": true, "datadir": ")" + dir.Join("spool") + R"("})");
  E2eAgent p(config);
  ASSERT_TRUE(p.Started());
  sink.Stall(120s);
  const int64_t before = sink.calls();
  testing::Subprocess up({AGENT_BINARY, "-u", "-c", config.Write(), "-d", Values(0, 3)},
                         dir.path());
  ASSERT_TRUE(PollUntil([&] { return sink.calls() > before; }, 20s))
      << "waiting for the upload's call to hang at the server";
  ASSERT_EQ(p.Stop(15s), 0);
  EXPECT_EQ(up.Wait(15s), 0) << up.Stdout();
  EXPECT_THAT(up.Stdout(), HasSubstr("written to the spool"));
  sink.Stall(0ms);
}

}  // namespace
}  // namespace agent
