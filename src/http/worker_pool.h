// The request threads of one listener. Each connection holds a thread for as long as it is kept
// alive, so a fixed handful of threads lets a few idle kept-alive clients (a scraper, a pusher
// between batches) lock everyone else out. Threads are started on demand when every one is busy,
// up to a cap, and leave again after a spell without work; an idle agent keeps none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "httplib.h"

namespace agent::http {

class WorkerPool final : public httplib::TaskQueue {
 public:
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  ~WorkerPool() override;

  // Runs `fn` on an idle thread, on a new one if none is idle and the cap allows, else as soon
  // as a thread is free.
  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends and joins every thread. Later enqueues are dropped.
  void shutdown() override;

  size_t Threads();

 private:
  void Work();
  void JoinRetired(std::unique_lock<std::mutex>& lock);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;  // left after idling, to be joined
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace agent::http
