/*
 * Tests three helpers: a Ticker driven by a fake clock, a RealClock sleep that a stop token can
 * end early, and the UUID and bounded-integer output of RealRandom.
 */
#include "common/clock.h"

#include "common/random.h"

#include <thread>

#include "fake_clock.h"
#include "gtest/gtest.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, SlowConsumerFindsOneTickPendingAndMissedTicksAreDropped) {
  testing::FakeClock clock;
  // With auto advance on, a wait moves the fake clock forward instead of blocking, so the first
  // Wait ends exactly 10 s after start.
  clock.set_auto_advance(true);
  Ticker ticker(clock, 10s);
  MonoTime start = clock.Monotonic();
  ASSERT_TRUE(ticker.Wait({}));
  EXPECT_EQ(clock.Monotonic() - start, 10s);
  // The consumer works for 35 s: the tick due at 20 s is delivered at once, those at 30 s and
  // 40 s are dropped, and the phase is kept.
  clock.Advance(35s);
  ASSERT_TRUE(ticker.Wait({}));
  // 10 s plus 35 s of work gives 45 s: the overdue tick is returned with no further waiting.
  EXPECT_EQ(clock.Monotonic() - start, 45s);
  ASSERT_TRUE(ticker.Wait({}));
  // The next tick lands at 50 s, not 55 s, because ticks stay on multiples of 10 s from start.
  EXPECT_EQ(clock.Monotonic() - start, 50s);
}

TEST(RealClockTest, SleepEndsAtOnceWhenStopIsRequested) {
  RealClock clock;
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto before = std::chrono::steady_clock::now();
  // False means the sleep was cut short; the 30 s bound only has to be far above the 50 ms before
  // the stop.
  EXPECT_FALSE(clock.SleepFor(std::chrono::hours(1), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  t.join();
  // With no token the sleep runs its full length and reports true.
  EXPECT_TRUE(clock.SleepFor(1ms));
}

TEST(RandomTest, UuidsAreVersionFourAndIntnStaysInRange) {
  RealRandom r;
  for (int i = 0; i < 100; ++i) {
    std::string u = r.Uuid4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4') << u;
    // Position 19 carries the variant bits, so it can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    int64_t v = r.Intn(3);
    EXPECT_TRUE(v >= 0 && v < 3);
  }
  // A bound of zero yields 0 rather than an error.
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_NE(r.Uuid4(), r.Uuid4());
}

}  // namespace
}  // namespace agent::common
