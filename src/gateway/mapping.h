// From the transfer protocol's values to remote-write series. The mapping is the gateway's
// contract with the operator's queries: a metric name becomes a valid metric name, each tag pair
// of `Tags` a label, `Endpoint` the label "endpoint", and the operator's fixed labels are added;
// the timestamp goes from seconds to milliseconds.
//
// Names work on bytes of UTF-8: a well-formed multi-byte character outside the allowed set
// becomes one "_" (one per character, so "temp.°C" reads "temp__C"), and each byte that starts
// no well-formed sequence becomes one "_" of its own.
//
// Tags "k1=v1,k2=v2" are split at every ","; an item is split at its first "=" (so a value may
// hold "="); no white space is trimmed. An empty item (",,", a trailing ",") is skipped; an item
// without "=" or with an empty key is dropped and counted; an item with an empty value makes no
// label (an empty label value is an absent label to the stores) and does not hide an earlier
// item of the same name. Of items whose names are equal once made valid ("a.b" and "a_b"), the
// last one is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/kestrel3.pb.h"

namespace agent::gateway {

struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};

// The type a metric name is announced with in the write's metadata.
enum class SeriesKind : uint8_t { kUnknown, kGauge, kCounter };

// "gauge" and "counter" in any letter case; anything else is unknown (sent without metadata).
SeriesKind KindOf(std::string_view metric_type);

// One sample and its series, ready to encode.
struct Series {
  std::vector<Label> labels;  // sorted by name (bytes), names unique, "__name__" among them
  double value = 0;
  int64_t timestamp_ms = 0;
  SeriesKind kind = SeriesKind::kUnknown;
};

struct MappingLimits {
  size_t max_labels = 30;               // per series, "__name__" included
  size_t max_label_value_bytes = 4096;  // longer values are cut (never inside a UTF-8 sequence)
};

// What mapping dropped or cut; summed by the caller into the gateway's counters. A value dropped
// for more than one reason is counted once, under the first of non_finite, bad_timestamp,
// no_name; the tags of a dropped value are not looked at.
struct MappingTally {
  int64_t non_finite = 0;     // values dropped: NaN or infinite
  int64_t bad_timestamp = 0;  // values dropped: 0, negative, or beyond milliseconds' range
  int64_t no_name = 0;        // values dropped: nothing left of the metric name
  int64_t bad_tags = 0;       // tag items dropped: no "=", or an empty key
  int64_t labels_cut = 0;     // labels left out over max_labels
  int64_t values_cut = 0;     // label values shortened to max_label_value_bytes

  MappingTally& operator+=(const MappingTally& o);
  bool operator==(const MappingTally&) const = default;
};

// Every character outside [a-zA-Z0-9_:] becomes "_", and a leading digit gets a "_" before it:
// "sys.host.cpu.usage" -> "sys_host_cpu_usage", "5xx.rate" -> "_5xx_rate". Empty for an empty
// name.
std::string MetricName(std::string_view metric);
// The same for a label name, where ":" is not allowed either; a name starting with "__" (reserved
// for the store) gets "tag" before it: "__name__" -> "tag__name__". Empty for an empty key.
std::string LabelName(std::string_view key);
// True for a name LabelName leaves as it is and that is not reserved: [a-zA-Z_][a-zA-Z0-9_]*,
// not starting with "__".
bool IsPlainLabelName(std::string_view name);

class Mapper {
 public:
  // `fixed` are the operator's labels; their names must be plain (IsPlainLabelName), unique and
  // not "endpoint", their values non-empty, valid UTF-8 and within the limits (the configuration
  // checks all of that). They win over "endpoint" and tag labels of the same name; "endpoint"
  // (from a non-empty Endpoint) wins over a tag of that name.
  Mapper(std::vector<Label> fixed, MappingLimits limits);

  // Appends the series of `v` to `out` and returns true, or counts why it is dropped and
  // returns false. Endpoint and tag values are made valid UTF-8 and cut to max_label_value_bytes;
  // the metric name is never cut (cutting would merge metrics; a store that finds it too long
  // refuses the sample, which is counted). Over max_labels, "__name__", the fixed labels (by name)
  // and "endpoint" are kept first, then tag labels in name order; the rest are left out.
  // Safe to call from many threads at once.
  bool Map(const kestrel3::TransferRequest::MetricValue& v, std::vector<Series>* out,
           MappingTally* tally) const;

  const MappingLimits& limits() const { return limits_; }

 private:
  std::vector<Label> fixed_;  // sorted by name
  MappingLimits limits_;
};

}  // namespace agent::gateway
