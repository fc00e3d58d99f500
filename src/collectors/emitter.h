// The one road from what a collector family measured to what leaves the agent: each record becomes
// a sample (model::NewMetricValue) and, where the family's mirror table says so, the value of the
// Prometheus gauge that mirrors it. The series of a mirrored gauge that a pass no longer produced
// can be pruned in the same place, so a family writes each value once.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metrics/gauges.h"
#include "model/metric.h"

namespace agent::collectors {

// One value a family measured. Every member has a default, so a record names only what it has.
struct Record {
  // A text that outlives every pass: a catalogue name or a literal.
  std::string_view metric{};
  // "key=value" pairs, as NewMetricValue takes them (host text is sanitised there).
  std::vector<std::string> tags{};
  double value = 0;
  // "key=value" pairs the mirrored gauge reads before the tags and that are never sent: for a
  // gauge whose labels say what the tags do not (a watched process's real pid, while its tags
  // show -1).
  std::vector<std::string> labels{};
};

// Where the label values of a mirrored gauge come from.
struct LabelRule {
  // As many as any gauge of metrics::Gauges has, and one to spare.
  static constexpr size_t kMax = 3;
  enum class Source {
    kNone,     // a plain gauge
    kTagKeys,  // the values of these keys, in the gauge's label order
    kFixed,    // these values, whatever the record says
  };
  Source source = Source::kNone;
  std::array<std::string_view, kMax> items{};
  size_t count = 0;
};

constexpr LabelRule NoLabels() { return {}; }

template <typename... Keys>
constexpr LabelRule TagKeys(Keys... keys) {
  static_assert(sizeof...(keys) > 0 && sizeof...(keys) <= LabelRule::kMax);
  return {LabelRule::Source::kTagKeys, {std::string_view(keys)...}, sizeof...(keys)};
}

template <typename... Values>
constexpr LabelRule FixedLabels(Values... values) {
  static_assert(sizeof...(values) > 0 && sizeof...(values) <= LabelRule::kMax);
  return {LabelRule::Source::kFixed, {std::string_view(values)...}, sizeof...(values)};
}

// Which member of metrics::Gauges a row sets. Member pointers let the tables be constants that
// any Gauges instance (the Agent's, a test's) can be bound to.
using GaugeField =
    std::variant<metrics::Gauge metrics::Gauges::*, metrics::GaugeVec metrics::Gauges::*>;

// Whether a pass may remove the series of a mirrored gauge it did not produce.
enum class Pruning { kNo, kUnproduced };

// One sample metric and the gauge that mirrors it. Several rows may share a gauge vector, each
// with its own fixed label.
struct MirrorRow {
  std::string_view metric;
  GaugeField gauge;
  LabelRule labels;
  Pruning prune = Pruning::kNo;
};

using MirrorTable = std::span<const MirrorRow>;

// One pass of one family. Not shared between threads: each pass makes its own.
class Emitter {
 public:
  Emitter(metrics::Gauges& gauges, MirrorTable mirrors);
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Appends the record's sample and sets the gauge that mirrors its metric, if the table names
  // one.
  void Emit(const Record& record);
  // Appends the record's sample and leaves its gauge alone: for the few samples whose mirror
  // must not follow them (the caller says why).
  void SampleOnly(const Record& record);

  // Keeps, through Prune, the series `record` would set, without setting it: what a pass could
  // not read this time but still has.
  void Keep(const Record& record);
  // Keeps the series that `tags` name in the pruned gauges mirroring `metrics`, or in every
  // pruned gauge of the table when `metrics` is empty. Only rows that take their labels from
  // tag keys are touched.
  void KeepTags(const std::vector<std::string>& tags,
                std::initializer_list<std::string_view> metrics = {});
  // Removes from every gauge that has a pruned row the series this pass neither set nor kept,
  // whichever row of the gauge set or kept them.
  void Prune();

  bool empty() const { return samples_.empty(); }
  // The samples in the order they were emitted; the emitter is empty afterwards.
  model::MetricList TakeSamples();

  // The label values `row` takes from `record`; absent when a key is in neither the record's
  // labels nor its tags, or for a plain gauge.
  static std::optional<std::vector<std::string>> LabelValues(const MirrorRow& row,
                                                             const Record& record);

 private:
  const MirrorRow* Find(std::string_view metric, size_t* index) const;
  void Mirror(const MirrorRow& row, size_t index, const Record& record);
  void Remember(size_t index, std::vector<std::string> values);

  metrics::Gauges& gauges_;
  const MirrorTable mirrors_;
  model::MetricList samples_;
  // Per row of the table, the label sets this pass set or kept, for the rows whose vector is
  // pruned.
  std::vector<std::vector<std::vector<std::string>>> kept_;
  std::vector<bool> tracked_;
};

}  // namespace agent::collectors
