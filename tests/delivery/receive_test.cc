/*
 * Tests ReceiveData, which queues metric samples from producers, groups them into batches of
 * package.size and sends each batch through a main sender and, when transfer.gray is set, a gray
 * one. Repeated failures open a back-off window in which batches go to that side's spool directory
 * instead of being tried. Stop turns producers away, after which SpoolAll writes the pending batch
 * and the queue to disk. The fixture's senders record calls and batch sizes and fail on demand,
 * the fake clock sets the wall time, and NoPauses makes every random delay zero.
 */
#include "delivery/receive.h"

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::delivery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pauses of 0 seconds, so time moves only when the test moves it.
class NoPauses final : public common::Random {
 public:
  // Every random wait is 0, so back-off windows depend only on the wall times the test sets.
  int64_t Intn(int64_t) override { return 0; }
  std::string Uuid4() override { return "00000000-0000-4000-8000-000000000000"; }
};

model::MetricValue Sample(int i) {
  model::MetricValue mv;
  mv.set_metric("m");
  mv.set_value(i);
  return mv;
}

// One spooled sample is one line, so this sums lines over every file in the directory, and a
// directory not yet made counts as 0.
size_t SpooledLines(const std::string& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string text = testing::ReadFile(e.path());
    n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return n;
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::GlobalConfig cfg;
    cfg.package.size = 100;
    cfg.resend.enabled = true;
    // Spool files are split every 60 seconds and kept for an hour; both spool directories live in
    // the test's temporary directory.
    cfg.resend.splittime = 60;
    cfg.resend.retentiontime = 3600;
    cfg.resend.datadir = dir_.Join("spool");
    cfg.resend.datadirgray = dir_.Join("spool_gray");
    config_.Replace(cfg);
    // Wall time starts at 1000 seconds, the origin of the back-off walk below.
    At(1000);
  }
  void At(int64_t t) { clock_.SetWall(common::WallTime(std::chrono::seconds(t))); }
  std::unique_ptr<ReceiveData> Make(int64_t queuelen = 1000) {
    // The main sender records each batch's size and fails while main_ok_ is false; its int
    // argument is not used.
    BatchSenders senders{[this](MetricValues* v, int, std::stop_token) {
                           std::lock_guard lock(mu_);
                           ++main_calls_;
                           batches_.push_back(v->size());
                           return main_ok_ ? absl::OkStatus() : absl::UnavailableError("main down");
                         },
                         [this](MetricValues*, std::stop_token) {
                           std::lock_guard lock(mu_);
                           ++gray_calls_;
                           return gray_ok_ ? absl::OkStatus() : absl::UnavailableError("gray down");
                         }};
    return std::make_unique<ReceiveData>(config_, clock_, random_, stats_, spool_, senders,
                                         queuelen);
  }
  // Each run appends one sample and sends at once, so every run is a one-sample batch and a single
  // request.
  void Runs(ReceiveData& rd, int n) {
    for (int i = 0; i < n; ++i) {
      rd.appendData(Sample(i));
      rd.sendData();
    }
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  NoPauses random_;
  config::ConfigStore config_;
  TransferStats stats_;
  // The spool's own resend sender always succeeds and is not what these tests watch.
  Spool spool_{config_, clock_, random_, stats_,
               [](MetricValues*, bool, int, std::stop_token) { return absl::OkStatus(); }};
  std::mutex mu_;
  std::vector<int> batches_;
  int main_calls_ = 0, gray_calls_ = 0;
  bool main_ok_ = true, gray_ok_ = true;
};

TEST_F(ReceiveTest, BatchesLeaveWhenFullAndTheRestOnTheNextTick) {
  auto rd = Make();
  // Only sleeps shorter than 11 seconds advance by themselves, which covers the consumer's random
  // start delay and nothing longer.
  clock_.set_auto_advance_below(11s);  // the consumer's random start delay
  std::jthread consumer([&](std::stop_token st) { rd->StoreMetricValue(st); });
  // With batches of 100, 250 samples send two full batches at once and leave 50 pending.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(rd->Put(Sample(i)));
  ASSERT_TRUE(
      testing::PollUntil([&] { return rd->QueueLength() == 0 && rd->PendingLength() == 50; }));
  EXPECT_EQ(batches_, (std::vector<int>{100, 100}));
  // A timer with a 5-second period sends the pending 50 on its next tick.
  std::jthread timer([&](std::stop_token st) { rd->PackageDataTimer(5, st); });
  ASSERT_TRUE(testing::PollUntil([&] {
    std::lock_guard lock(mu_);
    return batches_.size() == 3;
  }));
  EXPECT_EQ(batches_.back(), 50);
  rd->Stop();
}

TEST_F(ReceiveTest, AQueueLengthOfZeroDropsEverySample) {
  // A queue length of 0 makes the consumer drop each sample it takes and log the overflow.
  auto rd = Make(0);
  clock_.set_auto_advance_below(11s);
  testing::LogCapture logs;
  std::jthread consumer([&](std::stop_token st) { rd->StoreMetricValue(st); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd->Put(Sample(i)));
  ASSERT_TRUE(testing::PollUntil([&] { return rd->QueueLength() == 0; }));
  EXPECT_TRUE(testing::PollUntil(
      [&] { return logs.Contains("[cache][StoreMetricValue] receiveQueue len exceed!"); }));
  EXPECT_EQ(rd->PendingLength(), 0u);
  rd->Stop();
}

// A failing run tries the main sender three times. Every tenth request, counting those spooled
// during a window, is judged: if all failed, the next window length opens from now; a success
// among failures lifts the window; no failure changes nothing. Lengths go 30, 60, 120, 300 and
// stay at 300.
TEST_F(ReceiveTest, TheBackOffWalk) {
  auto rd = Make();
  main_ok_ = false;
  const auto& st = rd->state();
  struct Step {
    int64_t at;
    int runs;
    int64_t want_len;
    int64_t want_start;
    int want_tries;  // main tries made by these runs
  } steps[] = {
      {1000, 10, 30, 1000, 30},  // ten failing runs open 30 s
      {1010, 1, 30, 1000, 0},    // while open: spooled without a try
      {1031, 9, 60, 1031, 27},   // ran out, failing again: 60
      {1092, 10, 120, 1092, 30}, {1213, 10, 300, 1213, 30},
      {1514, 10, 300, 1514, 30},  // 300 stays 300
  };
  for (const auto& s : steps) {
    At(s.at);
    int before = main_calls_;
    size_t spooled = SpooledLines(dir_.Join("spool"));
    Runs(*rd, s.runs);
    EXPECT_EQ(st.SleepTime, s.want_len) << "at " << s.at;
    EXPECT_EQ(st.StartSleepTime, s.want_start) << "at " << s.at;
    EXPECT_EQ(main_calls_ - before, s.want_tries) << "at " << s.at;
    // With resend on, every run spools its sample, whether it failed its tries or came during a
    // window.
    EXPECT_EQ(SpooledLines(dir_.Join("spool")) - spooled, static_cast<size_t>(s.runs))
        << "at " << s.at;
  }
  // A success among failures lifts it.
  At(1815);
  Runs(*rd, 9);
  main_ok_ = true;
  Runs(*rd, 1);
  EXPECT_EQ(st.SleepTime, 0);
  EXPECT_EQ(st.StartSleepTime, 0);
  // Each failing run makes three tries, two of them retries; the run spooled in the window and the
  // final successful run add none.
  EXPECT_EQ(stats_.TransferRetryNum, 2 * (10 + 9 + 10 + 10 + 10 + 9 + 0) + 2 * 0);
}

TEST_F(ReceiveTest, CleanRunsAfterABackOffKeepItsLength) {
  auto rd = Make();
  main_ok_ = false;
  Runs(*rd, 10);
  ASSERT_EQ(rd->state().SleepTime, 30);
  At(1031);
  main_ok_ = true;
  Runs(*rd, 10);  // no failed try: the evaluation changes nothing
  EXPECT_EQ(rd->state().SleepTime, 30);
  At(1040);
  main_ok_ = false;
  Runs(*rd, 10);
  // Clean runs left the length at 30 without resetting the sequence, so the next failing round
  // opens 60.
  EXPECT_EQ(rd->state().SleepTime, 60);  // the next length, not 30 again
}

TEST_F(ReceiveTest, TheGrayCopyHasItsOwnBackOffAndSpool) {
  config_.Update([](config::GlobalConfig& c) { c.transfer.gray = "/gray"; });
  auto rd = Make();
  gray_ok_ = false;
  Runs(*rd, 10);
  EXPECT_EQ(main_calls_, 10);  // main deliveries go on undisturbed
  // Ten failing runs make three gray tries each, while main succeeds once per run and its back-off
  // stays closed.
  EXPECT_EQ(gray_calls_, 30);
  EXPECT_EQ(rd->state().SleepTimeGray, 30);
  EXPECT_EQ(rd->state().SleepTime, 0);
  ::testing::internal::CaptureStdout();
  Runs(*rd, 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      out,
      ::testing::HasSubstr(
          "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: 1000, sleep time: 30"));
  EXPECT_EQ(gray_calls_, 30);
  // Ten failed gray copies plus the one spooled during the gray window make 11 lines; main
  // succeeded throughout, so its spool is empty.
  EXPECT_EQ(SpooledLines(dir_.Join("spool_gray")), 11u);
  EXPECT_EQ(SpooledLines(dir_.Join("spool")), 0u);
}

TEST_F(ReceiveTest, WithoutResendFailedBatchesAreDroppedUntilTheBackOffSpoolsThem) {
  config_.Update([](config::GlobalConfig& c) { c.resend.enabled = false; });
  auto rd = Make();
  main_ok_ = false;
  Runs(*rd, 10);
  EXPECT_EQ(SpooledLines(dir_.Join("spool")), 0u);
  Runs(*rd, 1);
  // With resend off the ten failing runs spool nothing; once the window is open the next run is
  // spooled.
  EXPECT_EQ(SpooledLines(dir_.Join("spool")), 1u);
}

TEST_F(ReceiveTest, StoppingSpoolsThePendingBatchAndTheQueueAndSendsNothing) {
  config_.Update([](config::GlobalConfig& c) {
    c.transfer.gray = "/gray";
    // A batch size of 1000 keeps the appended samples pending instead of sending them.
    c.package.size = 1000;
  });
  auto rd = Make();
  for (int i = 0; i < 5; ++i) rd->appendData(Sample(i));         // the pending batch
  for (int i = 5; i < 12; ++i) ASSERT_TRUE(rd->Put(Sample(i)));  // still queued
  rd->Stop();
  EXPECT_FALSE(rd->Put(Sample(99)));  // producers are turned away
  // The 5 pending and 7 queued samples make 12, and with gray set each is written to both spools.
  EXPECT_EQ(rd->SpoolAll(), 12u);
  EXPECT_EQ(SpooledLines(dir_.Join("spool")), 12u);
  EXPECT_EQ(SpooledLines(dir_.Join("spool_gray")), 12u);
  EXPECT_EQ(main_calls_ + gray_calls_, 0);
  rd->sendData();  // a send after the stop makes no try either; its (empty) batch stays local
  EXPECT_EQ(main_calls_ + gray_calls_, 0);
}

// Every value of the spool files of `dir`, one entry per line.
std::multiset<int> SpooledValues(const std::string& dir) {
  std::multiset<int> values;
  if (!fs::exists(dir)) return values;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string text = testing::ReadFile(e.path());
    // Each line is parsed back as a MetricValue so the test checks which samples arrived, not just
    // how many.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      model::MetricValue mv;
      EXPECT_TRUE(model::MetricValueFromJson(text.substr(at, nl - at), &mv).ok());
      values.insert(static_cast<int>(mv.value()));
    }
  }
  return values;
}

// The way out with the server stalled: the batch whose call hangs and everything queued behind
// it land in the spool, each sample once, also with resend off; nothing is tried after the stop,
// and the count of what was written is exact.
TEST_F(ReceiveTest, AStopWithTheCallStalledSpoolsTheBatchInFlightAndTheQueueEachOnce) {
  config_.Update([](config::GlobalConfig& c) {
    c.package.size = 10;
    c.resend.enabled = false;
  });
  std::atomic<int> calls{0};
  std::atomic<bool> in_call{false};
  BatchSenders stalled{[&](MetricValues*, int, std::stop_token st) {
                         ++calls;
                         in_call = true;
                         // A server that never answers: only the stop ends the call.
                         std::mutex mu;
                         std::condition_variable_any cv;
                         std::unique_lock lock(mu);
                         // The wait ends only when the token handed to the sender is stopped, so
                         // the batch stays in flight until Stop.
                         cv.wait(lock, st, [] { return false; });
                         return absl::CancelledError("stopped");
                       },
                       [&](MetricValues*, std::stop_token) {
                         ++calls;
                         return absl::OkStatus();
                       }};
  ReceiveData rd(config_, clock_, random_, stats_, spool_, stalled, 1000);
  clock_.set_auto_advance_below(11s);  // the consumer's random start delay
  std::jthread consumer([&](std::stop_token st) { rd.StoreMetricValue(st); });
  // 57 is not a multiple of the batch size of 10, so a partial batch is left over as well as the
  // one in flight.
  constexpr int kSamples = 57;
  for (int i = 0; i < kSamples; ++i) ASSERT_TRUE(rd.Put(Sample(i)));
  ASSERT_TRUE(testing::PollUntil([&] { return in_call.load(); }));
  rd.Stop();
  // Joining first means the consumer has finished with the batch in flight before SpoolAll writes
  // the rest.
  consumer.join();
  rd.SpoolAll();
  EXPECT_EQ(calls, 1) << "a send was tried after the stop";

  std::multiset<int> want;
  for (int i = 0; i < kSamples; ++i) want.insert(i);
  // A multiset comparison: each of the 57 values must appear exactly once, with none lost or
  // doubled.
  EXPECT_EQ(SpooledValues(dir_.Join("spool")), want);
  EXPECT_EQ(rd.SpooledSinceStop().main, kSamples);
  EXPECT_EQ(rd.SpooledSinceStop().gray, 0);
  EXPECT_EQ(rd.SpooledSinceStop().lost, 0);
}

TEST_F(ReceiveTest, TheWayOutCountsOnlyWhatReachedTheSpool) {
  // The spool directory cannot be made: a plain file stands in its place.
  std::string blocked = dir_.Write("blocked", "x");
  config_.Update([&](config::GlobalConfig& c) { c.resend.datadir = blocked + "/spool"; });
  auto rd = Make();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rd->Put(Sample(i)));
  rd->Stop();
  EXPECT_EQ(rd->SpoolAll(), 0u);
  EXPECT_EQ(rd->SpooledSinceStop().main, 0);
  // All five samples failed to reach the spool, so all are counted as lost and none as written.
  EXPECT_EQ(rd->SpooledSinceStop().lost, 5);
}

TEST_F(ReceiveTest, SpoolValuesWritesTheSidesItIsAsked) {
  MetricValues values;
  for (int i = 0; i < 4; ++i) *values.Add() = Sample(i);
  auto rd = Make();
  // The return counts the values passed, 4, whichever sides are written, while each side's line
  // count grows on every call that includes it.
  EXPECT_EQ(rd->SpoolValues(values, true, false), 4u);
  EXPECT_EQ(rd->SpoolValues(values, false, true), 4u);
  EXPECT_EQ(rd->SpoolValues(values, true, true), 4u);
  EXPECT_EQ(SpooledLines(dir_.Join("spool")), 8u);
  EXPECT_EQ(SpooledLines(dir_.Join("spool_gray")), 8u);
  // Before the stop nothing counts as written on the way out.
  EXPECT_EQ(rd->SpooledSinceStop().main + rd->SpooledSinceStop().gray, 0);
  rd->Stop();
  rd->SpoolValues(values, true, true);
  // After the stop the same call counts its 4 values for each side written.
  EXPECT_EQ(rd->SpooledSinceStop().main, 4);
  EXPECT_EQ(rd->SpooledSinceStop().gray, 4);
}

}  // namespace
}  // namespace agent::delivery
