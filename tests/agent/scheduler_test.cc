#include "agent/scheduler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fake_clock.h"
#include "log_capture.h"
#include "subprocess.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;

// Always the largest pause: a group's first pass comes as late as it can.
class LatestStart final : public common::Random {
 public:
  int64_t Intn(int64_t n) override { return n > 0 ? n - 1 : 0; }
  std::string Uuid4() override { return ""; }
};

CollectorFunc Returning(std::string name, std::vector<double> values) {
  return {std::move(name), [values] {
            model::MetricList out;
            for (double v : values) out.push_back(model::NewMetricValue("m", "gauge", {}, v));
            return model::CollectResult(std::move(out));
          }};
}

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.9";
    cfg.transfer.enabled = true;
    config_.Replace(cfg);
  }
  // Waits until the clock has seen `n` sleeps in all, so an advance lands after the sleep began.
  void WaitSleeps(size_t n) {
    ASSERT_TRUE(testing::PollUntil([&] { return clock_.sleeps().size() >= n; }, 5s));
  }
  std::vector<model::MetricValue> Queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }

  config::ConfigStore config_;
  FakeClock clock_;
  LatestStart random_;
  SchedulerStats stats_;
  std::mutex mu_;
  std::vector<model::MetricValue> queued_;
  bool accept_ = true;
  Scheduler scheduler_{config_, clock_, random_, stats_, [this](model::MetricList& items) {
                         std::lock_guard lock(mu_);
                         for (auto& mv : items) queued_.push_back(*mv);
                         return accept_;
                       }};
};

TEST(BuildMappersTest, TableOrderIntervalsAndMissingFamilies) {
  config::GlobalConfig cfg;
  cfg.interval.load = 5;
  cfg.interval.mem = -1;
  cfg.interval.cpu = 0;
  cfg.transfer.interval = 30;
  std::vector<GroupedCollector> funcs = {
      {Group::kLoad, Returning("agent/funcs.LoadAvgMetrics", {})},
      {Group::kCpu, Returning("agent/funcs.CpuMetrics", {})},
      {Group::kOpenFiles, Returning("agent/funcs.OpenFileNum", {})},
  };
  auto mappers = BuildMappers(cfg, funcs);  // no memory collector: its group is left out
  ASSERT_EQ(mappers.size(), 3u);
  EXPECT_EQ(mappers[0].Fs[0].name, "agent/funcs.LoadAvgMetrics");
  EXPECT_EQ(mappers[0].Interval, 5);
  EXPECT_EQ(mappers[1].Fs[0].name, "agent/funcs.CpuMetrics");
  EXPECT_EQ(mappers[1].Interval, 60);
  EXPECT_EQ(mappers[2].Fs[0].name, "agent/funcs.OpenFileNum");
  EXPECT_EQ(mappers[2].Interval, 30);
  funcs.push_back({Group::kMemory, Returning("agent/funcs.MemMetrics", {})});
  EXPECT_EQ(BuildMappers(cfg, funcs)[1].Interval, 60);  // -1 becomes 60 too
  // A group of two functions keeps their call order, and its place in the table.
  funcs.push_back({Group::kSocketsTop, Returning("agent/funcs.Top", {})});
  funcs.push_back({Group::kSocketsTop, Returning("agent/funcs.SocketStatSummaryMetrics", {})});
  mappers = BuildMappers(cfg, funcs);
  ASSERT_EQ(mappers.size(), 5u);
  ASSERT_EQ(mappers[0].Fs.size(), 2u);
  EXPECT_EQ(mappers[0].Fs[0].name, "agent/funcs.Top");
  EXPECT_EQ(mappers[0].Fs[1].name, "agent/funcs.SocketStatSummaryMetrics");
  EXPECT_EQ(mappers[0].Interval, 30);
  EXPECT_EQ(mappers[1].Fs[0].name, "agent/funcs.LoadAvgMetrics");
  // The process group leads the table; the self-metric group runs on interval.agent.
  funcs.push_back({Group::kProcessesPorts, Returning("agent/funcs.PortMetrics", {})});
  funcs.push_back({Group::kProcessesPorts, Returning("f", {})});
  funcs.push_back({Group::kProcessesPorts, Returning("agent/funcs.ProcessStatus", {})});
  funcs.push_back({Group::kAgent, Returning("agent/funcs.AgentMetrics", {})});
  funcs.push_back({Group::kProcessPercent, Returning("agent/funcs.ProcessPercent", {})});
  cfg.interval.agent = 7;
  mappers = BuildMappers(cfg, funcs);
  ASSERT_EQ(mappers.size(), 8u);
  ASSERT_EQ(mappers[0].Fs.size(), 3u);
  EXPECT_EQ(mappers[0].Fs[0].name, "agent/funcs.PortMetrics");
  EXPECT_EQ(mappers[0].Fs[2].name, "agent/funcs.ProcessStatus");
  EXPECT_EQ(mappers[0].Interval, 30);
  EXPECT_EQ(mappers[5].Fs[0].name, "agent/funcs.AgentMetrics");
  EXPECT_EQ(mappers[5].Interval, 7);
  EXPECT_EQ(mappers[6].Fs[0].name, "agent/funcs.ProcessPercent");
  EXPECT_EQ(mappers[7].Fs[0].name, "agent/funcs.OpenFileNum");
}

TEST(GetFunctionNameTest, Table) {
  struct Case {
    std::string_view name, seps, want;
  };
  const Case cases[] = {
      {"agent/funcs.CpuMetrics", "", "agent/funcs.CpuMetrics"},
      {"agent/funcs.CpuMetrics", "/.", "CpuMetrics"},
      {"agent/funcs.CpuMetrics", "/", "funcs.CpuMetrics"},
      {"a.b..", ".", "b"},
      {"", ".", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFunctionName(c.name, c.seps), c.want) << c.name;
}

TEST_F(SchedulerTest, OnePassStampsQueuesAndCounts) {
  LogCapture logs;
  std::vector<CollectorFunc> fs = {
      Returning("agent/funcs.A", {1, 2}),
      {"agent/funcs.Nil", [] { return model::CollectResult(); }},
      Returning("agent/funcs.KernelLog", {}),
      // A slow collector: the pass keeps the second in which it started.
      {"agent/funcs.Slow",
       [this] {
         clock_.Advance(3500ms);
         return Returning("", {3}).fn();
       }},
  };
  const int64_t start = 1700000000;
  ASSERT_TRUE(scheduler_.Pass(15, fs));
  auto q = Queued();
  ASSERT_EQ(q.size(), 3u);
  for (size_t i = 0; i < q.size(); ++i) {
    EXPECT_EQ(q[i].value(), static_cast<double>(i + 1));
    EXPECT_EQ(q[i].endpoint(), "127.0.0.9");
    EXPECT_EQ(q[i].timestamp(), start);
    EXPECT_EQ(q[i].frequency(), 15);
  }
  EXPECT_EQ(stats_.BuiltInProcesNum.load(), 3);
  EXPECT_EQ(stats_.BuiltInCurrentLatency.load(), 3500);
  EXPECT_EQ(stats_.BuiltInMaxLatency.load(), 3500);
  EXPECT_EQ(stats_.LastUploadTime.load(), start + 3);
  EXPECT_TRUE(logs.Contains("[ERROR]"));
  EXPECT_TRUE(logs.Contains("[cron][collect] items is nil, func name: agent/funcs.Nil\n"));
  EXPECT_TRUE(
      logs.Contains("[cron][collect] items length is 0, func name: agent/funcs.KernelLog\n"));

  // An empty pass is counted (0), measured, and leaves the upload time alone.
  ASSERT_TRUE(scheduler_.Pass(15, {Returning("agent/funcs.KernelLog", {})}));
  EXPECT_EQ(stats_.BuiltInProcesNum.load(), 3);
  EXPECT_EQ(stats_.BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(stats_.BuiltInMaxLatency.load(), 3500);
  EXPECT_EQ(stats_.LastUploadTime.load(), start + 3);
}

TEST_F(SchedulerTest, FirstPassWithinTwoIntervalsThenEveryInterval) {
  std::stop_source stop;
  std::thread group(
      [&] { scheduler_.collect(60, {Returning("agent/funcs.A", {1})}, stop.get_token()); });
  WaitSleeps(1);
  clock_.Advance(59s);  // the random pause (59 s here, the longest) has passed
  WaitSleeps(2);
  clock_.Advance(59s);
  EXPECT_EQ(Queued().size(), 0u);
  clock_.Advance(1s);  // 119 s after the start: the first pass
  ASSERT_TRUE(testing::PollUntil([&] { return Queued().size() == 1; }, 5s));
  WaitSleeps(3);
  clock_.Advance(60s);
  ASSERT_TRUE(testing::PollUntil([&] { return Queued().size() == 2; }, 5s));
  EXPECT_EQ(Queued()[1].timestamp() - Queued()[0].timestamp(), 60);
  stop.request_stop();
  group.join();
}

// A group's readings are taken a second before each pass and again right before it: at long
// intervals nothing wakes every second, and the values still describe the last second.
TEST_F(SchedulerTest, ReadingsASecondBeforeEachPassAndRightBeforeIt) {
  const common::MonoTime start = clock_.Monotonic();
  std::vector<int64_t> reads, passes;  // seconds after the start
  auto now = [&] { return static_cast<int64_t>((clock_.Monotonic() - start) / 1s); };
  std::stop_source stop;
  std::thread group([&] {
    scheduler_.collect(60,
                       {{"agent/funcs.A",
                         [&] {
                           passes.push_back(now());
                           return Returning("", {1}).fn();
                         }}},
                       stop.get_token(), {[&] { reads.push_back(now()); }});
  });
  // The random pause (59 s), then one wait up to the reading and one up to the pass, twice.
  const common::Duration steps[] = {59s, 59s, 1s, 59s, 1s};
  for (size_t i = 0; i < std::size(steps); ++i) {
    WaitSleeps(i + 1);
    clock_.Advance(steps[i]);
  }
  WaitSleeps(std::size(steps) + 1);
  stop.request_stop();
  group.join();
  EXPECT_EQ(reads, (std::vector<int64_t>{118, 119, 178, 179}));
  EXPECT_EQ(passes, (std::vector<int64_t>{119, 179}));
}

TEST_F(SchedulerTest, DisabledTransferStartsNoGroupAndARefusingQueueEndsTheGroup) {
  LogCapture logs;
  clock_.set_auto_advance(true);
  config_.Update([](config::GlobalConfig& c) { c.transfer.enabled = false; });
  int started = 0;
  std::vector<FuncsAndInterval> mappers = {{{Returning("agent/funcs.A", {1})}, 1, {}}};
  scheduler_.Collect(mappers, [&](auto) { ++started; }, {});
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(logs.Contains("[cron][Collect] transfer is disable"));

  config_.Update([](config::GlobalConfig& c) { c.transfer.enabled = true; });
  scheduler_.Collect(mappers, [&](auto) { ++started; }, {});
  EXPECT_EQ(started, 1);

  accept_ = false;  // delivery is stopping: the group task returns instead of spinning
  scheduler_.collect(1, mappers[0].Fs, {});
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(SchedulerTest, HistoryLoopRefreshesEverySecondUntilStopped) {
  std::stop_source stop;
  int runs = 0;
  std::thread loop([&] { scheduler_.InitDataHistory({[&] { ++runs; }}, stop.get_token()); });
  for (size_t i = 1; i <= 3; ++i) {
    WaitSleeps(i);
    clock_.Advance(1s);
  }
  WaitSleeps(4);
  stop.request_stop();
  loop.join();
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace agent
