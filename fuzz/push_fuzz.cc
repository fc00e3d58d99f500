// The two push-body decoders take whatever a local program posts: none may crash, hang or read
// out of bounds. The one-pass decoder of "/api/update" must also agree with the generic record
// decoder on every body, so it is checked against it here, the count taken before parsing
// must agree with what the parser builds, and the streaming decoders of large bodies must take,
// refuse and decode exactly what the document decoders do (both are run on every body, with
// small caps).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/push.h"
#include "log/logger.h"
#include "model/json.h"
#include "model/records.h"
#include "model/records_stream.h"

namespace {

// The list decoded by the generic record decoder, as the body of a request record.
agent::http::UpdateBody Reference(std::string_view body) {
  agent::http::UpdateBody out;
  agent::model::JsonDocument doc;
  if (!doc.Parse(body).ok() || !doc.root().IsArray()) return out;
  std::string wrapped = "{\"MetricValues\":" + std::string(body) + "}";
  if (agent::model::FromJson(wrapped, &out.numbers).ok()) {
    out.kind = agent::http::UpdateBody::kNumbers;
    return out;
  }
  out.numbers.Clear();
  if (agent::model::FromJson(wrapped, &out.strings).ok()) {
    out.kind = agent::http::UpdateBody::kStrings;
  } else {
    out.strings.Clear();
    out.kind = agent::http::UpdateBody::kNotUnique;  // or not a list of values at all
  }
  return out;
}

// The longest list and the number of values (keys not counted) of a parsed text.
struct Counted {
  size_t longest_list = 0;
  size_t values = 0;
  size_t longest_string = 0;  // decoded, keys too
};
void Count(const agent::model::JsonValue& v, Counted& c) {
  ++c.values;
  if (v.IsString()) c.longest_string = std::max(c.longest_string, v.GetString().size());
  if (v.IsArray()) {
    size_t n = 0;
    for (const agent::model::JsonValue& e : v.items()) {
      ++n;
      Count(e, c);
    }
    c.longest_list = std::max(c.longest_list, n);
  } else if (v.IsObject()) {
    for (const agent::model::JsonMember& m : v.members()) {
      c.longest_string = std::max(c.longest_string, m.key.size());
      Count(m.value, c);
    }
  }
}

// On every text the parser takes, the count before parsing refuses exactly the texts over the
// caps.
void CheckCaps(std::string_view body) {
  agent::model::JsonDocument doc;
  if (!doc.Parse(body).ok()) return;
  Counted c;
  Count(doc.root(), c);
  const agent::model::JsonCaps caps{4, 32};
  const bool over = c.longest_list > caps.max_list || c.values > caps.max_values;
  if (agent::model::CheckJsonCaps(body, caps).ok() == over) std::abort();
  // A string is capped as written: a longer decoded one is refused, and a text refused for its
  // strings alone holds one whose escapes make it longer as written.
  const agent::model::JsonCaps strings{4, 32, 8};
  const bool refused = !agent::model::CheckJsonCaps(body, strings).ok();
  if (c.longest_string > strings.max_string && !refused) std::abort();
  if (refused && !over && c.longest_string <= strings.max_string &&
      body.find('\\') == std::string_view::npos) {
    std::abort();
  }
}

// The streaming decoders against the document decoders, on the body as a "/api/update" list and
// as a request record, bare and as the request's list.
void CheckStreaming(std::string_view body) {
  using agent::http::UpdateBody;
  constexpr size_t kCap = 4;
  // In place, as a received body is: the buffer has the reader's padding.
  std::string padded(body);
  padded.reserve(body.size() + agent::model::kJsonPadding);
  const UpdateBody doc =
      agent::http::DecodeUpdateBody(body, {.max_values = kCap, .stream_from = SIZE_MAX});
  // Giving back each page as soon as the walk has passed it: what is behind is never read again.
  const UpdateBody streamed = agent::http::DecodeUpdateBody(
      padded,
      {.max_values = kCap, .readable = padded.capacity(), .discard_step = 4096, .stream_from = 0});
  if (doc.kind != streamed.kind ||
      doc.numbers.SerializeAsString() != streamed.numbers.SerializeAsString() ||
      doc.strings.SerializeAsString() != streamed.strings.SerializeAsString()) {
    std::abort();
  }
  for (const std::string& text :
       {std::string(body), "{\"MetricValues\":" + std::string(body) + "}"}) {
    kestrel3::TransferRequest a, b;
    const absl::Status sa =
        agent::http::DecodeRecordBody(text, &a, {.max_values = kCap, .stream_from = SIZE_MAX});
    // On a copy, given back as the walk passes it.
    const absl::Status sb = agent::http::DecodeRecordBody(
        text, &b, {.max_values = kCap, .discard_step = 4096, .stream_from = 0});
    if (sa.ok() != sb.ok() || a.SerializeAsString() != b.SerializeAsString()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)agent::log::TryInitLogger("/tmp/push_fuzz_log", "agent", ".log", 50, "ERROR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckCaps(body);
  CheckStreaming(body);
  agent::http::UpdateBody update = agent::http::DecodeUpdateBody(body);
  agent::http::UpdateBody ref = Reference(body);
  // Where both decode the list, they must give the same values.
  if (update.kind == agent::http::UpdateBody::kNumbers &&
      (ref.kind != update.kind ||
       ref.numbers.SerializeAsString() != update.numbers.SerializeAsString())) {
    std::abort();
  }
  if (update.kind == agent::http::UpdateBody::kStrings &&
      (ref.kind != update.kind ||
       ref.strings.SerializeAsString() != update.strings.SerializeAsString())) {
    std::abort();
  }
  if (ref.kind == agent::http::UpdateBody::kNumbers && update.kind != ref.kind) std::abort();
  if (update.kind == agent::http::UpdateBody::kNumbers) {
    (void)agent::http::CheckUploadValues(update.numbers);
  }
  kestrel3::TransferRequest req;
  if (agent::model::FromJson(body, &req).ok()) (void)agent::http::CheckUploadValues(req);
  return 0;
}
