/*
 * Runs the heartbeat, version-report and kernel-log-rule tasks against scripted calls and a fake
 * clock, checking what each sends, when it sends it, and what it logs. FakeCalls records every
 * beat count and the elapsed second of each rule fetch and version report. Hooks let a test stop a
 * task or look at shared state at the moment of a call. The heartbeat tasks end through FakeCalls'
 * stop source. The rule task ends itself once its script is played out, and ReportVersion returns
 * on its own.
 */
#include "heartbeat/tasks.h"

#include <deque>
#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/logger.h"
#include "log_capture.h"

namespace agent::heartbeat {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Scripted calls: each records when it was made (seconds of the fake clock since the task
// started) and answers from its script. The rule fetch after the last scripted answer ends the
// task.
class FakeCalls final : public HeartbeatCalls {
 public:
  explicit FakeCalls(testing::FakeClock& clock) : clock_(clock), start_(clock.Monotonic()) {}

  absl::StatusOr<kestrel3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, std::string ip,
                                                                      std::stop_token) override {
    counts.push_back(count);
    // The hook runs after the count is recorded, so counts.size() already includes the beat in
    // progress.
    if (on_beat) on_beat(count);
    // A failing beat is still recorded and still uses up its count, so the next beat sends the
    // following number.
    if (failing_counts.contains(count)) return absl::UnavailableError("told to fail");
    kestrel3::HeartbeatAliveResponse r;
    r.set_ip(ip);
    r.set_count(count);
    // The timestamp follows the count, so count 3 answers 1700000003, as the log check below
    // expects.
    r.set_timestamp(1700000000 + count);
    return r;
  }
  absl::StatusOr<kestrel3::KernelLogConfResponse> MineKernelLogKeywords(std::string,
                                                                        std::stop_token) override {
    times.push_back(Elapsed());
    // The hook runs before the next answer is taken, so it sees the cache as the previous answers
    // left it.
    if (on_rules) on_rules();
    if (rules.empty()) {  // the script is played out: end the task
      // The task is run with this source's token, so requesting the stop here ends the rule task
      // after the last scripted answer.
      stop.request_stop();
      return absl::CancelledError("end of script");
    }
    auto next = rules.front();
    rules.pop_front();
    return next;
  }
  absl::StatusOr<kestrel3::MonitorItemsResponse> MinePlugins(std::string,
                                                             std::stop_token) override {
    return kestrel3::MonitorItemsResponse();
  }
  absl::Status ReportVersion(std::string ip, std::string version, std::stop_token) override {
    times.push_back(Elapsed());
    EXPECT_EQ(version, "2.4.5");
    // Counts down, so only the first version_fails reports fail.
    if (version_fails > 0) {
      --version_fails;
      return absl::UnavailableError("down");
    }
    return absl::OkStatus();
  }

  int64_t Elapsed() const {
    // Whole seconds on the monotonic clock since this object was built.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic() - start_).count();
  }

  std::stop_source stop;
  std::vector<int64_t> counts;
  std::set<int64_t> failing_counts;
  std::function<void(int64_t)> on_beat;
  std::deque<absl::StatusOr<kestrel3::KernelLogConfResponse>> rules;
  std::function<void()> on_rules;
  int version_fails = 0;
  std::vector<int64_t> times;

 private:
  testing::FakeClock& clock_;
  common::MonoTime start_;
};

// Ids run from 1 in the order of the short names, and every item gets modify time 99.
kestrel3::KernelLogConfResponse Rules(std::vector<std::string> short_names,
                                      const std::string& session) {
  kestrel3::KernelLogConfResponse r;
  int64_t id = 0;
  for (const auto& s : short_names) {
    auto* k = r.add_klogconfs();
    k->set_id(++id);
    k->set_name("pattern of " + s);
    k->set_content("about " + s);
    k->set_modifytime(99);
    k->set_shortname(s);
  }
  r.set_sessionid(session);
  return r;
}

class TasksTest : public ::testing::Test {
 protected:
  TasksTest() {
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.1";
    config_.Replace(cfg);
    // With auto advance, the tasks' pauses move the fake clock forward instead of blocking, as the
    // elapsed seconds checked below show.
    clock_.set_auto_advance(true);
  }
  testing::FakeClock clock_;
  config::ConfigStore config_;
  FakeCalls calls_{clock_};
};

TEST_F(TasksTest, TheBeatPeriodComesFromTheSettingOr60Seconds) {
  // Each case has its own clock, so sleeps() holds only that case's pauses. The stop comes during
  // the third beat, and each beat is preceded by one pause, so exactly three pauses are expected.
  for (auto [setting, period] : {std::pair{0, 60}, {-5, 60}, {7, 7}}) {
    testing::FakeClock clock;
    clock.set_auto_advance(true);
    FakeCalls calls(clock);
    // Setting 0 and setting -5 both fall back to the 60-second period, while 7 is used as given.
    config_.Update([&](config::GlobalConfig& c) { c.heartbeat.alive_interval = setting; });
    calls.on_beat = [&](int64_t count) {
      if (count == 3) calls.stop.request_stop();
    };
    UpdateHeartbeatAlive(calls, config_, clock, calls.stop.get_token());
    EXPECT_THAT(clock.sleeps(),
                ElementsAre(std::chrono::seconds(period), std::chrono::seconds(period),
                            std::chrono::seconds(period)))
        << "setting " << setting;
  }
}

TEST_F(TasksTest, BeatCountsWrapAfter518400AndFailedBeatsUseUpTheirCount) {
  // Both the second beat and the beat at the wrap count fail, which checks that a failure does not
  // stall or repeat the count.
  calls_.failing_counts = {2, kAliveCountWrap};
  const int64_t beats = kAliveCountWrap + 3;
  testing::LogCapture logs;
  // Half a million beats: only those around the start and the wrap are logged.
  calls_.on_beat = [&](int64_t) {
    const size_t n = calls_.counts.size();
    // The logs are silenced between the fourth beat and the one before the wrap, so only beats
    // around the start and the wrap show up in the captured text.
    if (n == 4) log::SetLogLevel("ERROR");
    if (n == static_cast<size_t>(kAliveCountWrap) - 1) log::SetLogLevel("INFO");
    // The stop is requested inside the last wanted beat, so exactly `beats` calls are made.
    if (n == static_cast<size_t>(beats)) calls_.stop.request_stop();
  };
  UpdateHeartbeatAlive(calls_, config_, clock_, calls_.stop.get_token());

  ASSERT_EQ(calls_.counts.size(), static_cast<size_t>(beats));
  EXPECT_THAT(std::vector<int64_t>(calls_.counts.begin(), calls_.counts.begin() + 3),
              ElementsAre(1, 2, 3));
  EXPECT_THAT(std::vector<int64_t>(calls_.counts.end() - 5, calls_.counts.end()),
              ElementsAre(kAliveCountWrap - 1, kAliveCountWrap, 1, 2, 3));
  for (size_t i = 1; i < calls_.counts.size(); ++i) {
    // Each count must be one more than the previous count or a restart at 1.
    if (calls_.counts[i] != calls_.counts[i - 1] + 1 && calls_.counts[i] != 1) {
      FAIL() << "beat " << i << " sent " << calls_.counts[i] << " after " << calls_.counts[i - 1];
    }
  }
  std::string text = logs.Text();
  const std::string reset =
      "[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!";
  // The first and last positions are equal only when the reset line is logged exactly once.
  EXPECT_EQ(text.find(reset), text.rfind(reset));
  EXPECT_THAT(text, HasSubstr(reset));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed "
                              "in count 2: told to fail"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed "
                              "in count 518400: told to fail"));
  EXPECT_THAT(text, HasSubstr("[INFO][cron][UpdateHeartbeatAlive] Count 3 alive signal got "
                              "response, timestamp: 1700000003, duration:60000000000\n"));
  // The reset comes after the 518400th beat and before the next count 1.
  EXPECT_LT(text.find("in count 518400"), text.find(reset));
  EXPECT_LT(text.find(reset), text.find("Count 1 alive signal", text.find(reset)));
}

TEST_F(TasksTest, TheVersionIsRetriedWithABackOffThenReportedThreeTimes600SecondsApart) {
  calls_.version_fails = 9;  // the server is down for the first nine tries
  testing::LogCapture logs;
  // An empty stop token can never be requested. The task runs until its three reports are done.
  ReportVersion(calls_, config_, clock_, "2.4.5", {});  // returns by itself
  // Pauses of 1, 2, 4 ... seconds, capped at a minute.
  EXPECT_THAT(calls_.times, ElementsAre(1, 2, 4, 8, 16, 32, 64, 124, 184, 244, 844, 1444));
  // 1444 + 600: the task still waits one 600-second period after its third report before it
  // returns.
  EXPECT_EQ(calls_.Elapsed(), 2044);
  EXPECT_THAT(logs.Text(), HasSubstr("[INFO][cron][ReportVersion] Report version success\n"));
}

TEST_F(TasksTest, AnAnswerWithoutRulesKeepsTheRulesInForce) {
  config::KlogConfCache cache;
  std::atomic<bool> inited{true};  // the task starts by setting it false
  // Answers arrive with rules, empty, failing, and with new rules. The fifth fetch finds the
  // script empty and ends the task.
  calls_.rules = {Rules({"oom", "io"}, "s1"), Rules({}, "s2"),
                  absl::UnavailableError("told to fail"), Rules({"panic"}, "s4")};
  // What the watcher would see when each fetch begins.
  std::vector<std::pair<std::vector<std::string>, bool>> seen;
  calls_.on_rules = [&] {
    std::vector<std::string> names;
    for (const auto& k : *cache.Items()) names.push_back(k.ShortName);
    seen.emplace_back(names, inited.load());
  };
  testing::LogCapture logs;
  UpdateKlogConf(calls_, config_, clock_, &cache, inited, calls_.stop.get_token());

  using Seen = std::pair<std::vector<std::string>, bool>;
  EXPECT_THAT(seen,
              ElementsAre(Seen{{}, false}, Seen{{"oom", "io"}, true}, Seen{{"oom", "io"}, true},
                          Seen{{"oom", "io"}, true}, Seen{{"panic"}, true}));
  EXPECT_THAT(*cache.Items(),
              ElementsAre(config::KlogConf{1, "pattern of panic", "about panic", "panic"}));
  EXPECT_TRUE(inited);
  // Fetches are 300 s apart, and the first happens at once.
  EXPECT_THAT(calls_.times, ElementsAre(0, 300, 600, 900, 1200));
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[DEBUG][cron][UpdataKlogConf] 2 klog config updated, count:1\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is "
                              "none,SessionId: \"s2\" (2 bytes)"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdataKlogConf] no klog config be found in count 2: "
                              "SessionId \"s2\" (2 bytes)"));
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][UpdataKlogConf] klog config update failed in count "
                              "3: told to fail"));
}

TEST_F(TasksTest, NoAnswerWithRulesLeavesTheWatcherWaiting) {
  config::KlogConfCache cache;
  std::atomic<bool> inited{true};
  // None of the answers carries rules, so the flag the task cleared at start is never set again.
  calls_.rules = {Rules({}, "s1"), absl::UnavailableError("down"), Rules({}, "s3")};
  UpdateKlogConf(calls_, config_, clock_, &cache, inited, calls_.stop.get_token());
  EXPECT_FALSE(inited);
  EXPECT_TRUE(cache.Items()->empty());
}

TEST_F(TasksTest, TasksEndPromptlyOnStop) {
  // Pauses now block until the stop, so all three tasks stay in their first wait.
  clock_.set_auto_advance(false);
  config::KlogConfCache cache;
  std::atomic<bool> inited{false};
  calls_.rules = {Rules({"oom"}, "s1"), Rules({"oom"}, "s2")};
  std::jthread alive(
      [&](std::stop_token st) { UpdateHeartbeatAlive(calls_, config_, clock_, st); });
  std::jthread version(
      [&](std::stop_token st) { ReportVersion(calls_, config_, clock_, "2.4.5", st); });
  std::jthread rules(
      [&](std::stop_token st) { UpdateKlogConf(calls_, config_, clock_, &cache, inited, st); });
  // The stops are requested only once all three tasks are asleep. The joins returning then shows
  // that a stop cuts a pause short.
  clock_.WaitForSleepers(3);
  alive.request_stop();
  version.request_stop();
  rules.request_stop();
  alive.join();
  version.join();
  rules.join();
  // No beat happens, because each beat is preceded by a full period's pause.
  EXPECT_TRUE(calls_.counts.empty());         // the first beat is a whole period away
  // Only the rule fetch at second 0 is recorded. The version task was still in its pause before
  // the first try.
  EXPECT_THAT(calls_.times, ElementsAre(0));  // the rules are fetched at once
}

}  // namespace
}  // namespace agent::heartbeat
