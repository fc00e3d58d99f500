// From the transfer protocol's values to remote-write series. The mapping is the gateway's
// contract with the operator's queries (README's table): a metric name becomes a valid metric
// name, each tag pair of `Tags` a label, `Endpoint` the label "endpoint", and the operator's fixed
// labels are added; the timestamp goes from seconds to milliseconds.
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
  std::vector<Label> labels;  // sorted by name, names unique, "__name__" among them
  double value = 0;
  int64_t timestamp_ms = 0;
  SeriesKind kind = SeriesKind::kUnknown;
};

struct MappingLimits {
  size_t max_labels = 30;              // per series, "__name__" included
  size_t max_label_value_bytes = 4096;  // longer values are cut (never inside a UTF-8 sequence)
};

// What mapping dropped or cut; summed by the caller into the gateway's counters.
struct MappingTally {
  int64_t non_finite = 0;     // values dropped: NaN or infinite
  int64_t bad_timestamp = 0;  // values dropped: 0, negative, or beyond milliseconds' range
  int64_t no_name = 0;        // values dropped: nothing left of the metric name
  int64_t bad_tags = 0;       // tag items dropped: no "=", or an empty key
  int64_t labels_cut = 0;     // labels left out over max_labels
  int64_t values_cut = 0;     // label values shortened to max_label_value_bytes
};

// Every character outside [a-zA-Z0-9_:] becomes "_", and a leading digit gets a "_" before it:
// "sys.host.cpu.usage" -> "sys_host_cpu_usage". Empty for an empty name.
std::string MetricName(std::string_view metric);
// The same for a label name, where ":" is not allowed either; a name starting with "__" (reserved
// for the store) gets "tag" before it. Empty for an empty key.
std::string LabelName(std::string_view key);

class Mapper {
 public:
  // `fixed` are the operator's labels; their names must already be valid (the configuration
  // checks them). They win over "endpoint" and tag labels of the same name; "endpoint" wins over a
  // tag of that name.
  Mapper(std::vector<Label> fixed, MappingLimits limits);

  // Appends the series of `v` to `out` and returns true, or counts why it is dropped and
  // returns false.
  bool Map(const kestrel3::TransferRequest::MetricValue& v, std::vector<Series>* out,
           MappingTally* tally) const;

  const MappingLimits& limits() const { return limits_; }

 private:
  std::vector<Label> fixed_;  // sorted by name
  MappingLimits limits_;
};

}  // namespace agent::gateway
