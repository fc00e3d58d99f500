#include "http/worker_pool.h"

#include <system_error>
#include <utility>

#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::http {

WorkerPool::WorkerPool(common::Clock& clock, size_t max_threads,
                       std::chrono::milliseconds idle_exit)
    : clock_(clock), max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stop_) return false;
  jobs_.push_back(std::move(fn));
  // Threads woken but not yet running count as idle until they take a job, so compare with
  // everything queued.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    try {
      std::thread t(&WorkerPool::Work, this);
      std::thread::id id = t.get_id();
      threads_.emplace(id, std::move(t));
    } catch (const std::system_error& e) {
      // Out of threads for now: the job waits for a running thread, or for the next enqueue.
      log::ERRORF("[http] cannot start a request thread: %s", e.what());
    }
  }
  JoinRetired(lock);
  WakeOne();
  return true;
}

void WorkerPool::WakeOne() {
  if (sleeping_.empty()) return;
  sleeping_.front().request_stop();
  sleeping_.pop_front();
}

void WorkerPool::shutdown() {
  std::unique_lock lock(mu_);
  stop_ = true;
  while (!sleeping_.empty()) WakeOne();
  while (!threads_.empty()) {
    std::thread t = std::move(threads_.begin()->second);
    threads_.erase(threads_.begin());
    lock.unlock();
    t.join();
    lock.lock();
  }
  JoinRetired(lock);
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::JoinRetired(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  std::vector<std::thread> done = std::exchange(retired_, {});
  lock.unlock();
  for (auto& t : done) t.join();  // each has returned or is about to
  lock.lock();
}

void WorkerPool::Work() {
  common::SetThreadName("http-worker");
  std::unique_lock lock(mu_);
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // the connection's resources go before the thread waits again
      lock.lock();
      continue;
    }
    if (stop_) return;  // shutdown joins this thread
    // Sleep on the clock until the idle spell is over or a job (or the shutdown) wakes us.
    ++idle_;
    auto me = sleeping_.emplace(sleeping_.end());
    const std::stop_token wake = me->get_token();
    const common::MonoTime until = clock_.Monotonic() + idle_exit_;
    lock.unlock();
    const bool spell_over = clock_.SleepUntil(until, wake);
    lock.lock();
    --idle_;
    if (!wake.stop_requested()) sleeping_.erase(me);  // a waker takes its entry out itself
    if (spell_over && jobs_.empty() && !stop_) {
      // Idle for a whole spell: leave, and let the next enqueue or shutdown join us.
      auto self = threads_.find(std::this_thread::get_id());
      retired_.push_back(std::move(self->second));
      threads_.erase(self);
      return;
    }
  }
}

}  // namespace agent::http
