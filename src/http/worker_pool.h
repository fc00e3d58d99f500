// The worker threads of one listener, for handlers that may wait (the push routes wait for the
// transfer servers). Threads are started on demand when every one is busy, up to a cap, and
// leave again after a spell without work, measured on the clock they are given; an idle agent
// keeps none.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace agent::http {

class WorkerPool final {
 public:
  WorkerPool(common::Clock& clock, size_t max_threads, std::chrono::milliseconds idle_exit);
  ~WorkerPool();

  // Runs `fn` on an idle thread, on a new one if none is idle and the cap allows, else as soon
  // as a thread is free.
  // False, and `fn` is not run, once the pool is shutting down.
  bool enqueue(std::function<void()> fn);
  // Runs what is queued, then ends and joins every thread. Later enqueues are refused.
  void shutdown();

  size_t Threads();

 private:
  void Work();
  void JoinRetired(std::unique_lock<std::mutex>& lock);
  // Wakes one thread that sleeps for want of work, if any.
  void WakeOne();

  common::Clock& clock_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;  // left after idling, to be joined
  // The threads without a job: all of them count against the queue, and those still asleep
  // are woken through their stop source.
  size_t idle_ = 0;
  std::list<std::stop_source> sleeping_;
  bool stop_ = false;
};

}  // namespace agent::http
