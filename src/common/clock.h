// Time seam: wall time, monotonic time, interruptible sleeps and tickers. Only RealClock touches
// the system clock; tests hand components a fake clock they advance.
#pragma once

#include <chrono>
#include <stop_token>

namespace agent::common {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Sleeps until the monotonic deadline; false when `stop` was requested first.
  virtual bool SleepUntil(MonoTime deadline, std::stop_token stop) = 0;

  bool SleepFor(Duration d, std::stop_token stop = {}) {
    return SleepUntil(Monotonic() + d, std::move(stop));
  }
};

// The process's real clock.
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(MonoTime deadline, std::stop_token stop) override;
};

// Fires every `period` of the clock's monotonic time. A slow consumer finds at most one tick
// pending; missed ticks are dropped, never queued up.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Waits for the next tick; false when `stop` was requested first.
  bool Wait(std::stop_token stop);
  // The tick the next Wait returns at, as of now.
  MonoTime Next() const;
  Duration period() const { return period_; }

 private:
  Clock& clock_;
  Duration period_;
  MonoTime next_;
};

}  // namespace agent::common
