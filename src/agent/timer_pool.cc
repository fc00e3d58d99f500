/*
 * Runs recurring jobs on one scheduling thread and a fixed set of workers, all sharing state under
 * mu_. Add and Arm put a job either into the time-ordered heap or, when it is already due,
 * straight into its lane's queue. The scheduling thread moves due heap entries into the lanes,
 * wakes idle workers and sleeps until the next due time. Workers take readings before passes, run
 * the job unlocked and re-arm it at the time it returns.
 */
#include "agent/timer_pool.h"

#include <algorithm>
#include <chrono>

#include "common/thread_name.h"

namespace agent {

TimerPool::TimerPool(common::Clock& clock, int workers, std::string name)
    : clock_(clock), workers_(workers > 0 ? workers : 1), name_(std::move(name)) {}

TimerPool::~TimerPool() { Stop(); }

void TimerPool::Start(std::stop_token stop) {
  if (!threads_.empty()) return;
  // The caller's token only forwards into stop_, so Stop() and an outside request end the threads
  // the same way.
  link_.emplace(std::move(stop), [this] { stop_.request_stop(); });
  threads_.emplace_back([this] { Schedule(); });
  for (int i = 1; i <= workers_; ++i) threads_.emplace_back([this, i] { Work(i); });
}

void TimerPool::Stop() {
  stop_.request_stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool TimerPool::Settled(int busy) {
  std::lock_guard lock(mu_);
  const bool waiting = !readings_.empty() || !passes_.empty();
  return asleep_ && deadline_ > clock_.Monotonic() && running_ == busy &&
         (!waiting || running_ == workers_);
}

void TimerPool::Add(common::MonoTime first, Lane lane, Job job) {
  std::lock_guard lock(mu_);
  Arm(std::make_shared<Entry>(Entry{std::move(job)}), {first, lane});
  ready_cv_.notify_one();
}

void TimerPool::Arm(std::shared_ptr<Entry> entry, Next next) {
  // An already due time makes the entry ready at once; this is how a job that overran its next
  // time runs again right after it ends.
  if (next.at <= clock_.Monotonic()) {
    MakeReady(std::move(entry), next.lane);
    return;
  }
  timers_.push({next.at, seq_++, next.lane, std::move(entry)});
  if (next.at < deadline_) {
    // The scheduling thread's sleep is cut short; it is no longer asleep until `deadline_`.
    wake_.request_stop();
    deadline_ = common::MonoTime::min();
  }
}

void TimerPool::MakeReady(std::shared_ptr<Entry> entry, Lane lane) {
  (lane == Lane::kReading ? readings_ : passes_).push_back(std::move(entry));
}

void TimerPool::Schedule() {
  common::SetThreadName(name_ + "-sched");
  const std::stop_token stop = stop_.get_token();
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const common::MonoTime now = clock_.Monotonic();
    int ready = 0;
    while (!timers_.empty() && timers_.top().at <= now) {
      Timer t = timers_.top();
      timers_.pop();
      MakeReady(std::move(t.entry), t.lane);
      ++ready;
    }
    // Only as many workers as can take something, and after the lock is given up, so that
    // none wakes just to wait for it.
    const int wake_workers = std::min(ready, idle_);
    // With nothing armed, a long sleep that any Add cuts short.
    deadline_ = timers_.empty() ? now + std::chrono::hours(24) : timers_.top().at;
    // A fresh source for each sleep, so a wake requested for an earlier sleep cannot end this one;
    // Arm requests it through wake_.
    std::stop_source wake;
    wake_ = wake;
    const common::MonoTime deadline = deadline_;
    asleep_ = true;
    lock.unlock();
    for (int i = 0; i < wake_workers; ++i) ready_cv_.notify_one();
    {
      // The callback also ends the sleep when the pool stops, so Stop does not wait out a deadline
      // up to a day away.
      std::stop_callback on_stop(stop, [wake]() mutable { wake.request_stop(); });
      clock_.SleepUntil(deadline, wake.get_token());
    }
    lock.lock();
    asleep_ = false;
  }
}

void TimerPool::Work(int index) {
  common::SetThreadName(name_ + "-pool-" + std::to_string(index));
  const std::stop_token stop = stop_.get_token();
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_cv_.wait(lock, stop, [this] { return !readings_.empty() || !passes_.empty(); });
    --idle_;
    if (stop.stop_requested()) return;
    std::deque<std::shared_ptr<Entry>>& lane = readings_.empty() ? passes_ : readings_;
    std::shared_ptr<Entry> entry = std::move(lane.front());
    lane.pop_front();
    ++running_;
    lock.unlock();
    // The entry sits in no queue while its job runs, so it cannot be handed out twice; a job
    // returning no Next is not re-armed and its entry is dropped.
    std::optional<Next> next = entry->job(stop);
    lock.lock();
    --running_;
    if (next && !stop.stop_requested()) {
      Arm(std::move(entry), *next);
      // This worker takes one of the jobs ready now; an idle one takes the next.
      if (readings_.size() + passes_.size() > 1 && idle_ > 0) ready_cv_.notify_one();
    }
  }
}

}  // namespace agent
