// One connection to a remote-write endpoint (protocol 1.0): a protobuf WriteRequest, compressed
// as one snappy block, posted with the headers the protocol names. And the judgement of the
// store's answer: stored, try again later, or refused for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/mapping.h"

namespace agent::gateway {

struct StoreOptions {
  std::string url;                           // http:// or https://
  std::chrono::milliseconds timeout{10000};  // one write, connection included
  std::string bearer_token;                  // read from its file; never logged
  std::string basic_user, basic_password;    // the password read from its file; never logged
  std::string user_agent = "kestrel3-gateway";
};

// The store's answer to one write.
struct StoreAnswer {
  int status = 0;     // the HTTP status; 0 when none came (refused, timed out, cut)
  std::string body;   // the first 4 KiB of the answer's body
  std::string error;  // why no status came, e.g. "connect: Connection refused"
  bool timed_out = false;
};

enum class Verdict { kStored, kRetry, kRefused };

struct Judgement {
  Verdict verdict = Verdict::kRetry;
  // For kRefused, the counted reason: "out_of_order", "out_of_bounds", "duplicate_timestamp",
  // "too_old", "duplicate_label", "invalid_label", "bad_request" (any other 4xx, 413 included).
  // For kRetry: "429", "408", "4xx" (401, 403, 404, 405, 407), "5xx", "other" (1xx, 3xx),
  // "timeout", "unreachable".
  std::string reason;
};

// 2xx: stored. The refusals of a sample the stores name in their answer ("out of order sample",
// "too old sample", "label name ... is not unique", ...): refused, whatever the status, since
// Prometheus answers 500 to some. 429, 408, 5xx and no answer: retry. 401, 403, 404, 405 and
// 407 say every write at this address or with these credentials is turned away, the operator's
// fault and not the samples': retry, so nothing is dropped while it is mended. Any other 4xx:
// refused ("bad_request").
Judgement Judge(const StoreAnswer& answer);

// A WriteRequest of `series`, with one metadata entry per metric name of known kind (the kind
// its first series of known kind gives), serialised and snappy-compressed: the body of one write.
// The protobuf bytes are written by hand, exactly as the generated class would write them, and
// the buffers are kept between writes: encoding is on the path of every sample.
class WriteEncoder {
 public:
  // Replaces `*body` with the encoded write.
  void Encode(std::span<const Series> series, std::string* body);

 private:
  std::string raw_;              // the uncompressed WriteRequest
  std::vector<size_t> sizes_;    // per series: the length of its TimeSeries message
  std::vector<uint32_t> named_;  // per metric name of known kind: its first series, in order
  std::vector<uint32_t> table_;  // open addressing over named_: 1 + series index, 0 empty
};

// The same with buffers of its own, for a one-off write.
std::string EncodeWrite(std::span<const Series> series);

// One kept-alive connection (http or https); used by one thread at a time. Redirects are not
// followed, and proxies named in the environment are not used: the store is the operator's own,
// and a proxy picked up from a service's environment would see every sample and the credentials.
// Credentials go only into the request, never into an answer's error text or a log line.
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
