// A collector's samples as metric -> tags -> value, for assertions; every sample must be a gauge.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "model/metric.h"

namespace agent::collectors {

using Samples = std::map<std::string, std::map<std::string, double>>;

inline Samples ByName(const model::MetricList& items) {
  Samples out;
  for (const auto& mv : items) {
    EXPECT_EQ(mv->metrictype(), "gauge");
    out[mv->metric()][mv->tags()] = mv->value();
  }
  return out;
}

}  // namespace agent::collectors
