#include "model/metric.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace agent::model {

double RoundOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  // to_chars with a precision is exact (as printf in the C locale), and from_chars reads back
  // the nearest double, so this is the text round trip without locale or allocation.
  char buf[400];
  auto w = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = 0;
  std::from_chars(buf, w.ptr, out, std::chars_format::fixed);
  return out;
}

std::string SanitizeTagValue(std::string_view value) {
  std::string out = common::ToValidUtf8(value);
  for (char& c : out) {
    if (c == ',' || c == '=') c = '_';
  }
  return out;
}

namespace {

// One "key=value" entry: the key is ours, but a stray "," in it would still split the tag.
void AppendTag(std::string_view tag, std::string& out) {
  const size_t eq = tag.find('=');
  std::string key = common::ToValidUtf8(tag.substr(0, eq));
  for (char& c : key) {
    if (c == ',') c = '_';
  }
  out += key;
  if (eq == std::string_view::npos) return;
  out.push_back('=');
  out += SanitizeTagValue(tag.substr(eq + 1));
}

}  // namespace

std::unique_ptr<MetricValue> NewMetricValue(std::string_view metric, std::string_view metric_type,
                                            const std::vector<std::string>& tags, double value) {
  auto mv = std::make_unique<MetricValue>();
  mv->set_metric(std::string(metric));
  mv->set_metrictype(std::string(metric_type));
  mv->set_value(RoundOneDecimal(value));
  if (!tags.empty()) {
    std::string joined;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) joined.push_back(',');
      AppendTag(tags[i], joined);
    }
    mv->set_tags(std::move(joined));
  }
  return mv;
}

}  // namespace agent::model
