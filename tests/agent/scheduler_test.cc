#include "agent/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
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

// Seconds after `start`, and what ran then, in the order they ran.
class Timeline {
 public:
  explicit Timeline(FakeClock& clock) : clock_(clock), start_(clock.Monotonic()) {}
  std::function<void()> Mark(std::string what) {
    return [this, what] {
      std::lock_guard lock(mu_);
      events_[what].push_back((clock_.Monotonic() - start_) / 1s);
    };
  }
  CollectorFunc Func(std::string what) {
    return {what, [mark = Mark(what)] {
              mark();
              return Returning("", {1}).fn();
            }};
  }
  std::vector<int64_t> At(const std::string& what) {
    std::lock_guard lock(mu_);
    return events_[what];
  }

 private:
  FakeClock& clock_;
  const common::MonoTime start_;
  std::mutex mu_;
  std::map<std::string, std::vector<int64_t>> events_;
};

// Hands out the pauses it was given, in order, and records what it was asked for.
class Draws final : public common::Random {
 public:
  explicit Draws(std::vector<int64_t> pauses) : pauses_(std::move(pauses)) {}
  int64_t Intn(int64_t n) override {
    asked.push_back(n);
    return pauses_.at(asked.size() - 1);
  }
  std::string Uuid4() override { return ""; }
  std::vector<int64_t> asked;

 private:
  std::vector<int64_t> pauses_;
};

// Moves the clock a second at a time up to `until` seconds after `start`, letting the pool do
// what fell due (but the `busy` jobs that do not end) before each step.
void StepTo(FakeClock& clock, TimerPool& pool, common::MonoTime start, int64_t until,
            int busy = 0) {
  while (clock.Monotonic() - start < std::chrono::seconds(until)) {
    ASSERT_TRUE(testing::PollUntil([&] { return pool.Settled(busy); }, 5s))
        << "waiting for the pool to settle at " << (clock.Monotonic() - start) / 1s << " s";
    clock.Advance(1s);
  }
  ASSERT_TRUE(testing::PollUntil([&] { return pool.Settled(busy); }, 5s))
      << "waiting for the pool to settle at " << until << " s";
}

std::vector<int64_t> Range(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> out;
  for (int64_t s = from; s <= to; s += step) out.push_back(s);
  return out;
}

// The whole schedule of a few groups on one pool: the start offset is drawn once per interval
// (so the groups of one interval pass in the same second), the first pass comes one offset and
// one interval after the start, readings come a second before each pass and right before it
// (at one second: with each pass), and a history refresh runs at start and after each pause.
TEST_F(SchedulerTest, ScheduleOfGroupsReadingsAndRefreshesOnOnePool) {
  Draws draws({20, 3, 0});
  Scheduler scheduler(config_, clock_, draws, stats_, [](model::MetricList&) { return true; });
  Timeline t(clock_);
  const common::MonoTime start = clock_.Monotonic();
  TimerPool pool(clock_, 2);
  std::vector<FuncsAndInterval> mappers = {
      {{t.Func("cpu")}, 60, {t.Mark("cpu read")}},
      {{t.Func("mem")}, 60, {}},
      {{t.Func("df")}, 10, {}},
      {{t.Func("disk")}, 1, {t.Mark("disk read")}},
  };
  std::thread collect([&] { scheduler.Collect(mappers, pool, {}); });
  clock_.WaitForSleepers(1);
  clock_.Advance(1s);  // Collect's first second
  collect.join();
  scheduler.AddHistory(
      pool, [mark = t.Mark("net")](std::stop_token) { mark(); }, [] { return 7s; });
  pool.Start();
  StepTo(clock_, pool, start, 145);
  pool.Stop();

  EXPECT_EQ(draws.asked, (std::vector<int64_t>{60, 10, 1}));
  EXPECT_EQ(t.At("cpu"), (std::vector<int64_t>{81, 141}));  // 1 + 20 + 60
  EXPECT_EQ(t.At("cpu read"), (std::vector<int64_t>{80, 81, 140, 141}));
  EXPECT_EQ(t.At("mem"), t.At("cpu"));
  EXPECT_EQ(t.At("df"), Range(14, 145, 10));  // 1 + 3 + 10
  EXPECT_EQ(t.At("disk"), Range(2, 145, 1));
  EXPECT_EQ(t.At("disk read"), t.At("disk"));
  EXPECT_EQ(t.At("net"), Range(1, 145, 7));
}

// A group whose pass hangs holds one worker: the other groups keep their seconds on the other
// worker, the hung group's ticks are not run beside it, and the tick that fell due while it
// hung runs as soon as it ends (the ones before it are dropped), then the seconds are kept again.
TEST_F(SchedulerTest, ASlowGroupHoldsOneWorkerAndNeverRunsBesideItself) {
  LatestStart random;
  Timeline t(clock_);
  const common::MonoTime start = clock_.Monotonic();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0}, most{0};
  CollectorFunc slow{"slow", [&, mark = t.Mark("slow")] {
                       mark();
                       most = std::max(most.load(), ++inside);
                       std::unique_lock lock(mu);
                       cv.wait(lock, [&] { return release; });
                       --inside;
                       return Returning("", {1}).fn();
                     }};
  TimerPool pool(clock_, 2);
  scheduler_.collect(10, {slow}, pool, start + 10s);
  scheduler_.collect(3, {t.Func("fast")}, pool, start + 3s);
  pool.Start();
  StepTo(clock_, pool, start, 9);
  clock_.Advance(1s);  // 10 s: the slow pass begins and hangs
  StepTo(clock_, pool, start, 35, 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // At 35 s the pass of 30 s runs at once (and, released, ends); 20 s was dropped.
  StepTo(clock_, pool, start, 41);
  pool.Stop();
  EXPECT_EQ(t.At("fast"), Range(3, 41, 3));
  EXPECT_EQ(t.At("slow"), (std::vector<int64_t>{10, 35, 40}));
  EXPECT_EQ(most.load(), 1);
}

// With every worker busy, a refresh that falls due goes ahead of the passes already waiting.
TEST_F(SchedulerTest, AReadingGoesAheadOfWaitingPasses) {
  const common::MonoTime start = clock_.Monotonic();
  std::vector<std::string> order;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  CollectorFunc hang{"hang", [&] {
                       std::unique_lock lock(mu);
                       cv.wait(lock, [&] { return release; });
                       order.push_back("hang");
                       return Returning("", {1}).fn();
                     }};
  auto record = [&](std::string what) {
    return CollectorFunc{what, [&, what] {
                           std::lock_guard lock(mu);
                           order.push_back(what);
                           return Returning("", {1}).fn();
                         }};
  };
  TimerPool pool(clock_, 1);
  scheduler_.collect(5, {hang}, pool, start + 5s);
  scheduler_.collect(7, {record("pass")}, pool, start + 7s);
  pool.Start();
  StepTo(clock_, pool, start, 4);
  clock_.Advance(1s);                 // the hanging pass takes the only worker
  StepTo(clock_, pool, start, 8, 1);  // the pass of 7 s waits for it
  scheduler_.AddHistory(
      pool,
      [&](std::stop_token) {
        std::lock_guard lock(mu);
        order.push_back("refresh");
      },
      [] { return 1h; });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        std::lock_guard lock(mu);
        return order.size() == 3;
      },
      5s))
      << "waiting for the three runs";
  pool.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"hang", "refresh", "pass"}));
}

TEST_F(SchedulerTest, DisabledTransferAddsNoGroupAndARefusingQueueEndsTheGroup) {
  LogCapture logs;
  const common::MonoTime start = clock_.Monotonic();
  Timeline t(clock_);
  std::vector<FuncsAndInterval> mappers = {{{t.Func("agent/funcs.A")}, 1, {}}};
  TimerPool pool(clock_, 1);
  pool.Start();
  config_.Update([](config::GlobalConfig& c) { c.transfer.enabled = false; });
  clock_.set_auto_advance_below(2s);  // Collect's second, and the pool's are not shorter
  scheduler_.Collect(mappers, pool, {});
  EXPECT_TRUE(logs.Contains("[cron][Collect] transfer is disable"));
  clock_.set_auto_advance_below(0s);
  StepTo(clock_, pool, start, 5);
  EXPECT_EQ(t.At("agent/funcs.A").size(), 0u);

  // Delivery is stopping: the group ends after the pass the queue refused.
  accept_ = false;
  scheduler_.collect(1, mappers[0].Fs, pool, clock_.Monotonic() + 1s);
  StepTo(clock_, pool, start, 10);
  EXPECT_EQ(t.At("agent/funcs.A"), (std::vector<int64_t>{6}));
  EXPECT_EQ(Queued().size(), 1u);
  pool.Stop();
}

// The stop ends the scheduling thread's long sleep, the idle workers and a job that waits on
// the clock (as the CPU windows of the history refreshes do), and nothing runs after it.
TEST_F(SchedulerTest, StopEndsTheSchedulerTheWorkersAndAJobWaitingOnTheClock) {
  std::atomic<int> runs{0};
  std::atomic<bool> woke{true};
  TimerPool pool(clock_, 3);
  scheduler_.AddHistory(
      pool,
      [&](std::stop_token st) {
        ++runs;
        woke = clock_.SleepFor(1h, st);
      },
      [] { return 1s; });
  scheduler_.collect(3600, {Returning("agent/funcs.A", {1})}, pool, clock_.Monotonic() + 1h);
  std::stop_source stop;
  pool.Start(stop.get_token());
  clock_.WaitForSleepers(2);  // the scheduling thread and the refresh
  stop.request_stop();
  pool.Stop();  // returns: every thread has ended
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(Queued().size(), 0u);
}

}  // namespace
}  // namespace agent
