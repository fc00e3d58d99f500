// The request thread pool on its own: threads on demand up to the cap, idle threads leaving,
// and a shutdown that runs what is queued.
#include "http/worker_pool.h"

#include <atomic>
#include <future>

#include "gtest/gtest.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, GrowsToTheCapThenQueues) {
  WorkerPool pool(3, 10s);
  EXPECT_EQ(pool.Threads(), 0u);  // nothing started before the first job
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    pool.enqueue([&, gate] {
      ++started;
      gate.wait();
      ++done;
    });
  }
  while (started < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.Threads(), 3u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 3);  // two wait for a free thread
  release.set_value();
  while (done < 5) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(WorkerPoolTest, IdleThreadsLeaveAndComeBack) {
  WorkerPool pool(4, 50ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.enqueue([&] {
      std::this_thread::sleep_for(20ms);
      ++done;
    });
  }
  while (done < 4) std::this_thread::sleep_for(1ms);
  while (pool.Threads() > 0) std::this_thread::sleep_for(5ms);
  pool.enqueue([&] { ++done; });  // joins the retired threads and starts a new one
  while (done < 5) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPoolTest, ShutdownRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, 10s);
    for (int i = 0; i < 10; ++i) {
      pool.enqueue([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    pool.shutdown();
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(pool.Threads(), 0u);
    pool.enqueue([&] { ++done; });  // dropped after shutdown
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace agent::http
