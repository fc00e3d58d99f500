// One connection to a remote-write endpoint (protocol 1.0): a protobuf WriteRequest, compressed
// as one snappy block, posted with the headers the protocol names. And the judgement of the
// store's answer: stored, try again later, or refused for good.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gateway/mapping.h"

namespace agent::gateway {

struct StoreOptions {
  std::string url;                          // http:// or https://
  std::chrono::milliseconds timeout{10000};  // one write, connection included
  std::string bearer_token;                 // read from its file; never logged
  std::string basic_user, basic_password;   // the password read from its file; never logged
  std::string user_agent = "kestrel3-gateway";
};

// The store's answer to one write.
struct StoreAnswer {
  int status = 0;       // the HTTP status; 0 when none came (refused, timed out, cut)
  std::string body;     // the first 4 KiB of the answer's body
  std::string error;    // why no status came, e.g. "connect: Connection refused"
  bool timed_out = false;
};

enum class Verdict { kStored, kRetry, kRefused };

struct Judgement {
  Verdict verdict = Verdict::kRetry;
  // For kRefused, the counted reason: "out_of_order", "out_of_bounds", "duplicate_timestamp",
  // "too_old", "duplicate_label", "invalid_label", "bad_request" (any other 4xx but 429).
  // For kRetry, the store-answer label: "429", "5xx", "timeout", "unreachable".
  std::string reason;
};

// 2xx: stored. 429 and a 5xx that may pass: retry. 4xx and the permanent refusals the stores
// answer with 500 ("too old sample", "label name ... is not unique"): refused, whatever the
// status.
Judgement Judge(const StoreAnswer& answer);

// A WriteRequest of `series`, with one metadata entry per metric name of known kind, serialised
// and snappy-compressed: the body of one write.
std::string EncodeWrite(std::span<const Series> series);

// One kept-alive connection; used by one thread at a time.
class StoreClient {
 public:
  explicit StoreClient(const StoreOptions& options);
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // Posts one encoded body; gives up at `deadline`, after the options' timeout, or once `abort`
  // is set (checked several times a second), whichever comes first.
  StoreAnswer Post(std::string_view body, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>& abort);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::gateway
