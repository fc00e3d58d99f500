// An in-memory cache whose entries expire a fixed time after they were last stored; expired
// entries are purged now and then. Safe for concurrent use. Time comes from the clock seam.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace agent::common {

template <typename K, typename V>
class TtlCache {
 public:
  TtlCache(Clock& clock, Duration lifetime, Duration purge_every)
      : clock_(clock),
        lifetime_(lifetime),
        purge_every_(purge_every),
        next_purge_(clock.Monotonic() + purge_every) {}

  // The live value under `key`, if any.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.Monotonic();
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }
  // Stores `value` under `key` with a fresh lifetime.
  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.Monotonic();
    if (now >= next_purge_) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
      next_purge_ = now + purge_every_;
    }
    entries_[key] = Entry{std::move(value), now + lifetime_};
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    MonoTime expires;
  };
  Clock& clock_;
  const Duration lifetime_;
  const Duration purge_every_;
  std::mutex mu_;
  MonoTime next_purge_;
  std::map<K, Entry> entries_;
};

}  // namespace agent::common
