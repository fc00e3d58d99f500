// The push body the benchmarks post and decode: 100 values as a program on the host sends them.
#pragma once

#include <string>

namespace agent::bench {

inline std::string HundredValues() {
  std::string body = "[";
  for (int i = 0; i < 100; ++i) {
    if (i) body += ",";
    body += R"({"Metric":"app.requests.count","Endpoint":"127.0.0.1","Tags":"core=)" +
            std::to_string(i % 16) + R"(","Value":)" + std::to_string(12.5 + i) +
            R"(,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  }
  return body + "]";
}

}  // namespace agent::bench
