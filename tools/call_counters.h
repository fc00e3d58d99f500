// The heartbeat server's calls by method and outcome, for
// "kestrel3_heartbeat_calls_total{method,outcome}". Counting is lock-free from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::tools {

class CallCounters {
 public:
  enum Method { kHeartbeatAlive, kKernelLogConf, kMonitorItems, kReportVersion, kMethods };
  // ok: answered; failed: told to fail (the test switches); cancelled: the caller gave up during
  // a stall; invalid: the request's address or version was refused.
  enum Outcome { kOk, kFailed, kCancelled, kInvalid, kOutcomes };

  void Count(Method m, Outcome o) { counts_[m][o].fetch_add(1, std::memory_order_relaxed); }
  int64_t Get(Method m, Outcome o) const { return counts_[m][o].load(std::memory_order_relaxed); }

  static const char* MethodName(int m) {
    static constexpr const char* kNames[] = {"heartbeat_alive", "kernel_log_conf", "monitor_items",
                                             "report_version"};
    return kNames[m];
  }
  static const char* OutcomeName(int o) {
    static constexpr const char* kNames[] = {"ok", "failed", "cancelled", "invalid"};
    return kNames[o];
  }

 private:
  std::atomic<int64_t> counts_[kMethods][kOutcomes] = {};
};

}  // namespace agent::tools
