/*
 * Writes 64-bit integers for JsonWriter: each call adds a comma when a value came before at the
 * same level, then the decimal digits, then marks a value as written.
 */
#include "model/json_writer.h"

#include <charconv>

namespace agent::model {

namespace {

template <typename T>
void AppendWhole(T v, std::string* out) {
  // 24 bytes hold any int64 or uint64 in decimal (at most 20 characters with the sign), so
  // to_chars cannot run out of room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  AppendWhole(v, out_);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  AppendWhole(v, out_);
  after_value_ = true;
  return *this;
}

}  // namespace agent::model
