// The receive queue and the batch sender: collector groups put samples on a bounded queue, one
// consumer moves them into the pending batch, and the batch goes to the main transfer servers
// (and a copy to the gray ones) when it is full or when the batch timer fires. Batches that
// cannot be delivered are spooled; when deliveries keep failing a growing back-off spools every
// batch at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "absl/status/status.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "delivery/spool.h"
#include "delivery/transfer.h"

namespace agent::delivery {

// The delivery tries: main servers with the number of the try, and the gray copy.
// A stop request cancels a try under way.
struct BatchSenders {
  std::function<absl::Status(MetricValues*, int retry, std::stop_token)> update;
  std::function<absl::Status(MetricValues*, std::stop_token)> update_gray;
};

// Back-off and outcome counters since the last evaluation.
struct DeliveryState {
  std::atomic<int64_t> ReqCount{0};
  std::atomic<int64_t> SuccessCount{0};
  std::atomic<int64_t> FailedCount{0};
  std::atomic<int64_t> SuccessCountGray{0};
  std::atomic<int64_t> FailedCountGray{0};
  std::atomic<int64_t> StartSleepTime{0};
  std::atomic<int64_t> SleepTime{0};
  std::atomic<int64_t> StartSleepTimeGray{0};
  std::atomic<int64_t> SleepTimeGray{0};
};

class ReceiveData {
 public:
  ReceiveData(config::ConfigStore& config, common::Clock& clock, common::Random& random,
              TransferStats& stats, Spool& spool, BatchSenders senders, int64_t queuelen);

  // A producer's put: waits while the queue is full; false once the sender is stopping.
  bool Put(model::MetricValue mv);
  bool Put(std::unique_ptr<model::MetricValue> mv);
  // Puts a collector's whole list, taking the queue's lock once per stretch of room; waits
  // while the queue is full. False (with the rest not queued) once the sender is stopping.
  bool PutAll(std::vector<std::unique_ptr<model::MetricValue>>& mvs);

  // The consumer task (started with the queue length fixed at start).
  void StoreMetricValue(std::stop_token stop);
  // The batch timer task: every `period_s` seconds a non-empty batch is sent.
  void PackageDataTimer(int64_t period_s, std::stop_token stop);

  void appendData(model::MetricValue mv);
  void sendData();
  // Writes the pending batch to the current spool file of `dir`; returns the samples written.
  size_t startToStore(const std::string& dir);

  // Writes `values` that a delivery outside the batch sender (a push) could not make to the
  // main spool and, with `gray`, to the gray spool too (the gray copy is on), taking turns
  // with the batch sender's writes. Returns the samples written to the main spool (with `main`)
  // or else to the gray one.
  size_t SpoolValues(const MetricValues& values, bool main, bool gray);

  // Cancels the call of a send under way without waiting for it (its batch is spooled), makes
  // every later send spool at once, and wakes waiting producers.
  void Stop();
  // After Stop and once the consumer and timer tasks have ended: writes the pending batch and
  // everything still queued to the current spool file (and to the gray spool when the gray copy
  // is on), so a restart loses nothing. Sends nothing. Returns the samples written to the main
  // spool.
  size_t SpoolAll();
  // Samples written to the main and the gray spool since Stop: the batch whose call the stop
  // cut short, what SpoolValues and SpoolAll wrote; and those a failed write lost (both sides).
  struct Spooled {
    int64_t main = 0;
    int64_t gray = 0;
    int64_t lost = 0;
  };
  Spooled SpooledSinceStop() const { return {spooled_main_, spooled_gray_, lost_on_stop_}; }

  const DeliveryState& state() const { return state_; }
  size_t QueueLength();
  size_t PendingLength();

 private:
  int64_t Now() const;
  // Up to three tries on one side; true on success.
  bool TryThree(bool gray);
  // Writes `values` to the main or the gray spool; the caller holds the batch lock.
  size_t Store(bool gray, const MetricValues& values);
  void EvaluateBackoff(int64_t start);
  bool Sleep(std::chrono::seconds d);

  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  TransferStats& stats_;
  Spool& spool_;
  BatchSenders senders_;
  const int64_t queuelen_;
  std::stop_source stop_;

  // The receive queue. The consumer takes everything queued at once, but a sample counts as
  // queued until the consumer has dealt with it, so the queue's length and its drop rule are
  // those of a queue read one sample at a time.
  std::mutex queue_mu_;
  std::condition_variable_any queue_not_empty_, queue_not_full_;
  std::vector<std::unique_ptr<model::MetricValue>> receiveQueue;
  std::atomic<int64_t> queued_{0};

  // The batch lock and the pending batch.
  std::mutex mu_;
  MetricValues items;

  DeliveryState state_;
  std::atomic<int64_t> spooled_main_{0}, spooled_gray_{0}, lost_on_stop_{0};
};

}  // namespace agent::delivery
