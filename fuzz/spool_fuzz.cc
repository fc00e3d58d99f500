// A spool line is read back from disk, where anything may have happened to it (a torn write, a
// full disk, an edit by hand): decoding must never crash, and a value that decodes must write
// itself back as a line that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  agent::model::MetricValue mv;
  if (!agent::model::MetricValueFromJson(line, &mv).ok()) return 0;
  std::string again;
  if (!agent::model::AppendJson(mv, &again).ok()) return 0;  // a value with no JSON form
  // -0 is written like 0, as a value left out, and reads back as 0.
  if (mv.value() == 0) mv.set_value(0);
  agent::model::MetricValue back;
  if (!agent::model::MetricValueFromJson(again, &back).ok()) std::abort();
  if (back.SerializeAsString() != mv.SerializeAsString()) std::abort();
  return 0;
}
