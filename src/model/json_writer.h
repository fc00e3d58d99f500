// The writer of the agent's own JSON text (answers, statistics, records shown in logs): it
// places the commas and colons, so a caller only says what comes next. Members appear in the
// order they are written; strings are escaped by AppendJsonString and doubles written by
// AppendJsonDouble, as in every other JSON form of the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/json.h"

namespace agent::model {

// Appends to a string it is given. The caller opens and closes objects and arrays in balance
// and writes a Key before each member's value; the writer does not check either.
//
//   std::string out;
//   JsonWriter w(&out);
//   w.BeginObject().Key("Port").BeginArray().Int(22).Int(80).EndArray().EndObject();
//   // out == {"Port":[22,80]}
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }

  // The key of the next member of the open object; its value follows.
  JsonWriter& Key(std::string_view key) {
    Separate();
    AppendJsonString(key, out_);
    out_->push_back(':');
    return *this;
  }

  JsonWriter& String(std::string_view v) {
    Separate();
    AppendJsonString(v, out_);
    after_value_ = true;
    return *this;
  }
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v) { return Raw(v ? "true" : "false"); }
  JsonWriter& Double(double v) {
    Separate();
    AppendJsonDouble(v, out_);
    after_value_ = true;
    return *this;
  }
  JsonWriter& Null() { return Raw("null"); }
  // A value that is JSON text already, such as a record's JSON form.
  JsonWriter& Raw(std::string_view json) {
    Separate();
    out_->append(json);
    after_value_ = true;
    return *this;
  }

 private:
  // A value or member that follows another at the same level takes a comma; a value right
  // after its key does not, since Key leaves after_value_ false.
  void Separate() {
    if (after_value_) out_->push_back(',');
    after_value_ = false;
  }
  JsonWriter& Open(char c) {
    Separate();
    out_->push_back(c);
    return *this;
  }
  JsonWriter& Close(char c) {
    out_->push_back(c);
    after_value_ = true;
    return *this;
  }

  std::string* out_;
  bool after_value_ = false;
};

}  // namespace agent::model
