// The runtime statistics after a known amount of real work: samples collected and sent in
// batches to our transfer server, a spool file resent, plugins run, pushes refused and relayed,
// a heartbeat beat. Each counter must have moved by exactly what was done.
#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent/scheduler.h"
#include "delivery/spool.h"
#include "fake_clock.h"
#include "fake_sender.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "http/relay.h"
#include "http/stats.h"
#include "plugins/script.h"
#include "script_server.h"
#include "temp_dir.h"
#include "transfer_sink.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

// Serves as the fake wall time, each sample's timestamp and the name of the spool file written
// below.
constexpr int64_t kNow = 1700000000;  // the fake clock's wall time

// Intn always returns 0, so any random pause or pick takes its lowest value; the UUID is fixed.
class ZeroRandom final : public common::Random {
 public:
  int64_t Intn(int64_t) override { return 0; }
  std::string Uuid4() override { return "00000000-0000-4000-8000-000000000000"; }
};

// A plugin whose script `scripts` serves.
plugins::MonitorItem Plugin(testing::ScriptServer& scripts, const std::string& name,
                            const std::string& script) {
  // The script's md5 is taken from the same text the server serves, so the downloaded script
  // matches it.
  scripts.Serve(name, script);
  plugins::MonitorItem item;
  item.set_scriptname(name);
  item.set_scriptmd5(plugins::Md5Hex(script));
  item.set_metricname("app.metric");
  item.set_frequency(30);
  item.set_scripttimeout(10);
  item.set_downloaddomainname(scripts.base());
  return item;
}

// Metric names differ by i and the value is i, so each of the five samples is distinct.
model::MetricValue Sample(int i) {
  model::MetricValue mv;
  mv.set_metric("sys.host.m" + std::to_string(i));
  mv.set_endpoint("127.0.0.2");
  mv.set_value(i);
  mv.set_timestamp(kNow);
  return mv;
}

TEST(StatsAfterWorkTest, EachCounterMovesByWhatWasDone) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  testing::TempDir dir;
  tools::TransferSink transfer;
  tools::HeartbeatSink hbs;
  ASSERT_TRUE(transfer.Start().ok());
  ASSERT_TRUE(hbs.Start().ok());
  testing::ScriptServer scripts;

  testing::FakeClock clock;
  clock.SetWall(common::WallTime(std::chrono::seconds(kNow)));
  clock.set_auto_advance(true);  // pauses between tries pass at once
  ZeroRandom random;
  config::ConfigStore config;
  {
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.transfer.addr = transfer.addr();
    cfg.transfer.timeout = 5;
    cfg.heartbeat.timeout = 5;
    cfg.resend.splittime = 60;
    cfg.resend.retentiontime = 3600;
    cfg.resend.datadir = dir.Join("spool");
    cfg.plugin.dir = dir.path() + "/plugins/";
    config.Replace(cfg);
  }
  // The spool directory must exist before startToStore writes into it.
  std::filesystem::create_directories(dir.Join("spool"));

  delivery::TransferStats transfer_stats;
  heartbeat::HeartbeatStats hbs_stats;
  plugins::PluginStats plugin_stats;
  PushStats push_stats;
  SchedulerStats scheduler_stats;
  delivery::GrpcCache transfer_pool{
      clock, [](const std::string&) {
        return absl::StatusOr<std::set<std::string>>(absl::NotFoundError("fixed address"));
      }};
  delivery::GrpcCache hbs_pool{
      clock, [&hbs](const std::string&) {
        return absl::StatusOr<std::set<std::string>>(std::set<std::string>{hbs.addr()});
      }};
  delivery::TransferClient client{config, transfer_pool,
                                  [](const std::string&) { return std::optional<std::string>(); },
                                  random, transfer_stats};
  heartbeat::HeartbeatClient hbs_client{config, hbs_pool, clock, random, hbs_stats};
  // The spool's send callback forwards to the transfer client with the retry number and stop
  // token; the bool is ignored.
  delivery::Spool spool{config, clock, random, transfer_stats,
                        [&client](delivery::MetricValues* v, bool, int retry, std::stop_token st) {
                          return client.Update(v, retry, st);
                        }};
  const common::HostPaths own("/");
  // Stats holds the sources and reads them at Snapshot; the spool lambda supplies the count of
  // lines that failed to decode.
  Stats stats(
      StatsSources{transfer_stats,
                   hbs_stats,
                   plugin_stats,
                   push_stats,
                   {&scheduler_stats.BuiltInProcesNum, &scheduler_stats.BuiltInCurrentLatency,
                    &scheduler_stats.BuiltInMaxLatency, &scheduler_stats.LastUploadTime},
                   transfer_pool,
                   hbs_pool,
                   [&spool] { return spool.UnmarshalFailedNum(); },
                   own,
                   {}});

  // N = 5 built-in samples collected and queued.
  std::vector<model::MetricList> queued;
  // Each collected list is moved into queued, and returning true reports it as accepted.
  Scheduler scheduler(config, clock, random, scheduler_stats, [&](model::MetricList& items) {
    queued.push_back(std::move(items));
    return true;
  });
  ASSERT_TRUE(scheduler.Pass(10, {{"five", [] {
                                     model::MetricList out;
                                     for (int i = 0; i < 5; ++i) {
                                       out.push_back(
                                           std::make_unique<model::MetricValue>(Sample(i)));
                                     }
                                     return model::CollectResult(std::move(out));
                                   }}}));
  ASSERT_EQ(queued.size(), 1u);

  // M = 2 batches (3 and 2 samples) sent.
  for (auto [from, to] : {std::pair{0, 3}, std::pair{3, 5}}) {
    delivery::MetricValues batch;
    for (int i = from; i < to; ++i) *batch.Add() = *queued[0][i];
    ASSERT_TRUE(client.Update(&batch, 0).ok());
  }

  // K = 4 samples spooled (plus a line that does not decode) and resent once old enough, the
  // first try failing.
  {
    delivery::MetricValues batch;
    for (int i = 0; i < 4; ++i) *batch.Add() = Sample(i);
    ASSERT_EQ(spool.startToStore(dir.Join("spool"), batch), 4u);
    // Appends one undecodable line to the spool file named after kNow. It must be counted as one
    // unmarshal failure, not stop the resend.
    std::ofstream(dir.Join("spool/" + std::to_string(kNow)), std::ios::app) << "{not json\n";
  }
  // 61 s is just past the 60-second splittime, so the spooled file counts as old enough to resend.
  clock.Advance(61s);
  // The first resend try fails, and the retry succeeds. With auto-advance, the pause between tries
  // passes at once.
  transfer.FailNext(1);
  ASSERT_TRUE(spool.FillPass(dir.Join("spool"), {}));

  // P = 2 plugin values (the run adds its completion value), and one plugin that fails.
  delivery::TransferSender sender(config, client, {});
  plugins::PluginRunner runner{config, clock, random, plugin_stats, sender, {}};
  runner.PluginRun(Plugin(scripts, "two.sh", "#!/bin/sh\necho '[{\"Value\":1},{\"Value\":2}]'\n"));
  // This script's output is not JSON, so the run is counted as failed under the plugin's name.
  runner.PluginRun(Plugin(scripts, "bad.sh", "#!/bin/sh\necho 'no json'\n"));

  // F = 3 failed pushes: two refused on "/api/upload", one on the relay; and one relayed push of
  // 2 values.
  testing::FakeSender refusing;
  Push push(refusing, push_stats);
  EXPECT_EQ(push.Upload("not json").status, 400);
  EXPECT_EQ(push.Upload(R"({"MetricValues":[{"Metric":"cpu.usage","Endpoint":"e"}]})").status, 400);
  Relay relay{RelayDeps{config, clock, sender, hbs_client, push_stats}};
  // A timestamp of 0 is refused with 400 and counted as the third failed push.
  EXPECT_EQ(relay
                .Upload4MiniHost(R"({"Token":"0123456789","MetricValues":[)"
                                 R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":0}]})")
                .status,
            400);
  // Both relayed values reach the transfer sink, which is the 2 in the sample count below.
  EXPECT_EQ(relay
                .Upload4MiniHost(R"({"Token":"0123456789","MetricValues":[)"
                                 R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":5},)"
                                 R"({"Metric":"a.b.d","Endpoint":"e","Timestamp":5}]})")
                .status,
            200);

  // One heartbeat relayed for a mini host.
  EXPECT_EQ(relay.Heartbeat4MiniHost(R"({"Count":1})").status, 200);

  // Called before the snapshot so it holds the current runtime values.
  stats.setStatsuntime();
  const Stats::Table t = stats.Snapshot();
  auto num = [&](const char* group, const char* name) {
    // Each key is the metric name followed by kStatsTags.
    return std::get<int64_t>(t.at(group).at(std::string(name) + std::string(kStatsTags)));
  };
  auto value = [&](const char* group, const char* name) {
    return t.at(group).at(std::string(name) + std::string(kStatsTags));
  };
  using Nums = std::map<std::string, int64_t>;

  EXPECT_EQ(num("buildin", "kestrel3.collect.build.in.data"), 5);
  EXPECT_EQ(num("proc", "kestrel3.collect.LastUploadTime"), kNow);
  // 5 in batches + 4 from the spool + 3 from the plugin run (2 values and the completion value).
  EXPECT_EQ(transfer.samples(), 12 + 2);  // and the 2 relayed ones
  // 12 is 5 + 4 + 3. The 2 relayed values are counted under thirdpart instead.
  EXPECT_EQ(num("data", "kestrel3.collect.success.data"), 12);
  EXPECT_EQ(num("data", "kestrel3.collect.plugin.data"), 2);
  EXPECT_EQ(num("data", "kestrel3.collect.total.data"), 7);
  EXPECT_EQ(std::get<double>(value("data", "kestrel3.collect.failed.data")), 5.0);
  // One retry, from the single failure set by FailNext.
  EXPECT_EQ(num("data", "kestrel3.retry.request"), 1);
  EXPECT_EQ(num("data", "kestrel3.gray.retry.request"), 0);
  // Exactly the one appended line failed to decode.
  EXPECT_EQ(num("data", "kestrel3.fill.point.unmarshall.failed.nums"), 1);
  EXPECT_EQ(std::get<Nums>(value("plugin", "kestrel3.collect.plugin.failed.num")),
            (Nums{{"bad.sh", 1}}));
  EXPECT_EQ(std::get<Nums>(value("plugin", "kestrel3.collect.plugin.current.latency")).size(), 2u);
  // Two refusals on "/api/upload" plus the zero-timestamp relay upload give 3.
  EXPECT_EQ(num("thirdpart", "kestrel3.thirdpart.failed.req"), 3);
  EXPECT_EQ(num("thirdpart", "kestrel3.thirdpart.success.data"), 2);
  EXPECT_EQ(num("thirdpart", "kestrel3.thirdpart.gray.failed.req"), 0);
  // Two transfer connections dialled: the first, and one after the failed try closed it; one
  // is pooled now. One heartbeat connection.
  EXPECT_EQ(num("transferconninfo", "kestrel3.create.grpc.transfer.connections"), 2);
  EXPECT_EQ(
      std::get<Nums>(value("transferconninfo", "kestrel3.current.grpc.transfer.connections.num")),
      (Nums{{transfer.addr(), 1}}));
  using Lists = std::map<std::string, std::vector<std::string>>;
  const auto times =
      std::get<Lists>(value("transferconninfo", "kestrel3.current.grpc.transfer.connections.time"));
  ASSERT_EQ(times.size(), 1u);
  // Each pooled connection's time is shown to the second as date and time.
  EXPECT_THAT(times.at(transfer.addr()),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  // The heartbeat pool dialled once, and that connection served both the relayed heartbeat and its
  // reuse.
  EXPECT_EQ(num("hbsconninfo", "kestrel3.create.grpc.hbs.connections"), 1);
  EXPECT_EQ(std::get<Nums>(value("hbsconninfo", "kestrel3.current.grpc.hbs.connections.num")),
            (Nums{{hbs.addr(), 1}}));
}

}  // namespace
}  // namespace agent::http
