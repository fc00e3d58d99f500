// The push endpoints: programs on the host hand their own metric values to the agent, which
// passes them straight to the transfer calls (not through the receive queue). "/api/update"
// takes a bare list and answers plain text; "/api/upload" takes a whole request, checks every
// value strictly and answers a JSON result with a return code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "config/config.h"
#include "delivery/transfer.h"

namespace agent::http {

// The transfer calls the pushes use; the agent binds them to its transfer client.
struct PushSenders {
  std::function<absl::Status(delivery::MetricValues*)> update;       // main servers, retry 0
  std::function<absl::Status(delivery::MetricValues*)> update_gray;  // gray copy
  std::function<absl::Status(delivery::StringMetricValues*)> string_update;
  std::function<std::pair<absl::Status, delivery::ResultTable>(kestrel3::TransferRequest*)>
      third_part;
  std::function<std::pair<absl::Status, delivery::ResultTable>(kestrel3::TransferRequest*)>
      third_part_gray;
};

struct PushStats {
  std::atomic<int64_t> ThirdPartFailedNum{0};
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};

// An answer: status, content type and body.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The decoded body of "/api/update": number values, string values, or the 400 text.
struct UpdateBody {
  enum Kind { kNumbers, kStrings, kNotUnique, kNotNumberOrString } kind = kNotNumberOrString;
  kestrel3::TransferRequest numbers;        // MetricValues holds the list
  kestrel3::TransferStringRequest strings;  // MetricValues holds the list
};
UpdateBody DecodeUpdateBody(std::string_view body);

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

class Push {
 public:
  Push(config::ConfigStore& config, PushSenders senders, PushStats& stats);

  Reply Update(std::string_view body);
  Reply Upload(std::string_view body);

 private:
  config::ConfigStore& config_;
  PushSenders senders_;
  PushStats& stats_;
  std::mutex large_body_mu_;  // large bodies are decoded one at a time
};

}  // namespace agent::http
