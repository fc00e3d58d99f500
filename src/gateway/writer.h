// Writing the series of one transfer call into the store, and what the agent is told. A call is
// accepted only when the store answered 2xx for every sample in it, or refused some for good;
// anything that may pass later fails the call, so the agent keeps the batch and resends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gateway/mapping.h"
#include "gateway/remote_write.h"
#include "gateway/stats.h"

namespace agent::gateway {

struct WriteOutcome {
  bool retry = false;        // something may pass later: the call fails
  std::string retry_reason;  // for the failure's text, e.g. "store answered 503"
  int64_t stored = 0;
  int64_t refused = 0;        // refused for good, counted by reason
  std::string first_refusal;  // an escaped excerpt of the first refusal's answer
};

class Writer {
 public:
  // `max_inflight` bounds the calls writing at once (one store connection each).
  Writer(StoreOptions options, size_t max_samples_per_write, size_t max_inflight,
         GatewayStats& stats);
  ~Writer();

  // A write slot: one of the `max_inflight` connections, held for one call.
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    ~Lease();

   private:
    friend class Writer;
    Lease(Writer* w, size_t slot) : writer_(w), slot_(slot) {}
    Writer* writer_;
    size_t slot_;
  };
  // A slot, or nothing at once when every slot is busy or the writer is stopping.
  std::optional<Lease> TryAcquire();

  // Writes `series` in writes of at most max_samples_per_write samples. A write the store refuses
  // for good is split in halves, down to single series, so the good samples in it are stored and
  // only the bad ones counted. Stops at the first answer that may pass later, at `deadline`, or
  // when Abort was called.
  WriteOutcome Write(Lease& lease, std::span<const Series> series,
                     std::chrono::steady_clock::time_point deadline);

  // No new slots from now; writes running go on until Abort.
  void Stop();
  // Cuts the writes in flight short (they end as retry).
  void Abort();
  // Slots taken now.
  size_t InFlight() const;

 private:
  struct Slot;
  struct Call;
  // Writes `part`, halving it while the store refuses it for good; false when the call must end
  // (something may pass later, the deadline passed, or Abort).
  bool WritePart(Call& call, std::span<const Series> part);
  bool Post(Call& call, std::span<const Series> part, StoreAnswer* answer);

  StoreOptions options_;
  size_t max_samples_;
  GatewayStats& stats_;
  std::atomic<bool> stopping_{false}, abort_{false};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<size_t> free_;
};

}  // namespace agent::gateway
