// The push endpoints: programs on the host hand their own metric values to the agent, which
// passes them straight to the transfer calls (not through the receive queue). "/api/update"
// takes a bare list and answers plain text; "/api/upload" takes a whole request, checks every
// value strictly and answers a JSON result with a return code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

namespace agent::http {

struct PushStats {
  std::atomic<int64_t> ThirdPartFailedNum{0};
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};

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
  // its spools.
  Push(delivery::Sender& sender, PushStats& stats);

  Reply Update(std::string_view body);
  Reply Upload(std::string_view body);

 private:
  delivery::Sender& sender_;
  PushStats& stats_;
  // Spools number values a stop cut short; true when all of them were written.
  bool SpoolOnStop(const delivery::MetricValues& values, bool main, bool gray);
  std::mutex large_body_mu_;  // large bodies are decoded one at a time
};

}  // namespace agent::http
