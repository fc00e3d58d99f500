// JSON text in and out. JsonDocument is the one reader of text from outside the process (pushed
// bodies, spool lines, the configuration file): it checks the whole text before any of it is
// used and hands out read-only values. The two writers are the ones every JSON form uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace agent::model {

// No value may sit inside more than this many arrays and objects. The forms the agent reads
// nest four levels at most (a request, its list, a value, or a configuration record and its
// lists); the bound keeps the work and memory of a hostile text proportional to its length.
inline constexpr int kMaxJsonDepth = 64;
// No real value needs more digits than this; a longer number token is refused.
inline constexpr size_t kMaxNumberChars = 64;

class JsonArrayRange;
class JsonObjectRange;

class JsonValue;

namespace json_internal {
// A place in a parsed text, opaque outside json.cc.
struct Ref {
  alignas(8) unsigned char bytes[16];
};
struct Str {
  const char* data;
  size_t size;
};
// The checks the document reader makes before parsing, for the streaming reader: skips a byte
// order mark (`origin` is 3 then), refuses a NUL byte and an overlong number token.
absl::Status Prepare(std::string_view* text, size_t* origin);
// A number token the parser refused: a whole number beyond 64 bits becomes its correctly rounded
// double (OK), anything else the document reader's error for it. `offset` is its place in the text.
absl::Status RefusedNumber(std::string_view tok, size_t offset, double* d);
// A number token as the document reader reads it (kind and correctly rounded value), or its
// error. `tok` runs up to the next token, white space cut off.
absl::Status ReadNumber(std::string_view tok, size_t offset, JsonValue* out);
// The document reader's text for a parser error code.
absl::Status ParseError(int code);
}  // namespace json_internal

// A value of a parsed text. Numbers keep their exact kind: a whole number is kInt64 when it
// fits int64_t and kUint64 when it fits only uint64_t; every other number (a fraction, an
// exponent, a whole number beyond 64 bits) is the correctly rounded kDouble. Strings and
// containers point into the document, so a value is valid while its document is.
class JsonValue {
 public:
  enum class Type : uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }
  bool IsNumber() const {
    return type_ == Type::kInt64 || type_ == Type::kUint64 || type_ == Type::kDouble;
  }
  // Whole numbers that fit the type; a fraction never does, even 1.0.
  bool IsInt64() const { return type_ == Type::kInt64; }
  bool IsUint64() const { return type_ == Type::kUint64 || (IsInt64() && i_ >= 0); }
  bool IsInt32() const {
    return IsInt64() && i_ >= std::numeric_limits<int32_t>::min() &&
           i_ <= std::numeric_limits<int32_t>::max();
  }
  bool IsUint32() const {
    return IsInt64() && i_ >= 0 && i_ <= std::numeric_limits<uint32_t>::max();
  }

  bool GetBool() const { return b_; }
  int64_t GetInt64() const { return i_; }
  uint64_t GetUint64() const { return type_ == Type::kUint64 ? u_ : static_cast<uint64_t>(i_); }
  // Any number as a double (whole numbers beyond 2^53 are rounded).
  double GetDouble() const {
    switch (type_) {
      case Type::kDouble:
        return d_;
      case Type::kUint64:
        return static_cast<double>(u_);
      default:
        return static_cast<double>(i_);
    }
  }
  std::string_view GetString() const { return {str_.data, str_.size}; }

  // The elements of an array, the members of an object (in text order, duplicates included);
  // empty for any other value.
  JsonArrayRange items() const;
  JsonObjectRange members() const;

  // "string", "bool", "array", "object", "null" or "number <value>", for error texts.
  std::string Describe() const;

  // Values of no document, made by the streaming reader (json_stream.h) for the rules and error
  // texts shared with the decoders of parsed documents. A string points at `s`; an array or
  // object made here has no items or members.
  static JsonValue Scalar(Type type, int64_t i, uint64_t u, double d, bool b);
  static JsonValue String(std::string_view s);
  static JsonValue Container(bool array);

 private:
  friend struct JsonAccess;
  Type type_ = Type::kNull;
  bool detached_ = false;  // a container of no document
  union {
    bool b_;
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
    json_internal::Str str_;
    json_internal::Ref ref_;
  };
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

// The end of a range; iterators compare with it.
struct JsonEnd {};

class JsonArrayIterator {
 public:
  const JsonValue& operator*() const { return value_; }
  const JsonValue* operator->() const { return &value_; }
  JsonArrayIterator& operator++();
  bool operator!=(JsonEnd) const { return !done_; }

 private:
  friend struct JsonAccess;
  json_internal::Ref pos_, end_;
  JsonValue value_;
  bool done_ = true;
};

class JsonObjectIterator {
 public:
  const JsonMember& operator*() const { return member_; }
  const JsonMember* operator->() const { return &member_; }
  JsonObjectIterator& operator++();
  bool operator!=(JsonEnd) const { return !done_; }

 private:
  friend struct JsonAccess;
  json_internal::Ref pos_, end_;
  JsonMember member_;
  bool done_ = true;
};

class JsonArrayRange {
 public:
  JsonArrayIterator begin() const;
  JsonEnd end() const { return {}; }

 private:
  friend class JsonValue;
  explicit JsonArrayRange(const JsonValue& v) : value_(v) {}
  JsonValue value_;
};

class JsonObjectRange {
 public:
  JsonObjectIterator begin() const;
  JsonEnd end() const { return {}; }

 private:
  friend class JsonValue;
  explicit JsonObjectRange(const JsonValue& v) : value_(v) {}
  JsonValue value_;
};

inline JsonArrayRange JsonValue::items() const { return JsonArrayRange(*this); }
inline JsonObjectRange JsonValue::members() const { return JsonObjectRange(*this); }

// One parsed text. Parse refuses, with a "json: ..." error, anything that is not exactly one
// well-formed JSON value: broken syntax, invalid UTF-8, a NUL byte, nesting deeper than
// kMaxJsonDepth, a number token longer than kMaxNumberChars, and a number too large for a
// double (a number too small for one is its zero or subnormal value). A UTF-8 byte order mark
// before the text is skipped, as some editors write one.
//
// The values of root() stay valid until the document parses again or is destroyed; a document
// is used on the thread that parsed it. It borrows its thread's parser for texts up to 128 KiB
// (so a spool line pays no allocation; the parser keeps about 15 bytes of buffers per byte of
// its largest text) and gives it back when destroyed; a larger text, or a second document alive
// on the same thread, gets a parser of its own that is freed with the document, so a huge body
// leaves no huge buffers behind.
class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  absl::Status Parse(std::string_view text);
  const JsonValue& root() const { return root_; }

 private:
  struct Parser;
  static std::unique_ptr<Parser>& ThreadParser();
  void Release();

  Parser* parser_ = nullptr;  // the thread's, or owned_
  std::unique_ptr<Parser> owned_;
  JsonValue root_;
};

// What a text from outside may hold, checked before it is parsed: no list with more than
// `max_list` elements, no more than `max_values` values in all (the root, every element and
// every member's value; keys are not counted), and no string, key or value, longer than
// `max_string` bytes as written between its quotes (escapes count as written).
struct JsonCaps {
  size_t max_list;
  size_t max_values;
  size_t max_string = SIZE_MAX;
};
// One pass over the text that builds nothing: parsing costs up to about twelve times the size of
// a dense text in buffers, so a text over the caps is refused before that is spent. The error is
// "json: a list of more than N values", "json: more than N values in all", "json: a string of
// more than N bytes", or the parser's for nesting deeper than kMaxJsonDepth. A text whose syntax is
// broken may pass: the parser that follows refuses it.
absl::Status CheckJsonCaps(std::string_view text, JsonCaps caps);

// Appends a double the way the JSON forms write it: shortest exact digits, plain notation from
// 1e-6 up to 1e21, exponent notation outside (e.g. 1e-7, 1e+21). The reader gives back the
// same double.
void AppendJsonDouble(double v, std::string* out);
// Appends a JSON string literal.
void AppendJsonString(std::string_view s, std::string* out);

}  // namespace agent::model
