// A shared reference to an immutable value that writers replace as a whole. Readers get a
// snapshot that stays valid and unchanged for as long as they hold it.
#pragma once

#include <memory>
#include <mutex>

namespace agent::common {

template <typename T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial = std::make_shared<const T>())
      : value_(std::move(initial)) {}

  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::shared_ptr<const T> v) {
    std::shared_ptr<const T> old;
    std::lock_guard lock(mu_);
    old.swap(value_);
    value_ = std::move(v);
  }

 private:
  // Held only to copy or swap the reference, never while the value is used.
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace agent::common
