// The request thread pool on its own: threads on demand up to the cap, idle threads leaving
// after a spell of the pool's clock, and a shutdown that runs what is queued.
#include "http/worker_pool.h"

#include <atomic>
#include <future>

#include "fake_clock.h"
#include "gtest/gtest.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, GrowsToTheCapThenQueues) {
  common::RealClock clock;
  WorkerPool pool(clock, 3, 10s);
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
  common::RealClock clock;
  WorkerPool pool(clock, 4, 50ms);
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
    common::RealClock clock;
    WorkerPool pool(clock, 1, 10s);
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

// Polls `done` for up to five seconds.
template <typename F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The idle spell runs on the pool's clock: a job wakes the idle thread instead of starting a
// second one, the thread stays until the spell is over and leaves then, and a shutdown does not
// wait for a spell to end.
TEST(WorkerPoolTest, IdleSpellRunsOnThePoolsClock) {
  testing::FakeClock clock;
  WorkerPool pool(clock, 4, 30s);
  std::atomic<int> done{0};
  pool.enqueue([&] { ++done; });
  clock.WaitForSleepers(1);
  pool.enqueue([&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == 2; })) << "the idle thread was not woken";
  EXPECT_EQ(pool.Threads(), 1u);

  clock.WaitForSleepers(1);
  clock.Advance(29s);
  EXPECT_EQ(pool.Threads(), 1u);
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; })) << "the idle thread stayed";

  pool.enqueue([&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == 3; }));
  clock.WaitForSleepers(1);
  auto stopped = std::async(std::launch::async, [&] { pool.shutdown(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << "shutdown waited for the spell";
}

}  // namespace
}  // namespace agent::http
