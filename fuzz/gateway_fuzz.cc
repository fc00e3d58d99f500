// What reaches the gateway from outside: the values of a transfer call (any bytes in any field)
// and its configuration text. Any input maps to valid series or is dropped and counted; a mapped
// series has sorted, unique, valid label names and UTF-8 values within the caps, and encodes. A
// configuration gives a record or an error, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "gateway/config.h"
#include "gateway/mapping.h"
#include "gateway/remote_write.h"

namespace {

bool ValidName(std::string_view n, bool colon) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || (colon && c == ':');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)agent::gateway::ParseGatewayConfig(rest);
    return 0;
  }
  // Fields separated by NUL: metric, endpoint, tags, type; then 16 bytes of value and timestamp.
  std::string_view f[4];
  for (auto& field : f) {
    const size_t nul = rest.find('\0');
    field = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  kestrel3::TransferRequest::MetricValue v;
  v.set_metric(std::string(f[0]));
  v.set_endpoint(std::string(f[1]));
  v.set_tags(std::string(f[2]));
  v.set_metrictype(std::string(f[3]));
  double value = 1;
  int64_t ts = 1700000000;
  if (rest.size() >= 16) {
    std::memcpy(&value, rest.data(), 8);
    std::memcpy(&ts, rest.data() + 8, 8);
  }
  v.set_value(value);
  v.set_timestamp(ts);

  agent::gateway::MappingLimits limits{.max_labels = 6, .max_label_value_bytes = 32};
  agent::gateway::Mapper mapper({{"cluster", "fuzz"}}, limits);
  std::vector<agent::gateway::Series> out;
  agent::gateway::MappingTally tally;
  if (!mapper.Map(v, &out, &tally)) return 0;
  const agent::gateway::Series& s = out.back();
  if (!std::isfinite(s.value) || s.timestamp_ms <= 0) __builtin_trap();
  if (s.labels.size() > limits.max_labels) __builtin_trap();
  for (size_t i = 0; i < s.labels.size(); ++i) {
    const auto& l = s.labels[i];
    if (i > 0 && !(s.labels[i - 1].name < l.name)) __builtin_trap();  // sorted, unique
    if (l.name == "__name__") {
      if (!ValidName(l.value, true)) __builtin_trap();
    } else if (!ValidName(l.name, false) || l.name.starts_with("__")) {
      __builtin_trap();
    }
    if (!agent::common::IsValidUtf8(l.value) || l.value.empty()) __builtin_trap();
    if (l.name != "__name__" && l.value.size() > limits.max_label_value_bytes) __builtin_trap();
  }
  if (agent::gateway::EncodeWrite(out).empty()) __builtin_trap();
  return 0;
}
