// A clock that tests move by hand. Sleepers wake when the time they wait for is reached, or at
// once in auto-advance mode, where a sleep moves the clock forward by its own length.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace agent::testing {

class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(common::WallTime start = common::WallTime(std::chrono::seconds(1700000000)))
      : wall_(start) {}

  common::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  common::MonoTime Monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool SleepUntil(common::MonoTime deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(deadline - mono_);
    if ((auto_advance_ || deadline - mono_ < auto_advance_below_) && deadline > mono_) {
      wall_ += deadline - mono_;
      mono_ = deadline;
    }
    ++sleepers_;
    cv_.notify_all();
    bool woke = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
    --sleepers_;
    return woke;
  }

  void Advance(common::Duration d) {
    std::lock_guard lock(mu_);
    wall_ += d;
    mono_ += d;
    cv_.notify_all();
  }
  void SetWall(common::WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  void set_auto_advance(bool on) {
    std::lock_guard lock(mu_);
    auto_advance_ = on;
  }
  // Sleeps shorter than `d` pass at once; longer ones wait for Advance.
  void set_auto_advance_below(common::Duration d) {
    std::lock_guard lock(mu_);
    auto_advance_below_ = d;
  }
  // Waits until at least n threads sleep on this clock.
  void WaitForSleepers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }
  // Waits until `n` sleeps in all have begun: after an Advance, a looping sleeper that has gone
  // back to sleep has done its pass.
  void WaitForSleeps(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps_.size() >= n; });
  }
  std::vector<common::Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  common::WallTime wall_;
  common::MonoTime mono_{std::chrono::hours(1)};
  bool auto_advance_ = false;
  common::Duration auto_advance_below_{0};
  int sleepers_ = 0;
  std::vector<common::Duration> sleeps_;
};

}  // namespace agent::testing
