// The reader is simdjson's DOM parser (full validation of syntax and UTF-8, no recursion, a
// bounded depth) behind our own value type, so no other file includes its large header.
#include "model/json.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/format.h"

namespace agent::model {

namespace dom = simdjson::dom;

static_assert(sizeof(dom::element) == sizeof(json_internal::Ref) &&
              std::is_trivially_copyable_v<dom::element>);
static_assert(sizeof(dom::array::iterator) == sizeof(json_internal::Ref) &&
              std::is_trivially_copyable_v<dom::array::iterator>);
static_assert(sizeof(dom::object::iterator) == sizeof(json_internal::Ref) &&
              std::is_trivially_copyable_v<dom::object::iterator>);

// ---- writers ----

void AppendJsonDouble(double v, std::string* out) {
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" reads better as "1e-7".
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
}

void AppendJsonString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

// ---- values ----

struct JsonAccess {
  template <typename T>
  static T Get(const json_internal::Ref& r) {
    T t;
    std::memcpy(&t, r.bytes, sizeof t);
    return t;
  }
  template <typename T>
  static void Put(const T& t, json_internal::Ref* r) {
    std::memcpy(r->bytes, &t, sizeof t);
  }

  static JsonValue Make(dom::element e) {
    JsonValue v;
    switch (e.type()) {
      case dom::element_type::ARRAY:
        v.type_ = JsonValue::Type::kArray;
        Put(e, &v.ref_);
        break;
      case dom::element_type::OBJECT:
        v.type_ = JsonValue::Type::kObject;
        Put(e, &v.ref_);
        break;
      case dom::element_type::INT64:
        v.type_ = JsonValue::Type::kInt64;
        v.i_ = e.get_int64().value_unsafe();
        break;
      case dom::element_type::UINT64:
        v.type_ = JsonValue::Type::kUint64;
        v.u_ = e.get_uint64().value_unsafe();
        break;
      case dom::element_type::DOUBLE:
        v.type_ = JsonValue::Type::kDouble;
        v.d_ = e.get_double().value_unsafe();
        break;
      case dom::element_type::STRING: {
        v.type_ = JsonValue::Type::kString;
        std::string_view s = e.get_string().value_unsafe();
        v.str_ = {s.data(), s.size()};
        break;
      }
      case dom::element_type::BOOL:
        v.type_ = JsonValue::Type::kBool;
        v.b_ = e.get_bool().value_unsafe();
        break;
      case dom::element_type::NULL_VALUE:
        break;
    }
    return v;
  }

  static void Load(JsonArrayIterator& it) {
    auto pos = Get<dom::array::iterator>(it.pos_);
    it.done_ = !(pos != Get<dom::array::iterator>(it.end_));
    if (!it.done_) it.value_ = Make(*pos);
  }
  static void Load(JsonObjectIterator& it) {
    auto pos = Get<dom::object::iterator>(it.pos_);
    it.done_ = !(pos != Get<dom::object::iterator>(it.end_));
    if (!it.done_) it.member_ = {pos.key(), Make(pos.value())};
  }

  static JsonArrayIterator BeginItems(const JsonValue& v) {
    JsonArrayIterator it;
    if (!v.IsArray() || v.detached_) return it;
    dom::array a = Get<dom::element>(v.ref_).get_array().value_unsafe();
    Put(a.begin(), &it.pos_);
    Put(a.end(), &it.end_);
    Load(it);
    return it;
  }
  static JsonObjectIterator BeginMembers(const JsonValue& v) {
    JsonObjectIterator it;
    if (!v.IsObject() || v.detached_) return it;
    dom::object o = Get<dom::element>(v.ref_).get_object().value_unsafe();
    Put(o.begin(), &it.pos_);
    Put(o.end(), &it.end_);
    Load(it);
    return it;
  }
  static void Next(JsonArrayIterator& it) {
    auto pos = Get<dom::array::iterator>(it.pos_);
    ++pos;
    Put(pos, &it.pos_);
    Load(it);
  }
  static void Next(JsonObjectIterator& it) {
    auto pos = Get<dom::object::iterator>(it.pos_);
    ++pos;
    Put(pos, &it.pos_);
    Load(it);
  }
};

JsonArrayIterator JsonArrayRange::begin() const { return JsonAccess::BeginItems(value_); }
JsonObjectIterator JsonObjectRange::begin() const { return JsonAccess::BeginMembers(value_); }
JsonArrayIterator& JsonArrayIterator::operator++() {
  JsonAccess::Next(*this);
  return *this;
}
JsonObjectIterator& JsonObjectIterator::operator++() {
  JsonAccess::Next(*this);
  return *this;
}

JsonValue JsonValue::Scalar(Type type, int64_t i, uint64_t u, double d, bool b) {
  JsonValue v;
  v.type_ = type;
  switch (type) {
    case Type::kBool:
      v.b_ = b;
      break;
    case Type::kUint64:
      v.u_ = u;
      break;
    case Type::kDouble:
      v.d_ = d;
      break;
    default:
      v.i_ = i;
  }
  return v;
}

JsonValue JsonValue::String(std::string_view s) {
  JsonValue v;
  v.type_ = Type::kString;
  v.str_ = {s.data(), s.size()};
  return v;
}

JsonValue JsonValue::Container(bool array) {
  JsonValue v;
  v.type_ = array ? Type::kArray : Type::kObject;
  v.detached_ = true;
  return v;
}

std::string JsonValue::Describe() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
    case Type::kInt64:
      return "number " + std::to_string(i_);
    case Type::kUint64:
      return "number " + std::to_string(u_);
    case Type::kDouble: {
      std::string s = "number ";
      AppendJsonDouble(d_, &s);
      return s;
    }
  }
  return "null";
}

// ---- checks before parsing ----

namespace {

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Calls `f(offset, token)` for every run of number characters outside strings, in text order,
// until it returns false. The runs include the "e" of true and false, which callers skip.
template <typename F>
void ForEachNumberRun(std::string_view text, F&& f) {
  bool in_string = false;
  size_t start = 0;
  bool in_run = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ' ';
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsNumberChar(c)) {
      if (!in_run) start = i;
      in_run = true;
      continue;
    }
    if (in_run && !f(start, text.substr(start, i - start))) return;
    in_run = false;
    if (c == '"') in_string = true;
  }
}

absl::Status CheckNumberLengths(std::string_view text, size_t origin) {
  // A run longer than the limit covers one of these sample positions, so most texts are cleared
  // by looking at one byte in 65 and the runs through it.
  constexpr size_t kStride = kMaxNumberChars + 1;
  bool suspect = false;
  for (size_t i = kMaxNumberChars; i < text.size() && !suspect; i += kStride) {
    if (!IsNumberChar(text[i])) continue;
    size_t left = 0, right = 0;
    while (left < kMaxNumberChars && left < i && IsNumberChar(text[i - left - 1])) ++left;
    while (right < kMaxNumberChars && i + right + 1 < text.size() &&
           IsNumberChar(text[i + right + 1])) {
      ++right;
    }
    suspect = left + right + 1 > kMaxNumberChars;
  }
  if (!suspect) return absl::OkStatus();
  absl::Status st;
  ForEachNumberRun(text, [&](size_t offset, std::string_view run) {
    if (run.size() <= kMaxNumberChars) return true;
    st = absl::InvalidArgumentError(
        common::Sprintf("json: a number of more than %d characters at offset %d", kMaxNumberChars,
                        origin + offset));
    return false;
  });
  return st;
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool WellFormedNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The power of ten of the leading significant digit of a well-formed number (0 for zero), with
// the exponent saturated: enough to tell a number too large for a double from one too small.
int64_t DecimalMagnitude(std::string_view s) {
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    bool neg = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
    for (char c : x) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
    if (neg) exp = -exp;
  }
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  int64_t lead = first < point ? static_cast<int64_t>(point - first - 1)
                               : -static_cast<int64_t>(first - point);
  return lead + exp;
}

enum class NumberKind { kFine, kBeyond64Bits, kTooLarge, kMalformed };

NumberKind Classify(std::string_view tok) {
  if (!WellFormedNumber(tok)) return NumberKind::kMalformed;
  const char* end = tok.data() + tok.size();
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    int64_t i;
    uint64_t u;
    if (std::from_chars(tok.data(), end, i).ec == std::errc()) return NumberKind::kFine;
    if (std::from_chars(tok.data(), end, u).ec == std::errc()) return NumberKind::kFine;
    return NumberKind::kBeyond64Bits;
  }
  double d;
  if (std::from_chars(tok.data(), end, d).ec == std::errc()) return NumberKind::kFine;
  return DecimalMagnitude(tok) >= 0 ? NumberKind::kTooLarge : NumberKind::kFine;
}

// The reader's error for a number token too large for a double, or not a number at all;
// `offset` is the token's place in the text.
absl::Status NumberError(NumberKind kind, std::string_view tok, size_t offset) {
  if (kind == NumberKind::kTooLarge) {
    return absl::InvalidArgumentError(
        common::Sprintf("json: number %s is out of range", std::string(tok)));
  }
  return absl::InvalidArgumentError(common::Sprintf("json: invalid number at offset %d", offset));
}

absl::Status ParseError(simdjson::error_code code) {
  switch (code) {
    case simdjson::DEPTH_ERROR:
      return absl::InvalidArgumentError(common::Sprintf(
          "json: invalid input: values nested more than %d levels deep", kMaxJsonDepth));
    case simdjson::UTF8_ERROR:
      return absl::InvalidArgumentError("json: invalid input: not valid UTF-8");
    case simdjson::EMPTY:
      return absl::InvalidArgumentError("json: invalid input: no value");
    case simdjson::MEMALLOC:
    case simdjson::CAPACITY:
      return absl::ResourceExhaustedError("json: text too large to parse");
    case simdjson::NUMBER_ERROR:
      return absl::InvalidArgumentError("json: invalid number");
    default:
      return absl::InvalidArgumentError(
          common::Sprintf("json: invalid input: %s", simdjson::error_message(code)));
  }
}

// The parser of a thread may keep buffers for texts up to this size (about 15 bytes of buffers
// per byte of text); larger texts get a parser of their own, freed after use.
constexpr size_t kKeepTextBytes = size_t{128} << 10;

}  // namespace

// ---- documents ----

struct JsonDocument::Parser {
  // Makes room for `n` bytes of text; the thread's parser grows in powers of two.
  simdjson::error_code Reserve(size_t n, bool round_up) {
    size_t want = round_up ? std::bit_ceil(std::max<size_t>(n, 1024)) : std::max<size_t>(n, 64);
    if (parser.capacity() < n) {
      if (auto err = parser.allocate(want, kMaxJsonDepth + 1); err) return err;
    }
    if (doc.capacity() < n) {
      if (auto err = doc.allocate(want); err) return err;
    }
    if (padded.size() < n + simdjson::SIMDJSON_PADDING) {
      padded.assign(want + simdjson::SIMDJSON_PADDING, ' ');
    }
    return simdjson::SUCCESS;
  }

  // Parses `text` (at most the reserved size) through the padded copy. simdjson counts the
  // document itself as one level, hence the depth of kMaxJsonDepth + 1.
  simdjson::simdjson_result<dom::element> Run(std::string_view text) {
    std::memcpy(padded.data(), text.data(), text.size());
    return parser.parse_into_document(doc, padded.data(), text.size(), false);
  }

  dom::parser parser;
  dom::document doc;
  std::vector<char> padded;
  bool leased = false;
};

std::unique_ptr<JsonDocument::Parser>& JsonDocument::ThreadParser() {
  thread_local std::unique_ptr<Parser> parser;
  return parser;
}

JsonDocument::JsonDocument() = default;
JsonDocument::~JsonDocument() { Release(); }

void JsonDocument::Release() {
  if (parser_ != nullptr && parser_ != owned_.get()) {
    parser_->leased = false;
    // A rewritten text may have grown it past the size it keeps.
    if (parser_->parser.capacity() > kKeepTextBytes) ThreadParser().reset();
  }
  parser_ = nullptr;
  owned_.reset();
  root_ = JsonValue();
}

namespace json_internal {

absl::Status Prepare(std::string_view* text, size_t* origin) {
  *origin = 0;
  if (text->substr(0, 3) == "\xEF\xBB\xBF") {
    text->remove_prefix(3);
    *origin = 3;
  }
  if (const void* nul = std::memchr(text->data(), '\0', text->size()); nul != nullptr) {
    // Refused outright: no reader may stop at a NUL and ignore what follows.
    return absl::InvalidArgumentError(common::Sprintf(
        "json: NUL byte at offset %d", *origin + (static_cast<const char*>(nul) - text->data())));
  }
  return CheckNumberLengths(*text, *origin);
}

absl::Status RefusedNumber(std::string_view tok, size_t offset, double* d) {
  size_t n = 0;
  while (n < tok.size() && IsNumberChar(tok[n])) ++n;
  const bool whole = n == tok.size();  // nothing but number characters up to the next token
  tok = tok.substr(0, n);
  const NumberKind kind = tok.empty() ? NumberKind::kMalformed : Classify(tok);
  switch (kind) {
    case NumberKind::kBeyond64Bits:
      // Correctly rounded, as the document reader rounds it.
      if (whole && std::from_chars(tok.data(), tok.data() + tok.size(), *d).ec == std::errc()) {
        return absl::OkStatus();
      }
      break;
    case NumberKind::kTooLarge:
    case NumberKind::kMalformed:
      return NumberError(kind, tok, offset);
    case NumberKind::kFine:
      break;
  }
  return ParseError(simdjson::NUMBER_ERROR);
}

absl::Status ReadNumber(std::string_view tok, size_t offset, JsonValue* out) {
  size_t n = 0;
  while (n < tok.size() && IsNumberChar(tok[n])) ++n;
  double d = 0;
  if (n != tok.size() || !WellFormedNumber(tok)) {
    absl::Status st = RefusedNumber(tok, offset, &d);
    return st.ok() ? ParseError(simdjson::NUMBER_ERROR) : st;
  }
  const char* end = tok.data() + tok.size();
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    int64_t i;
    uint64_t u;
    if (std::from_chars(tok.data(), end, i).ec == std::errc()) {
      *out = JsonValue::Scalar(JsonValue::Type::kInt64, i, 0, 0, false);
      return absl::OkStatus();
    }
    if (std::from_chars(tok.data(), end, u).ec == std::errc()) {
      *out = JsonValue::Scalar(JsonValue::Type::kUint64, 0, u, 0, false);
      return absl::OkStatus();
    }
  }
  // Correctly rounded, as the parser rounds; a whole number beyond 64 bits is a double too.
  const auto r = std::from_chars(tok.data(), end, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (DecimalMagnitude(tok) >= 0) return NumberError(NumberKind::kTooLarge, tok, offset);
    d = tok[0] == '-' ? -0.0 : 0.0;  // below the smallest double: its zero, as the parser gives
  } else if (r.ec != std::errc()) {
    return ParseError(simdjson::NUMBER_ERROR);
  }
  *out = JsonValue::Scalar(JsonValue::Type::kDouble, 0, 0, d, false);
  return absl::OkStatus();
}

absl::Status ParseError(int code) {
  return agent::model::ParseError(static_cast<simdjson::error_code>(code));
}

}  // namespace json_internal

absl::Status JsonDocument::Parse(std::string_view text) {
  Release();
  size_t origin = 0;
  if (absl::Status st = json_internal::Prepare(&text, &origin); !st.ok()) return st;

  bool keep = text.size() <= kKeepTextBytes;
  if (keep) {
    auto& tp = ThreadParser();
    if (tp == nullptr) tp = std::make_unique<Parser>();
    if (tp->leased) keep = false;  // another document of this thread holds it
    if (keep) {
      parser_ = tp.get();
      parser_->leased = true;
    }
  }
  if (!keep) {
    owned_ = std::make_unique<Parser>();
    parser_ = owned_.get();
  }

  if (auto err = parser_->Reserve(text.size(), keep); err) return ParseError(err);
  auto result = parser_->Run(text);
  if (result.error() == simdjson::NUMBER_ERROR) {
    // simdjson refuses whole numbers beyond 64 bits, which are doubles here, and numbers too
    // large for a double, without saying which token it was. A whole number beyond 64 bits is
    // read again as the same value written as a fraction (1e20 written out, "...0" becomes
    // "...0.0"), which simdjson rounds exactly; any other refused token is the error.
    std::string again;
    absl::Status st;
    size_t copied = 0;
    ForEachNumberRun(text, [&](size_t offset, std::string_view tok) {
      if (tok[0] != '-' && (tok[0] < '0' || tok[0] > '9')) return true;  // true, false
      const NumberKind kind = Classify(tok);
      switch (kind) {
        case NumberKind::kFine:
          return true;
        case NumberKind::kBeyond64Bits:
          again.append(text.substr(copied, offset + tok.size() - copied));
          again.append(".0");
          copied = offset + tok.size();
          return true;
        case NumberKind::kTooLarge:
        case NumberKind::kMalformed:
          st = NumberError(kind, tok, origin + offset);
          return false;
      }
      return true;
    });
    if (!st.ok()) return st;
    if (again.empty()) return ParseError(result.error());
    again.append(text.substr(copied));
    if (auto err = parser_->Reserve(again.size(), keep); err) return ParseError(err);
    result = parser_->Run(again);
  }
  if (result.error()) return ParseError(result.error());
  root_ = JsonAccess::Make(result.value_unsafe());
  return absl::OkStatus();
}

// ---- caps ----

absl::Status CheckJsonCaps(std::string_view text, JsonCaps caps) {
  // A list of n elements takes at least 2n - 1 bytes, n values at least n bytes: a short text
  // cannot pass either cap.
  if (text.size() / 2 + 1 <= caps.max_list && text.size() <= caps.max_values &&
      text.size() <= caps.max_string) {
    return absl::OkStatus();
  }
  struct Open {
    bool list;
    size_t count;  // elements so far, for a list
  };
  std::vector<Open> open;
  open.reserve(kMaxJsonDepth + 1);
  size_t values = 1;  // the root
  bool in_string = false;
  size_t string_from = 0;  // the first byte of the open string
  bool first = false;      // just after an opening bracket
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        continue;
      }
      if (i - string_from >= caps.max_string) {
        return absl::InvalidArgumentError(
            common::Sprintf("json: a string of more than %d bytes", caps.max_string));
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (std::exchange(first, false) && c != ']' && c != '}') {
      ++values;
      open.back().count = 1;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_from = i + 1;
        break;
      case '[':
      case '{':
        // Past the depth the parser takes: its own refusal, before the count grows further.
        if (open.size() == static_cast<size_t>(kMaxJsonDepth) + 1) {
          return ParseError(simdjson::DEPTH_ERROR);
        }
        open.push_back({c == '[', 0});
        first = true;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        ++values;
        if (!open.empty() && ++open.back().count > caps.max_list && open.back().list) {
          return absl::InvalidArgumentError(
              common::Sprintf("json: a list of more than %d values", caps.max_list));
        }
        break;
      default:
        break;
    }
    if (values > caps.max_values) {
      return absl::InvalidArgumentError(
          common::Sprintf("json: more than %d values in all", caps.max_values));
    }
  }
  return absl::OkStatus();
}

}  // namespace agent::model
