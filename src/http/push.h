// The push endpoints: programs on the host hand their own metric values to the agent, which
// passes them straight to the transfer calls (not through the receive queue). "/api/update"
// takes a bare list and answers plain text; "/api/upload" takes a whole request, checks every
// value strictly and answers a JSON result with a return code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "config/config.h"
#include "delivery/sender.h"
#include "delivery/transfer.h"
#include "http/server.h"
#include "model/records_stream.h"

namespace agent::http {

struct PushStats {
  std::atomic<int64_t> ThirdPartFailedNum{0};
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};

// Decoding a body costs its parser buffers (a few times its size, up to about twelve times for
// a dense list) and its values. Bodies decode side by side while their sizes add up to the
// allowance; one that does not fit waits, in arrival order, and a body larger than the allowance
// decodes alone, so a burst of large bodies costs one body's decoding at a time.
class DecodeTurn {
 public:
  explicit DecodeTurn(size_t allowance) : allowance_(allowance) {}

  // Holds `bytes` of the allowance while it lives.
  class Hold {
   public:
    Hold(DecodeTurn& turn, size_t bytes);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    DecodeTurn& turn_;
    size_t bytes_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t allowance_;
  size_t in_use_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// What the bodies of every listener share: the budget for the bodies being received, the turn
// for decoding them and the most values one body may carry.
struct BodyGuards {
  BodyGuards(uint64_t budget_bytes, size_t max_values, size_t max_string = SIZE_MAX)
      : budget(std::make_shared<BodyBudget>(budget_bytes)),
        max_values(max_values),
        max_string(max_string) {}
  // From `http.max_inflight_body_mb`, `http.max_values` and `http.max_string_kb`.
  static std::shared_ptr<BodyGuards> FromConfig(const config::GlobalConfig& cfg);

  std::shared_ptr<BodyBudget> budget;
  DecodeTurn turn{kDecodeAllowance};
  const size_t max_values;
  const size_t max_string;  // bytes

  // About 26 MB of parser buffers for the densest text.
  static constexpr size_t kDecodeAllowance = 2 << 20;
};

// The decoded body of "/api/update": number values, string values, or the 400 text.
struct UpdateBody {
  enum Kind { kNumbers, kStrings, kNotUnique, kNotNumberOrString } kind = kNotNumberOrString;
  kestrel3::TransferRequest numbers;        // MetricValues holds the list
  kestrel3::TransferStringRequest strings;  // MetricValues holds the list
};

// How a body is decoded.
struct BodyDecoding {
  // A body with a list of more values, or a string of more bytes as sent, is refused before it
  // is parsed.
  size_t max_values = config::kDefaultMaxValues;
  size_t max_string = size_t{config::kDefaultMaxStringKb} << 10;
  // How many bytes may be read from the body's start (its buffer's capacity): a large body is
  // decoded in place when its buffer has room for the reader's padding (model::kJsonPadding), on
  // a copy otherwise.
  size_t readable = 0;
  // Not 0: the caller reads no more than the body's first page afterwards, and the pages the
  // reader has passed are given back to the system as it goes (model::JsonText::discard_step).
  size_t discard_step = 0;
  // Bodies of at least this many bytes take the streaming decoders (model/records_stream.h),
  // shorter ones the document decoders; both give the same results.
  size_t stream_from = model::kStreamTextBytes;
};
// A body over the caps is kNotNumberOrString.
UpdateBody DecodeUpdateBody(std::string_view body, const BodyDecoding& how = {});
// A TransferRequest (or any record that carries a list of values) from a body.
absl::Status DecodeRecordBody(std::string_view body, google::protobuf::Message* msg,
                              const BodyDecoding& how = {});

// The checks of "/api/upload", in order: 0 when every value passes, else the return code.
struct UploadCheck {
  int64_t code = 0;
  std::string_view message;
};
UploadCheck CheckUploadValues(const kestrel3::TransferRequest& req);
bool ValidMetricName(std::string_view metric);
bool ValidTags(std::string_view tags);

// A result table as a JSON object with sorted members.
std::string ResultJson(const delivery::ResultTable& table);
// {"Message": message, "RetCode": code} with the given status.
Reply ResultReply(int status, int64_t code, std::string_view message);

// The answers to a push whose call the agent's stop cancelled: its number values were written
// to the spool and go out after a restart (202), or they could not be kept (503).
inline constexpr std::string_view kSpooledOnStop =
    "the agent is stopping: the values were written to the spool and are sent after it restarts";
inline constexpr std::string_view kLostOnStop =
    "the agent is stopping: the values were not delivered";

class Push {
 public:
  // Pushed values go straight to `sender`; values whose call the agent's stop cut short go to
  // its spools. No `guards`: the defaults, for this Push alone.
  Push(delivery::Sender& sender, PushStats& stats, std::shared_ptr<BodyGuards> guards = nullptr);

  // `readable`: as BodyDecoding's. The body's text past its first page is not kept: large bodies
  // give back the pages the reader has passed.
  Reply Update(std::string_view body, size_t readable = 0);
  Reply Upload(std::string_view body, size_t readable = 0);

 private:
  BodyDecoding Decoding(size_t readable) const;

  delivery::Sender& sender_;
  PushStats& stats_;
  // Spools number values a stop cut short; true when all of them were written.
  bool SpoolOnStop(const delivery::MetricValues& values, bool main, bool gray);
  std::shared_ptr<BodyGuards> guards_;
};

}  // namespace agent::http
