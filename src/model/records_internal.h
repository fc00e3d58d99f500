// The pieces of the record decoders that the document decoders (records.cc) and the streaming
// decoders (records_stream.cc) share, so both apply the same rules with the same error texts.
// Not for use elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "model/records.h"

namespace agent::model::records_internal {

// The field of `d` named `key` without regard to case, or null.
const google::protobuf::FieldDescriptor* FindField(const google::protobuf::Descriptor* d,
                                                   std::string_view key);
absl::Status WrongType(const google::protobuf::Descriptor* d,
                       const google::protobuf::FieldDescriptor* f, const JsonValue& v);
// One value of field `f` (an element when the field is repeated) into `m`.
absl::Status DecodeValue(const JsonValue& v, const google::protobuf::FieldDescriptor* f,
                         google::protobuf::Message* m);
// A null element of a list: the zero value of the element type.
void AddZero(const google::protobuf::FieldDescriptor* f, google::protobuf::Message* m);
absl::Status NotARecord(const JsonValue& v, const google::protobuf::Descriptor* d);

// One member of a MetricValue object; unknown names and nulls are ignored.
absl::Status ApplyMetricMember(std::string_view name, const JsonValue& x, MetricValue* mv);
// The error for a list element that is neither an object nor null, or a root that is no list.
absl::Status NotInList(const JsonValue& v);
// One member of a string-form value, `entry` being its place in the list.
absl::Status ApplyStringMember(std::string_view name, const JsonValue& v, int entry,
                               StringMetricValue* mv);
// One member of an element of a list that may hold either form, applied for both at once: the
// number form into `mv` while `*numbers` holds, the string form while `*strings` holds. Each flag
// turns false where ApplyMetricMember, or ApplyStringMember, would fail. What the two forms take
// alike (Metric, Endpoint, Tags, Timestamp) is kept once, in `mv`; the string form's "Value" goes
// to `*text`.
void ApplyEitherMember(std::string_view name, const JsonValue& x, MetricValue* mv,
                       std::string* text, bool* numbers, bool* strings);

}  // namespace agent::model::records_internal
