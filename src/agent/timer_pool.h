// One scheduling thread and a small fixed pool of workers for the agent's recurring jobs (the
// collector groups, the readings before their passes, the history refreshes): the scheduling
// thread sleeps on the clock until the first job is due and hands due jobs to the workers, so
// the number of threads does not grow with the number of groups.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace agent {

class TimerPool {
 public:
  // Enough for the passes of the groups that share an interval to run side by side with one
  // worker left for the readings and refreshes between them.
  static constexpr int kDefaultWorkers = 3;

  // Due readings go to a free worker ahead of due passes: a reading waits for a worker, never
  // for the passes queued before it.
  enum class Lane { kReading, kPass };
  struct Next {
    common::MonoTime at;
    Lane lane;
  };
  // One run of a recurring job, on a worker. Returns when (monotonic time) and in which lane it
  // runs next; nothing ends it. A job is never handed out again before its run has returned, so
  // it never runs twice at once; one due while it runs starts as soon as it ends.
  using Job = std::function<std::optional<Next>(std::stop_token)>;

  // Threads are named "<name>-sched" and "<name>-pool-1" ... (at most 15 characters).
  TimerPool(common::Clock& clock, int workers = kDefaultWorkers, std::string name = "col");
  ~TimerPool();
  TimerPool(const TimerPool&) = delete;
  TimerPool& operator=(const TimerPool&) = delete;

  // Starts the threads; they end when `stop` is requested or at Stop().
  void Start(std::stop_token stop = {});
  // Adds a job, first due at `first`; before or after Start.
  void Add(common::MonoTime first, Lane lane, Job job);
  // Requests the stop (running jobs see it on their token) and joins every thread.
  void Stop();

  // For tests on a fake clock: whether everything due by the clock's time has been handed out
  // and has ended but `busy` jobs still running, with the scheduling thread asleep until a
  // later time. Jobs left waiting because every worker is busy count as handed out.
  bool Settled(int busy = 0);

 private:
  struct Entry {
    Job job;
  };
  struct Timer {
    common::MonoTime at;
    uint64_t seq;  // equal times keep the order they were armed in
    Lane lane;
    std::shared_ptr<Entry> entry;
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void Schedule();
  void Work(int index);
  // Both under mu_.
  void Arm(std::shared_ptr<Entry> entry, Next next);
  void MakeReady(std::shared_ptr<Entry> entry, Lane lane);

  common::Clock& clock_;
  const int workers_;
  const std::string name_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;

  std::mutex mu_;
  std::condition_variable_any ready_cv_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::deque<std::shared_ptr<Entry>> readings_, passes_;
  uint64_t seq_ = 0;
  // The scheduling thread's current sleep: its end and the source that cuts it short.
  common::MonoTime deadline_ = common::MonoTime::min();
  bool asleep_ = false;
  std::stop_source wake_;
  int running_ = 0;
  int idle_ = 0;  // workers waiting for a job

  std::vector<std::thread> threads_;
};

}  // namespace agent
