// A remote-write series as the gateway's mapping would give it, for the writer's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gateway/mapping.h"

namespace agent::gateway {

// `name` as "__name__" beside `extra`, labels sorted by name.
inline Series MakeSeries(const std::string& name, std::vector<Label> extra, double value,
                         int64_t ts, SeriesKind kind = SeriesKind::kGauge) {
  Series s;
  s.labels = std::move(extra);
  s.labels.push_back({"__name__", name});
  std::sort(s.labels.begin(), s.labels.end(),
            [](const Label& a, const Label& b) { return a.name < b.name; });
  s.value = value;
  s.timestamp_ms = ts;
  s.kind = kind;
  return s;
}

}  // namespace agent::gateway
