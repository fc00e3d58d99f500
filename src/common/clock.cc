#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace agent::common {

bool RealClock::SleepUntil(MonoTime deadline, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies the variable: the wait ends at the deadline or on a stop request.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock),
      period_(period.count() > 0 ? period : std::chrono::seconds(1)),
      next_(clock.Monotonic() + period_) {}

MonoTime Ticker::Next() const {
  const MonoTime now = clock_.Monotonic();
  if (now < next_) return next_;
  return next_ + period_ * ((now - next_) / period_ + 1);
}

bool Ticker::Wait(std::stop_token stop) {
  MonoTime now = clock_.Monotonic();
  if (now < next_) {
    if (!clock_.SleepUntil(next_, stop)) return false;
    now = clock_.Monotonic();
  }
  // Skip every tick that fell due while the consumer was busy, keeping the phase.
  auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
  return !stop.stop_requested();
}

}  // namespace agent::common
