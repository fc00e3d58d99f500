// Records to samples and mirrored gauges.
#include "collectors/emitter.h"

#include <algorithm>
#include <utility>

#include "log/logger.h"

namespace agent::collectors {
namespace {

metrics::GaugeVec* VecOf(metrics::Gauges& gauges, const MirrorRow& row) {
  auto* field = std::get_if<metrics::GaugeVec metrics::Gauges::*>(&row.gauge);
  return field != nullptr ? &(gauges.**field) : nullptr;
}

// The value of `key` among "key=value" pairs; the first pair with the key wins.
std::optional<std::string_view> ValueOf(const std::vector<std::string>& pairs,
                                        std::string_view key) {
  for (const std::string& pair : pairs) {
    std::string_view p = pair;
    if (p.size() > key.size() && p[key.size()] == '=' && p.starts_with(key)) {
      return p.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Emitter::Emitter(metrics::Gauges& gauges, MirrorTable mirrors)
    : gauges_(gauges), mirrors_(mirrors), kept_(mirrors.size()), tracked_(mirrors.size(), false) {
  // A row tracks what it sets when its vector is pruned through any row, so that the pruning
  // keeps the series of the vector's other rows too.
  for (size_t i = 0; i < mirrors_.size(); ++i) {
    if (mirrors_[i].prune != Pruning::kUnproduced) continue;
    metrics::GaugeVec* vec = VecOf(gauges_, mirrors_[i]);
    for (size_t j = 0; j < mirrors_.size(); ++j) {
      if (vec != nullptr && VecOf(gauges_, mirrors_[j]) == vec) tracked_[j] = true;
    }
  }
}

const MirrorRow* Emitter::Find(std::string_view metric, size_t* index) const {
  for (size_t i = 0; i < mirrors_.size(); ++i) {
    if (mirrors_[i].metric == metric) {
      *index = i;
      return &mirrors_[i];
    }
  }
  return nullptr;
}

std::optional<std::vector<std::string>> Emitter::LabelValues(const MirrorRow& row,
                                                             const Record& record) {
  const LabelRule& rule = row.labels;
  if (rule.source == LabelRule::Source::kNone) return std::nullopt;
  std::vector<std::string> values;
  values.reserve(rule.count);
  for (size_t i = 0; i < rule.count; ++i) {
    if (rule.source == LabelRule::Source::kFixed) {
      values.emplace_back(rule.items[i]);
      continue;
    }
    std::optional<std::string_view> v = ValueOf(record.labels, rule.items[i]);
    if (!v) v = ValueOf(record.tags, rule.items[i]);
    if (!v) return std::nullopt;
    values.emplace_back(*v);
  }
  return values;
}

void Emitter::Remember(size_t index, std::vector<std::string> values) {
  kept_[index].push_back(std::move(values));
}

void Emitter::Mirror(const MirrorRow& row, size_t index, const Record& record) {
  if (auto* plain = std::get_if<metrics::Gauge metrics::Gauges::*>(&row.gauge)) {
    (gauges_.**plain).Set(record.value);
    return;
  }
  std::optional<std::vector<std::string>> values = LabelValues(row, record);
  if (!values) {
    // A table that names a key its family never tags: the value would land in no series.
    log::ERRORF("[collectors][Emitter] %s has no label for its gauge, gauge not set\n", row.metric);
    return;
  }
  VecOf(gauges_, row)->WithLabelValues(*values).Set(record.value);
  if (tracked_[index]) Remember(index, *std::move(values));
}

void Emitter::Emit(const Record& record) {
  SampleOnly(record);
  size_t index = 0;
  if (const MirrorRow* row = Find(record.metric, &index)) Mirror(*row, index, record);
}

void Emitter::SampleOnly(const Record& record) {
  samples_.push_back(
      model::NewMetricValue(record.metric, model::kGauge, record.tags, record.value));
}

void Emitter::Keep(const Record& record) {
  size_t index = 0;
  const MirrorRow* row = Find(record.metric, &index);
  if (row == nullptr || !tracked_[index]) return;
  if (auto values = LabelValues(*row, record)) Remember(index, *std::move(values));
}

void Emitter::KeepTags(const std::vector<std::string>& tags,
                       std::initializer_list<std::string_view> metrics) {
  const Record record{.tags = tags};
  for (size_t i = 0; i < mirrors_.size(); ++i) {
    const MirrorRow& row = mirrors_[i];
    // Tags name no series of a plain gauge or of a fixed item.
    if (!tracked_[i] || row.labels.source != LabelRule::Source::kTagKeys) continue;
    if (metrics.size() != 0 &&
        std::find(metrics.begin(), metrics.end(), row.metric) == metrics.end()) {
      continue;
    }
    if (auto values = LabelValues(row, record)) Remember(i, *std::move(values));
  }
}

void Emitter::Prune() {
  // Rows that share a vector prune it once, with what all of them set or kept.
  std::vector<bool> done(mirrors_.size(), false);
  for (size_t i = 0; i < mirrors_.size(); ++i) {
    if (done[i] || mirrors_[i].prune != Pruning::kUnproduced) continue;
    metrics::GaugeVec* vec = VecOf(gauges_, mirrors_[i]);
    if (vec == nullptr) continue;
    std::vector<std::vector<std::string>> keep;
    for (size_t j = 0; j < mirrors_.size(); ++j) {
      if (VecOf(gauges_, mirrors_[j]) != vec) continue;
      done[j] = true;
      keep.insert(keep.end(), kept_[j].begin(), kept_[j].end());
    }
    vec->KeepOnly(keep);
  }
}

model::MetricList Emitter::TakeSamples() { return std::exchange(samples_, {}); }

}  // namespace agent::collectors
