// Decoders for the value lists that come from outside in large bodies (pushes, relay bodies).
// They walk the text once, in order, on simdjson's on-demand front instead of building a tree of
// the whole document: the parser keeps a structural index (4 bytes per JSON token) and a buffer
// for strings that hold escapes, so a body of few long strings costs little beyond the text and
// the values it carries. Every value is read and checked, including those of unknown members, so
// they take and refuse exactly the texts the document decoders (records.h) take and refuse, with
// the same values; where a text has both a syntax fault and a type fault, both report the syntax
// fault. Error texts are the document reader's, except that a broken syntax may be named by
// another parser message.
#pragma once

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "model/records.h"

namespace agent::model {

// Bytes past the end of a text the streaming reader may read; a text whose buffer has them is
// read in place, any other is copied into a padded buffer first.
inline constexpr size_t kJsonPadding = 64;
// Texts at least this long are decoded by the streaming decoders; shorter ones by the document
// decoders, whose parser each thread keeps for them.
inline constexpr size_t kStreamTextBytes = size_t{128} << 10;

// A text and how many bytes may be read from its start (the capacity of its buffer).
struct JsonText {
  std::string_view text;
  size_t readable = 0;
  // Not 0: the caller reads no more of the text than its first page once the decoder is done,
  // and the decoder gives the pages it has passed back to the system, in steps of at least this
  // many bytes, as it walks (they read as zeros afterwards). A large body then costs about the
  // values taken from it rather than the body and the values together.
  size_t discard_step = 0;
};
// The step the HTTP front uses.
inline constexpr size_t kDiscardStep = size_t{1} << 20;

// FromJson's rules and results, streamed.
absl::Status StreamRecord(JsonText text, google::protobuf::Message* msg);

// The body of "/api/update": a list of number values, or else, when some element gives its
// "Value" as a string, a list of string values (a null element an empty value either way).
enum class ListForm { kNumbers, kStrings, kNotUnique, kNeither };
ListForm StreamUpdateList(JsonText text, google::protobuf::RepeatedPtrField<MetricValue>* numbers,
                          google::protobuf::RepeatedPtrField<StringMetricValue>* strings);

}  // namespace agent::model
