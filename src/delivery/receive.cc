/*
 * Put and PutAll append samples to receiveQueue under queue_mu_, bounded by the queued_ count.
 * StoreMetricValue swaps the whole queue out, moves samples into the pending batch `items` under
 * mu_, and sends when the batch reaches package.size; PackageDataTimer sends whatever is pending
 * on each tick. sendData tries the main side and then the gray side under mu_, spools failed or
 * backed-off batches, and then lets EvaluateBackoff adjust the back-off windows. stop_ ends every
 * wait, after which SpoolAll spools what is left. SpoolAll takes mu_ before queue_mu_, and no path
 * here takes them in the other order.
 */
#include "delivery/receive.h"

#include <cstdio>

#include "common/format.h"
#include "log/logger.h"

namespace agent::delivery {

ReceiveData::ReceiveData(config::ConfigStore& config, common::Clock& clock, common::Random& random,
                         TransferStats& stats, Spool& spool, BatchSenders senders, int64_t queuelen)
    : config_(config),
      clock_(clock),
      random_(random),
      stats_(stats),
      spool_(spool),
      senders_(std::move(senders)),
      queuelen_(queuelen) {}

int64_t ReceiveData::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// False when stop_ is requested before the pause ends.
bool ReceiveData::Sleep(std::chrono::seconds d) { return clock_.SleepFor(d, stop_.get_token()); }

void ReceiveData::Stop() {
  stop_.request_stop();
  queue_not_full_.notify_all();
  queue_not_empty_.notify_all();
}

bool ReceiveData::Put(model::MetricValue mv) {
  return Put(std::make_unique<model::MetricValue>(std::move(mv)));
}

// Example: queuelen_ 0 gives cap 1, so one sample is admitted and the consumer later drops it. The
// wait ends with false if stop_ is requested.
bool ReceiveData::Put(std::unique_ptr<model::MetricValue> mv) {
  // A queue length of 0 still takes one sample at a time; the consumer then drops it.
  const int64_t cap = std::max<int64_t>(queuelen_, 1);
  std::unique_lock lock(queue_mu_);
  if (stop_.stop_requested()) return false;
  if (!queue_not_full_.wait(lock, stop_.get_token(), [&] { return queued_ < cap; })) return false;
  bool was_empty = receiveQueue.empty();
  receiveQueue.push_back(std::move(mv));
  ++queued_;
  lock.unlock();
  // The consumer waits only on an empty queue, so only the step from empty to non-empty needs a
  // notify.
  if (was_empty) queue_not_empty_.notify_one();
  return true;
}

// Queues as many samples as there is room for under each lock hold. On a stop, entries before
// index i have been moved out and are null, while the rest stay in `mvs`.
bool ReceiveData::PutAll(std::vector<std::unique_ptr<model::MetricValue>>& mvs) {
  const int64_t cap = std::max<int64_t>(queuelen_, 1);
  size_t i = 0;
  while (i < mvs.size()) {
    std::unique_lock lock(queue_mu_);
    if (stop_.stop_requested()) return false;
    if (!queue_not_full_.wait(lock, stop_.get_token(), [&] { return queued_ < cap; })) return false;
    bool was_empty = receiveQueue.empty();
    for (; i < mvs.size() && queued_ < cap; ++i) {
      receiveQueue.push_back(std::move(mvs[i]));
      ++queued_;
    }
    lock.unlock();
    if (was_empty) queue_not_empty_.notify_one();
  }
  // Cleared only after every sample was queued.
  mvs.clear();
  return true;
}

// Includes samples the consumer has swapped out but not yet moved into the batch.
size_t ReceiveData::QueueLength() { return static_cast<size_t>(queued_.load()); }

size_t ReceiveData::PendingLength() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(items.size());
}

void ReceiveData::StoreMetricValue(std::stop_token stop) {
  // A random start delay; a stop during it ends the task before it consumes anything.
  if (!clock_.SleepFor(std::chrono::seconds(random_.Intn(10)), stop)) return;
  std::printf("[cache][PackageDataTimer] start consumer data.\n");
  std::fflush(stdout);
  // Forwards the task's stop to Stop so that waits on stop_ end too.
  std::stop_callback wake(stop, [this] { Stop(); });
  std::vector<std::unique_ptr<model::MetricValue>> taken;
  // Taking queue_mu_ once before notifying means any producer that found the queue full under the
  // lock is already waiting, so the notify is not lost.
  auto room = [this] {
    { std::lock_guard lock(queue_mu_); }  // no producer is between its test and its wait
    queue_not_full_.notify_all();
  };
  for (;;) {
    {
      std::unique_lock lock(queue_mu_);
      if (!queue_not_empty_.wait(lock, stop_.get_token(), [&] { return !receiveQueue.empty(); })) {
        return;
      }
      taken.swap(receiveQueue);
    }
    // A negative package size counts as 0, which makes the batch full after every sample, so each
    // sample is sent alone.
    const int64_t size = std::max<int64_t>(config_.Get()->package.size, 0);
    size_t i = 0;
    while (i < taken.size()) {
      bool full = false;
      int64_t dropped = 0;
      {
        std::lock_guard lock(mu_);
        for (; i < taken.size() && !full; ++i) {
          // queued_ never exceeds max(queuelen_, 1), so `left` stays below queuelen_ whenever
          // queuelen_ is at least 1. A sample is dropped only when queuelen_ is 0 or less:
          // queuelen_ 0 with one queued sample gives left 0, which is not below 0.
          int64_t left = --queued_;  // what a one-at-a-time queue would hold now
          if (left < queuelen_) {
            items.AddAllocated(taken[i].release());
            full = items.size() >= size;
          } else {
            ++dropped;
          }
        }
      }
      // Logged after the batch lock is released, one line per dropped sample.
      for (int64_t d = 0; d < dropped; ++d)
        log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
      // The room freed by this stretch is announced before sending, so producers can refill the
      // queue while sendData holds the batch lock.
      room();
      if (full) sendData();
    }
    taken.clear();
  }
}

void ReceiveData::PackageDataTimer(int64_t period_s, std::stop_token stop) {
  // A period below one second is raised to one.
  common::Ticker ticker(clock_, std::chrono::seconds(std::max<int64_t>(period_s, 1)));
  while (ticker.Wait(stop)) {
    if (PendingLength() > 0) sendData();
  }
}

void ReceiveData::appendData(model::MetricValue mv) {
  std::lock_guard lock(mu_);
  *items.Add() = std::move(mv);
}

size_t ReceiveData::startToStore(const std::string& dir) { return spool_.startToStore(dir, items); }

// Counts are kept only once stopping: samples written go to that side's spooled count, and the
// rest of `values` to the lost count.
size_t ReceiveData::Store(bool gray, const MetricValues& values) {
  auto cfg = config_.Get();
  const size_t n =
      spool_.startToStore(gray ? GraySpoolDir(cfg->resend) : SpoolDir(cfg->resend), values);
  if (stop_.stop_requested()) {
    (gray ? spooled_gray_ : spooled_main_) += static_cast<int64_t>(n);
    lost_on_stop_ += static_cast<int64_t>(values.size()) - static_cast<int64_t>(n);
  }
  return n;
}

size_t ReceiveData::SpoolValues(const MetricValues& values, bool main, bool gray) {
  std::lock_guard lock(mu_);
  // Main first, then gray; when only gray is requested, the gray count is returned.
  size_t n = main ? Store(false, values) : 0;
  if (gray) {
    size_t g = Store(true, values);
    if (!main) n = g;
  }
  return n;
}

// Pauses before the second and third tries are random, bounded by 5 and 30 seconds. Each retry
// bumps that side's retry counter in stats_, and the try index is passed to the main sender.
bool ReceiveData::TryThree(bool gray) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ++(gray ? stats_.TransferGrayRetryNum : stats_.TransferRetryNum);
      // A stop during the pause ends the tries; the batch is then spooled.
      if (!Sleep(std::chrono::seconds(random_.Intn(i == 1 ? 5 : 30)))) return false;
    }
    if (stop_.stop_requested()) return false;  // nothing goes out once stopping
    absl::Status st = gray ? senders_.update_gray(&items, stop_.get_token())
                           : senders_.update(&items, i, stop_.get_token());
    if (st.ok()) {
      ++(gray ? state_.SuccessCountGray : state_.SuccessCount);
      return true;
    }
    ++(gray ? state_.FailedCountGray : state_.FailedCount);
    if (gray) {
      log::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", i);
    } else {
      log::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", i);
    }
  }
  return false;
}

void ReceiveData::sendData() {
  int64_t start;
  {
    std::lock_guard lock(mu_);
    start = Now();
    ++state_.ReqCount;
    auto cfg = config_.Get();
    // A back-off window is open when it has been set and has not yet run out: with begin 1000 and
    // len 60, start 1030 spools without a try, and start 1060 tries again.
    auto open = [&](int64_t begin, int64_t len) {
      return begin > 0 && len > 0 && start - begin < len;
    };

    // Once stopping, a batch is spooled whatever resend.enabled says: the agent is going away,
    // not the servers.
    if (open(state_.StartSleepTime, state_.SleepTime)) {
      Store(false, items);  // spooled without a try, whatever resend.enabled says
    } else if (!TryThree(false) && (cfg->resend.enabled || stop_.stop_requested())) {
      // Reached when all three tries failed and resend is on or a stop is requested; otherwise the
      // failed batch is simply cleared below.
      Store(false, items);
    }

    // The gray window works like the main one. Outside it, the gray side is tried only when gray
    // servers are configured.
    if (open(state_.StartSleepTimeGray, state_.SleepTimeGray)) {
      std::printf(
          "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, sleep time: "
          "%lld\n",
          static_cast<long long>(state_.ReqCount), static_cast<long long>(state_.SuccessCountGray),
          static_cast<long long>(state_.FailedCountGray),
          static_cast<long long>(state_.StartSleepTimeGray),
          static_cast<long long>(state_.SleepTimeGray));
      std::fflush(stdout);
      Store(true, items);
    } else if (!cfg->transfer.gray.empty() && !TryThree(true) &&
               (cfg->resend.enabled || stop_.stop_requested())) {
      Store(true, items);
    }
    items.Clear();
  }
  // Evaluated after the batch lock is released.
  EvaluateBackoff(start);
}

size_t ReceiveData::SpoolAll() {
  std::lock_guard lock(mu_);
  {
    std::lock_guard qlock(queue_mu_);
    // Queued samples join the pending batch and the queue count restarts at zero, so the main and
    // gray spools each get one write.
    for (auto& mv : receiveQueue) items.AddAllocated(mv.release());
    receiveQueue.clear();
    queued_ = 0;
  }
  if (items.empty()) return 0;
  const size_t n = Store(false, items);
  if (!config_.Get()->transfer.gray.empty()) Store(true, items);
  items.Clear();
  return n;
}

namespace {
// Steps the window from 0 to 30, 60, 120 and then 300 seconds, where it stays.
int64_t NextLength(int64_t len) {
  switch (len) {
    case 0:
      return 30;
    case 30:
      return 60;
    case 60:
      return 120;
    default:
      return 300;
  }
}
}  // namespace

void ReceiveData::EvaluateBackoff(int64_t start) {
  // Windows are judged only once at least ten requests have been counted since the last
  // evaluation.
  if (state_.ReqCount < 10) return;
  auto side = [&](std::atomic<int64_t>& failed, std::atomic<int64_t>& success,
                  std::atomic<int64_t>& begin, std::atomic<int64_t>& len) {
    // A side with failures whose window has run out gets a new, longer window starting now if it
    // had no success, or has its window lifted if it had any. Example: ten failed requests with no
    // window set give a 30-second window from `start`.
    if (failed > 0 && start - begin > len) {
      if (success == 0) {
        begin = start;
        len = NextLength(len);
      } else {
        begin = 0;
        len = 0;
      }
    }
  };
  side(state_.FailedCount, state_.SuccessCount, state_.StartSleepTime, state_.SleepTime);
  side(state_.FailedCountGray, state_.SuccessCountGray, state_.StartSleepTimeGray,
       state_.SleepTimeGray);
  // Every counter restarts, so the next evaluation sees only requests made after this one.
  state_.ReqCount = 0;
  state_.SuccessCount = 0;
  state_.FailedCount = 0;
  state_.SuccessCountGray = 0;
  state_.FailedCountGray = 0;
}

}  // namespace agent::delivery
