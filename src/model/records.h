// The service records (generated from proto/kestrel3.proto and proto/name_node.proto) under the
// names the rest of the agent uses, with their JSON forms and one-line text rendering.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "model/json.h"
#include "proto/kestrel3.pb.h"
#include "proto/name_node.pb.h"

namespace agent::model {

using MetricValue = kestrel3::TransferRequest::MetricValue;
using StringMetricValue = kestrel3::TransferStringRequest::MetricValue;
using kestrel3::NameNodeContent;
using kestrel3::TransferRequest;
using kestrel3::TransferResponse;

// JSON forms: an object whose keys are the field names as declared, with zero and empty fields
// left out. Numbers are written in their shortest exact form, so a double reads back as the
// same double. A non-finite double has no JSON form and is an error.
absl::StatusOr<std::string> ToJson(const google::protobuf::Message& msg);
// Decodes a JSON form into `msg` (cleared first). Keys are matched without regard to case; the
// last of duplicate keys wins; null and unknown keys are ignored; a value of the wrong type, a
// fraction for a whole number or a number out of range is an error. The text is read by
// JsonDocument, whose refusals (json.h) come first.
absl::Status FromJson(std::string_view json, google::protobuf::Message* msg);

// Fast paths for the record that the spool and the push endpoints carry by the million. They
// give the same results as the generic forms.
absl::Status AppendJson(const MetricValue& mv, std::string* out);
absl::Status MetricValueFromJson(std::string_view json, MetricValue* mv);
// The members of a MetricValue by their JSON key, matched without regard to case; kNone for any
// other key.
enum class MetricKey {
  kNone,
  kMetric,
  kEndpoint,
  kTags,
  kValue,
  kTimestamp,
  kMetricType,
  kFrequency
};
MetricKey MetricKeyOf(std::string_view key);
// A JSON list of MetricValue objects (a null element is an empty value): the body of
// "/api/update". `out` is left empty on error. The second form decodes a list already parsed.
absl::Status MetricValuesFromJson(std::string_view json,
                                  google::protobuf::RepeatedPtrField<MetricValue>* out);
absl::Status MetricValuesFromJson(const JsonValue& list,
                                  google::protobuf::RepeatedPtrField<MetricValue>* out);

// One value of the string form (text-valued metrics: TransferStringRequest's MetricValue) from
// a parsed list element, by the record decoder's rules: keys matched without regard to case, the
// last of duplicate keys wins, null and unknown keys ignored (the string form has no metric type
// or frequency), Metric, Endpoint, Tags and Value strings and Timestamp a whole number. `entry`
// is the element's place in its list, for the error text. An element that is not an object is
// an error; what a null element stands for is the caller's to say. `mv` is not cleared first.
absl::Status StringMetricValueFromJson(const JsonValue& item, int entry, StringMetricValue* mv);

// The caps for a text that carries a list of values (a push, a relay body, a plugin's output): at
// most `max_values` elements in any list, and kJsonValuesPerEntry times as many values in all
// (a value object has seven members), so its parse stays near the size of such a list.
inline constexpr size_t kJsonValuesPerEntry = 12;
// `max_string` bounds each string in it (bytes as written).
inline JsonCaps ValueListCaps(size_t max_values, size_t max_string = SIZE_MAX) {
  return {max_values, max_values * kJsonValuesPerEntry, max_string};
}

// One-line rendering for debug logs; its exact form is not relied on.
std::string ToText(const google::protobuf::Message& msg);

}  // namespace agent::model
