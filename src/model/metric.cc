#include "model/metric.h"

#include <charconv>
#include <cmath>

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
      joined += tags[i];
    }
    mv->set_tags(std::move(joined));
  }
  return mv;
}

}  // namespace agent::model
