// The gateway's own counters, served in the Prometheus text format on `metrics_listen` so the
// store it feeds can scrape it. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway/mapping.h"

namespace agent::gateway {

class GatewayStats {
 public:
  GatewayStats();

  // "kestrel3_gateway_values_received_total{method}": values in accepted-for-work calls;
  // `method` is "update" or "string_update".
  void ValuesReceived(std::string_view method, int64_t n);
  // "kestrel3_gateway_samples_written_total": samples the store answered 2xx for.
  void SamplesWritten(int64_t n);
  // "kestrel3_gateway_samples_refused_total{reason}": samples a store refused for good.
  void SamplesRefused(std::string_view reason, int64_t n);
  // "kestrel3_gateway_values_dropped_total{reason}" (non_finite, bad_timestamp, no_name) and
  // "kestrel3_gateway_tags_dropped_total", "kestrel3_gateway_labels_cut_total",
  // "kestrel3_gateway_label_values_cut_total".
  void Mapped(const MappingTally& tally);
  // "kestrel3_gateway_store_answers_total{status}": the HTTP status as text ("204", "500"), or
  // "timeout" / "unreachable" when none came.
  void StoreAnswered(std::string_view status);
  // "kestrel3_gateway_write_duration_seconds": a histogram of one write's time.
  void WriteTook(double seconds);
  // "kestrel3_gateway_writes_in_flight".
  void WritesInFlight(int64_t delta);
  // "kestrel3_gateway_calls_total{method,outcome}": outcome is "accepted", "failed" (the store
  // could not take it now), "refused_token", "refused_full", "refused_limits", "stopping".
  void Call(std::string_view method, std::string_view outcome);
  // "kestrel3_gateway_string_values_logged_total" and "..._string_values_dropped_total" (the log
  // could not take them).
  void StringValues(int64_t logged, int64_t dropped);

  // The exposition (text format 0.0.4), families sorted by name.
  std::string Render() const;

 private:
  // Adds `n` to the counter of `family` with the rendered label block `labels` ("" or
  // {a="x"}).
  void Add(std::string_view family, std::string labels, double n);

  mutable std::mutex mu_;
  // family name -> label block -> value; the families are the counters listed in stats.cc
  std::map<std::string, std::map<std::string, double>, std::less<>> counters_;
  std::atomic<int64_t> in_flight_{0};
  static constexpr double kBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  static constexpr size_t kBucketCount = sizeof(kBuckets) / sizeof(kBuckets[0]);
  int64_t bucket_counts_[kBucketCount] = {};  // not cumulative; summed when rendered
  int64_t write_count_ = 0;
  double write_sum_ = 0;
};

}  // namespace agent::gateway
