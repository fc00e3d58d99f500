// The value-to-series mapping. Tags are read as views into the request and their names built in
// one scratch buffer per thread, so a value costs little beyond its series' own strings.
#include "gateway/mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parse.h"
#include "common/utf8.h"

namespace agent::gateway {
namespace {

constexpr std::string_view kNameLabel = "__name__";
constexpr std::string_view kEndpointLabel = "endpoint";
// The last whole second whose milliseconds fit int64_t.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
// A thread's scratch buffers grown past these by a hostile value are given back afterwards.
constexpr size_t kKeepNameBytes = size_t{1} << 20;
constexpr size_t kKeepTags = size_t{1} << 14;

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_';
}

// Appends `s` with each character outside [a-zA-Z0-9_] (and ':' when `colon`) as one "_", and a
// "_" before a leading digit.
void AppendName(std::string_view s, bool colon, std::string* out) {
  if (!s.empty() && IsDigit(static_cast<unsigned char>(s[0]))) out->push_back('_');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (!IsWordByte(c) && !(colon && c == ':')) break;
      ++run;
    }
    out->append(s.data() + i, run - i);
    if (run == s.size()) break;
    out->push_back('_');
    size_t n = common::Utf8SequenceLength(s, run);
    i = run + (n == 0 ? 1 : n);
  }
}

void AppendLabelName(std::string_view key, std::string* out) {
  const size_t start = out->size();
  AppendName(key, false, out);
  if (out->size() - start >= 2 && (*out)[start] == '_' && (*out)[start + 1] == '_') {
    out->insert(start, "tag");
  }
}

// Appends `v` with each byte that starts no well-formed UTF-8 sequence as U+FFFD (as
// common::ToValidUtf8 does), stopping before the first character that would take the appended
// text past `max` bytes. True when something was left out.
bool AppendLabelValue(std::string_view v, size_t max, std::string* out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t room = max;
  size_t i = 0;
  while (i < v.size()) {
    size_t run = i;
    size_t n = 0;
    while (run < v.size()) {
      n = static_cast<unsigned char>(v[run]) < 0x80 ? 1 : common::Utf8SequenceLength(v, run);
      if (n == 0 || run - i + n > room) break;
      run += n;
    }
    out->append(v.data() + i, run - i);
    room -= run - i;
    i = run;
    if (i == v.size()) break;
    if (n != 0 || room < kReplacement.size()) return true;
    out->append(kReplacement);
    room -= kReplacement.size();
    ++i;
  }
  return false;
}

// One tag item that makes a label: its name in the scratch buffer, its value in the request.
struct Tag {
  size_t name_begin;
  size_t name_size;
  std::string_view value;
  size_t order;  // place among the items, so the last of equal names is kept
};

struct Scratch {
  std::string names;
  std::vector<Tag> tags;
  std::string_view Name(const Tag& t) const { return {names.data() + t.name_begin, t.name_size}; }
};

// The labels of `tags` that make labels, sorted by name, one per name (the last given).
void ParseTags(std::string_view tags, Scratch& s, MappingTally* tally) {
  size_t order = 0;
  while (!tags.empty()) {
    size_t comma = tags.find(',');
    std::string_view item = tags.substr(0, comma);
    tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      ++tally->bad_tags;
      continue;
    }
    if (eq + 1 == item.size()) continue;
    const size_t begin = s.names.size();
    AppendLabelName(item.substr(0, eq), &s.names);
    s.tags.push_back({begin, s.names.size() - begin, item.substr(eq + 1), order++});
  }
  std::sort(s.tags.begin(), s.tags.end(), [&s](const Tag& a, const Tag& b) {
    std::string_view na = s.Name(a), nb = s.Name(b);
    return na != nb ? na < nb : a.order < b.order;
  });
  // Of each run of equal names keep the last, which has the highest order.
  size_t kept = 0;
  for (size_t i = 0; i < s.tags.size(); ++i) {
    if (i + 1 < s.tags.size() && s.Name(s.tags[i]) == s.Name(s.tags[i + 1])) continue;
    s.tags[kept++] = s.tags[i];
  }
  s.tags.resize(kept);
}

bool LabelLess(const Label& a, const Label& b) { return a.name < b.name; }

}  // namespace

MappingTally& MappingTally::operator+=(const MappingTally& o) {
  non_finite += o.non_finite;
  bad_timestamp += o.bad_timestamp;
  no_name += o.no_name;
  bad_tags += o.bad_tags;
  labels_cut += o.labels_cut;
  values_cut += o.values_cut;
  return *this;
}

SeriesKind KindOf(std::string_view metric_type) {
  if (common::EqualFold(metric_type, "gauge")) return SeriesKind::kGauge;
  if (common::EqualFold(metric_type, "counter")) return SeriesKind::kCounter;
  return SeriesKind::kUnknown;
}

std::string MetricName(std::string_view metric) {
  std::string out;
  out.reserve(metric.size() + 1);
  AppendName(metric, true, &out);
  return out;
}

std::string LabelName(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  AppendLabelName(key, &out);
  return out;
}

bool IsPlainLabelName(std::string_view name) {
  if (name.empty() || IsDigit(static_cast<unsigned char>(name[0]))) return false;
  if (name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsWordByte(static_cast<unsigned char>(c)); });
}

Mapper::Mapper(std::vector<Label> fixed, MappingLimits limits)
    : fixed_(std::move(fixed)), limits_(limits) {
  std::sort(fixed_.begin(), fixed_.end(), LabelLess);
  // Room for the name, and for any one character of a value.
  limits_.max_labels = std::max<size_t>(limits_.max_labels, 1);
  limits_.max_label_value_bytes = std::max<size_t>(limits_.max_label_value_bytes, 4);
}

bool Mapper::Map(const kestrel3::TransferRequest::MetricValue& v, std::vector<Series>* out,
                 MappingTally* tally) const {
  if (!std::isfinite(v.value())) {
    ++tally->non_finite;
    return false;
  }
  if (v.timestamp() <= 0 || v.timestamp() > kMaxSeconds) {
    ++tally->bad_timestamp;
    return false;
  }
  if (v.metric().empty()) {
    ++tally->no_name;
    return false;
  }

  thread_local Scratch scratch;
  scratch.names.clear();
  scratch.tags.clear();
  ParseTags(v.tags(), scratch, tally);

  auto is_fixed = [this](std::string_view name) {
    auto it = std::lower_bound(fixed_.begin(), fixed_.end(), name,
                               [](const Label& l, std::string_view n) { return l.name < n; });
    return it != fixed_.end() && it->name == name;
  };
  const bool endpoint = !v.endpoint().empty() && !is_fixed(kEndpointLabel);
  // Tags of a name that a fixed label or "endpoint" takes are not cut, they are overruled.
  size_t tags = 0;
  for (const Tag& t : scratch.tags) {
    std::string_view name = scratch.Name(t);
    if ((endpoint && name == kEndpointLabel) || is_fixed(name)) continue;
    scratch.tags[tags++] = t;
  }

  size_t room = limits_.max_labels - 1;  // "__name__" first
  const size_t keep_fixed = std::min(fixed_.size(), room);
  room -= keep_fixed;
  const bool keep_endpoint = endpoint && room > 0;
  room -= keep_endpoint ? 1 : 0;
  const size_t keep_tags = std::min(tags, room);
  tally->labels_cut += static_cast<int64_t>(
      (fixed_.size() - keep_fixed) + (endpoint && !keep_endpoint ? 1 : 0) + (tags - keep_tags));

  Series& s = out->emplace_back();
  s.value = v.value();
  s.timestamp_ms = v.timestamp() * 1000;
  s.kind = KindOf(v.metrictype());
  s.labels.reserve(1 + keep_fixed + (keep_endpoint ? 1 : 0) + keep_tags);
  const size_t max_value = limits_.max_label_value_bytes;

  Label& name = s.labels.emplace_back();
  name.name = kNameLabel;
  AppendName(v.metric(), true, &name.value);
  s.labels.insert(s.labels.end(), fixed_.begin(),
                  fixed_.begin() + static_cast<std::ptrdiff_t>(keep_fixed));
  if (keep_endpoint) {
    Label& l = s.labels.emplace_back();
    l.name = kEndpointLabel;
    if (AppendLabelValue(v.endpoint(), max_value, &l.value)) ++tally->values_cut;
  }
  for (size_t i = 0; i < keep_tags; ++i) {
    const Tag& t = scratch.tags[i];
    Label& l = s.labels.emplace_back();
    l.name = scratch.Name(t);
    if (AppendLabelValue(t.value, max_value, &l.value)) ++tally->values_cut;
  }
  std::sort(s.labels.begin(), s.labels.end(), LabelLess);

  if (scratch.names.capacity() > kKeepNameBytes) scratch.names = std::string();
  if (scratch.tags.capacity() > kKeepTags) scratch.tags = std::vector<Tag>();
  return true;
}

}  // namespace agent::gateway
