#include "http/stats.h"

#include <cstdlib>
#include <ctime>

#include "collectors/procfs.h"
#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "temp_dir.h"
#include "zone_scope.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string K(std::string_view name) { return std::string(name) + std::string(kStatsTags); }

using testing::ZoneScope;

class StatsTest : public ::testing::Test {
 protected:
  StatsSources Sources(ProcessFacts facts) {
    return StatsSources{transfer_,
                        hbs_,
                        plugins_,
                        push_,
                        {&built_in_, &built_in_latency_, &built_in_max_, &last_upload_},
                        transfer_pool_,
                        hbs_pool_,
                        [this] { return unmarshal_failed_; },
                        own_,
                        std::move(facts)};
  }

  testing::FakeClock clock_;
  common::HostPaths own_{"/"};
  delivery::TransferStats transfer_;
  heartbeat::HeartbeatStats hbs_;
  plugins::PluginStats plugins_;
  PushStats push_;
  std::atomic<int64_t> built_in_{0}, built_in_latency_{0}, built_in_max_{0}, last_upload_{0};
  int64_t unmarshal_failed_ = 0;
  delivery::ServiceAddrs no_addrs_ = [](const std::string&) {
    return absl::StatusOr<std::set<std::string>>(absl::NotFoundError("none"));
  };
  delivery::GrpcCache transfer_pool_{clock_, no_addrs_};
  delivery::GrpcCache hbs_pool_{clock_, no_addrs_};
};

// Right after start: every group and key, all counters 0, empty pools and plugin tables as empty
// objects, the process facts as given, everything sorted.
TEST_F(StatsTest, FreshAgentAnswersEveryKeySorted) {
  ZoneScope zone("UTC-8");
  ProcessFacts facts;
  facts.GetMemUsage = [] { return absl::StatusOr<int64_t>(12); };
  facts.GetCPUPercent = [] { return absl::StatusOr<double>(1.23456); };
  facts.GetCreateTime = [] {
    // 2026-01-02T03:04:05Z and a fraction that is cut off.
    return absl::StatusOr<common::WallTime>(
        common::WallTime(std::chrono::milliseconds(1767323045999)));
  };
  facts.threads = [] { return int64_t{7}; };
  Stats stats(Sources(std::move(facts)));
  const std::string tags = std::string(kStatsTags);
  auto k = [&](const char* name) { return "\"" + std::string(name) + tags + "\":"; };
  const std::string want =
      "{\"buildin\":{" + k("kestrel3.collect.build.current.latency") + "0," +
      k("kestrel3.collect.build.in.data") + "0," + k("kestrel3.collect.build.max.latency") +
      "0},\"data\":{" + k("kestrel3.collect.failed.data") + "0," +
      k("kestrel3.collect.plugin.data") + "0," + k("kestrel3.collect.success.data") + "0," +
      k("kestrel3.collect.total.data") + "0," + k("kestrel3.fill.point.unmarshall.failed.nums") +
      "0," + k("kestrel3.gray.retry.request") + "0," + k("kestrel3.retry.request") +
      "0},\"hbsconninfo\":{" + k("kestrel3.create.grpc.hbs.connections") + "0," +
      k("kestrel3.current.grpc.hbs.connections.num") + "{}," +
      k("kestrel3.current.grpc.hbs.connections.time") + "{}},\"plugin\":{" +
      k("kestrel3.collect.plugin.current.latency") + "{}," +
      k("kestrel3.collect.plugin.failed.num") + "{}," + k("kestrel3.collect.plugin.max.latency") +
      "{}," + k("kestrel3.collect.plugin.skipped.num") + "{}},\"proc\":{" +
      k("kestrel3.collect.LastUploadTime") + "0," + k("kestrel3.collect.cpuPercent") + "1.23," +
      k("kestrel3.collect.memUsage(m)") + "12," + k("kestrel3.collect.startTime") +
      "\"2026-01-02T11:04:05+08:00\"," + k("kestrel3.collect.threads") + "7},\"thirdpart\":{" +
      k("kestrel3.thirdpart.failed.req") + "0," + k("kestrel3.thirdpart.gray.failed.req") + "0," +
      k("kestrel3.thirdpart.gray.invalid.points") + "0," +
      k("kestrel3.thirdpart.gray.success.data") + "0," +
      k("kestrel3.thirdpart.gray.transfer.current.latency") + "0," +
      k("kestrel3.thirdpart.gray.transfer.max.latency") + "0," +
      k("kestrel3.thirdpart.invalid.points") + "0," + k("kestrel3.thirdpart.success.data") + "0," +
      k("kestrel3.thirdpart.transfer.current.latency") + "0," +
      k("kestrel3.thirdpart.transfer.max.latency") + "0},\"transfer\":{" +
      k("kestrel3.collect.transfer.current.latency") + "0," +
      k("kestrel3.collect.transfer.max.latency") + "0},\"transferconninfo\":{" +
      k("kestrel3.create.grpc.transfer.connections") + "0," +
      k("kestrel3.current.grpc.transfer.connections.num") + "{}," +
      k("kestrel3.current.grpc.transfer.connections.time") + "{}}}";
  EXPECT_EQ(stats.Answer(), want);
}

TEST_F(StatsTest, PercentRounding) {
  struct Case {
    double in;
    std::string shown;
  };
  for (Case c : {Case{1.23456, "1.23"}, Case{1.999, "2"}, Case{0.004, "0"}, Case{0.005001, "0.01"},
                 Case{250.5, "250.5"}, Case{0, "0"}}) {
    ProcessFacts facts;
    facts.GetCPUPercent = [&c] { return absl::StatusOr<double>(c.in); };
    Stats stats(Sources(std::move(facts)));
    EXPECT_THAT(stats.Answer(),
                HasSubstr("\"" + K("kestrel3.collect.cpuPercent") + "\":" + c.shown + ","))
        << c.in;
  }
}

// Facts that cannot be read leave their keys out; the thread count is always there.
TEST_F(StatsTest, UnreadableFactsAreLeftOut) {
  ProcessFacts facts;
  facts.GetMemUsage = [] { return absl::StatusOr<int64_t>(absl::NotFoundError("gone")); };
  facts.GetCPUPercent = [] { return absl::StatusOr<double>(absl::NotFoundError("gone")); };
  facts.GetCreateTime = [] {
    return absl::StatusOr<common::WallTime>(absl::NotFoundError("gone"));
  };
  Stats stats(Sources(std::move(facts)));
  stats.setStatsuntime();
  const auto proc = stats.Snapshot().at("proc");
  EXPECT_EQ(proc.size(), 2u);
  EXPECT_TRUE(proc.contains(K("kestrel3.collect.LastUploadTime")));
  EXPECT_GE(std::get<int64_t>(proc.at(K(kThreadsKey))), 1);
  EXPECT_GE(LiveThreads(own_), 1);
  // Unset facts are left out alike.
  Stats bare(Sources({}));
  EXPECT_THAT(bare.Answer(), Not(HasSubstr("memUsage")));
}

// The thread count comes from the tasks listed under the paths handed in (the machine the agent
// runs on in production), at least 1 where none can be read; facts without a count of their own
// show it.
TEST_F(StatsTest, ThreadCountReadUnderTheGivenPaths) {
  testing::TempDir root;
  for (const char* task : {"101", "102", "103"})
    root.Write(std::string("proc/self/task/") + task + "/stat", "");
  EXPECT_EQ(LiveThreads(common::HostPaths(root.path())), 3);
  EXPECT_EQ(LiveThreads(common::HostPaths(root.Join("missing"))), 1);

  own_ = common::HostPaths(root.path());
  Stats stats(Sources({}));
  stats.setStatsuntime();
  EXPECT_EQ(std::get<int64_t>(stats.Snapshot().at("proc").at(K(kThreadsKey))), 3);
}

// More delivered than counted (spooled batches resent after a restart) is still a positive gap.
TEST_F(StatsTest, FailedDataIsTheAbsoluteGap) {
  struct Case {
    int64_t built_in, plugin, delivered;
    double gap;
  };
  for (Case c : {Case{10, 5, 12, 3}, Case{10, 0, 25, 15}, Case{4, 4, 8, 0}}) {
    built_in_ = c.built_in;
    plugins_.PluginProcesNum = c.plugin;
    transfer_.TransferSuccessNum = c.delivered;
    Stats stats(Sources({}));
    stats.setStatsuntime();
    const auto data = stats.Snapshot().at("data");
    EXPECT_EQ(std::get<double>(data.at(K("kestrel3.collect.failed.data"))), c.gap);
    EXPECT_EQ(std::get<int64_t>(data.at(K("kestrel3.collect.total.data"))), c.built_in + c.plugin);
  }
}

// The agent's own facts from a /proc tree: resident pages times the page size in MiB, CPU time
// over the wall time since the start (booted at btime, started 10.5 s later), the start cut to
// the second.
TEST_F(StatsTest, OwnProcessFactsFromProc) {
  ZoneScope zone("UTC0");
  testing::TempDir root;
  root.Write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
  root.Write("proc/4242/stat",
             "4242 (agent (x)) S 1 4242 4242 0 -1 4194560 100 0 0 0 12000 345 0 0 20 0 30 0 1050 "
             "1000000 2600 18446744073709551615\n");
  root.Write("proc/4242/statm", "5000 2600 300 10 0 900 0\n");
  common::HostPaths paths(root.path());
  collectors::ProcFs procfs(paths, collectors::ProcUnits{100, 4096});
  clock_.SetWall(common::WallTime(std::chrono::milliseconds(1700000010500 + 10000 * 1000)));
  Stats stats(Sources(OwnProcessFacts(procfs, 4242, clock_)));
  const std::string answer = stats.Answer();
  EXPECT_THAT(answer, HasSubstr("\"" + K("kestrel3.collect.memUsage(m)") + "\":10,"));
  // 123.45 s of CPU over 10000 s.
  EXPECT_THAT(answer, HasSubstr("\"" + K("kestrel3.collect.cpuPercent") + "\":1.23,"));
  EXPECT_THAT(answer,
              HasSubstr("\"" + K("kestrel3.collect.startTime") + "\":\"2023-11-14T22:13:30Z\""));

  // A process that is gone leaves all three out.
  Stats gone(Sources(OwnProcessFacts(procfs, 4243, clock_)));
  stats.setStatsuntime();
  gone.setStatsuntime();
  EXPECT_EQ(gone.Snapshot().at("proc").size(), 2u);
  EXPECT_EQ(stats.Snapshot().at("proc").size(), 5u);
}

}  // namespace
}  // namespace agent::http
