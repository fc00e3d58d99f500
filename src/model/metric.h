// How a collector builds a sample, and the list type collectors hand to the scheduler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace agent::model {

// The samples of one collector run, in order.
using MetricList = std::vector<std::unique_ptr<MetricValue>>;
// What a collector returns: absent is a failed run, an empty list a run with nothing to report.
using CollectResult = std::optional<MetricList>;

// Rounds to one decimal place the way "%.1f" writes it (the exact binary value correctly
// rounded, an exact tie going to the even digit) and reads that back: 12.35 -> 12.3 (its binary
// value lies below the tie), 99.95 -> 100, 0.25 -> 0.2. NaN and infinities pass through.
double RoundOneDecimal(double v);

// A tag value taken from host text (an interface, mount point, process or user name): valid
// UTF-8 (each bad byte becomes U+FFFD), with "," and "=" replaced by "_" so that a name cannot
// forge or split tags.
std::string SanitizeTagValue(std::string_view value);

// A sample as a collector fills it: name, type, tags joined by "," and the rounded value. The
// scheduler fills endpoint, timestamp and frequency. Each entry of `tags` is one "key=value"
// pair; its value goes through SanitizeTagValue, so collectors may pass host text as it is.
std::unique_ptr<MetricValue> NewMetricValue(std::string_view metric, std::string_view metric_type,
                                            const std::vector<std::string>& tags, double value);

// The metric type of every built-in sample.
inline constexpr std::string_view kGauge = "gauge";

}  // namespace agent::model
