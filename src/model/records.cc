#include "model/records.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "absl/strings/escaping.h"
#include "common/format.h"
#include "common/parse.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/reflection.h"
#include "rapidjson/document.h"
#include "rapidjson/error/en.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace agent::model {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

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

namespace {

template <typename T>
void AppendInt(T v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

absl::Status NonFinite(std::string_view field) {
  return absl::InvalidArgumentError(
      common::Sprintf("json: unsupported value: %s is not a finite number", field));
}

absl::Status AppendMessage(const Message& m, std::string* out);

absl::Status AppendScalar(const Message& m, const Reflection* r, const FieldDescriptor* f, int idx,
                          std::string* out) {
  bool rep = idx >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendInt(rep ? r->GetRepeatedInt32(m, f, idx) : r->GetInt32(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendInt(rep ? r->GetRepeatedInt64(m, f, idx) : r->GetInt64(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendInt(rep ? r->GetRepeatedUInt32(m, f, idx) : r->GetUInt32(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendInt(rep ? r->GetRepeatedUInt64(m, f, idx) : r->GetUInt64(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double v = f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE
                     ? (rep ? r->GetRepeatedDouble(m, f, idx) : r->GetDouble(m, f))
                     : (rep ? r->GetRepeatedFloat(m, f, idx) : r->GetFloat(m, f));
      if (!std::isfinite(v)) return NonFinite(f->name());
      AppendJsonDouble(v, out);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      out->append((rep ? r->GetRepeatedBool(m, f, idx) : r->GetBool(m, f)) ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      AppendInt(rep ? r->GetRepeatedEnumValue(m, f, idx) : r->GetEnumValue(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, idx, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        AppendJsonString(absl::Base64Escape(s), out);
      } else {
        AppendJsonString(s, out);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessage(rep ? r->GetRepeatedMessage(m, f, idx) : r->GetMessage(m, f), out);
  }
  return absl::OkStatus();
}

absl::Status AppendMessage(const Message& m, std::string* out) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  out->push_back('{');
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int n = f->is_repeated() ? r->FieldSize(m, f) : 0;
    if (f->is_repeated() ? n == 0 : !r->HasField(m, f)) continue;
    // A negative zero counts as zero, as it does for the fast path.
    if (!f->is_repeated() && !f->has_presence() &&
        f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && r->GetDouble(m, f) == 0) {
      continue;
    }
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(f->name(), out);
    out->push_back(':');
    if (f->is_repeated()) {
      out->push_back('[');
      for (int k = 0; k < n; ++k) {
        if (k > 0) out->push_back(',');
        if (absl::Status st = AppendScalar(m, r, f, k, out); !st.ok()) return st;
      }
      out->push_back(']');
    } else if (absl::Status st = AppendScalar(m, r, f, -1, out); !st.ok()) {
      return st;
    }
  }
  out->push_back('}');
  return absl::OkStatus();
}

using common::EqualFold;

const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (EqualFold(d->field(i)->name(), key)) return d->field(i);
  }
  return nullptr;
}

std::string Kind(const rapidjson::Value& v) {
  if (v.IsString()) return "string";
  if (v.IsBool()) return "bool";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  if (v.IsNumber()) {
    if (v.IsInt64()) return "number " + std::to_string(v.GetInt64());
    if (v.IsUint64()) return "number " + std::to_string(v.GetUint64());
    std::string s = "number ";
    AppendJsonDouble(v.GetDouble(), &s);
    return s;
  }
  return "null";
}

absl::Status WrongType(const Descriptor* d, const FieldDescriptor* f, const rapidjson::Value& v) {
  return absl::InvalidArgumentError(
      common::Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", Kind(v), d->name(),
                      f->name(), f->type_name()));
}

absl::Status DecodeMessage(const rapidjson::Value& v, Message* m);

// Decodes one value of field `f` (an element when the field is repeated).
absl::Status DecodeValue(const rapidjson::Value& v, const FieldDescriptor* f, Message* m) {
  const Reflection* r = m->GetReflection();
  const Descriptor* d = m->GetDescriptor();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      if (!v.IsInt()) return WrongType(d, f, v);
      rep ? r->AddInt32(m, f, v.GetInt()) : r->SetInt32(m, f, v.GetInt());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      if (!v.IsInt64()) return WrongType(d, f, v);
      rep ? r->AddInt64(m, f, v.GetInt64()) : r->SetInt64(m, f, v.GetInt64());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      if (!v.IsUint()) return WrongType(d, f, v);
      rep ? r->AddUInt32(m, f, v.GetUint()) : r->SetUInt32(m, f, v.GetUint());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      if (!v.IsUint64()) return WrongType(d, f, v);
      rep ? r->AddUInt64(m, f, v.GetUint64()) : r->SetUInt64(m, f, v.GetUint64());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (!v.IsNumber()) return WrongType(d, f, v);
      double x = v.GetDouble();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      } else {
        rep ? r->AddFloat(m, f, static_cast<float>(x)) : r->SetFloat(m, f, static_cast<float>(x));
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.IsBool()) return WrongType(d, f, v);
      rep ? r->AddBool(m, f, v.GetBool()) : r->SetBool(m, f, v.GetBool());
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      if (!v.IsInt()) return WrongType(d, f, v);
      rep ? r->AddEnumValue(m, f, v.GetInt()) : r->SetEnumValue(m, f, v.GetInt());
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.IsString()) return WrongType(d, f, v);
      std::string s(v.GetString(), v.GetStringLength());
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        std::string raw;
        if (!absl::Base64Unescape(s, &raw)) {
          return absl::InvalidArgumentError(
              common::Sprintf("json: field %s.%s: illegal base64 data", d->name(), f->name()));
        }
        s = std::move(raw);
      }
      rep ? r->AddString(m, f, std::move(s)) : r->SetString(m, f, std::move(s));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.IsObject()) return WrongType(d, f, v);
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return DecodeMessage(v, sub);
    }
  }
  return absl::OkStatus();
}

absl::Status DecodeMessage(const rapidjson::Value& v, Message* m) {
  const Descriptor* d = m->GetDescriptor();
  if (!v.IsObject()) {
    return absl::InvalidArgumentError(
        common::Sprintf("json: cannot unmarshal %s into a %s record", Kind(v), d->name()));
  }
  const Reflection* r = m->GetReflection();
  for (const auto& member : v.GetObject()) {
    const FieldDescriptor* f =
        FindField(d, std::string_view(member.name.GetString(), member.name.GetStringLength()));
    if (f == nullptr || member.value.IsNull()) continue;
    if (!f->is_repeated()) {
      if (absl::Status st = DecodeValue(member.value, f, m); !st.ok()) return st;
      continue;
    }
    if (!member.value.IsArray()) return WrongType(d, f, member.value);
    r->ClearField(m, f);
    for (const auto& item : member.value.GetArray()) {
      if (item.IsNull()) {  // a null element is the zero value
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          r->AddMessage(m, f);
          continue;
        }
        rapidjson::Value zero;
        switch (f->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            zero.SetString("");
            break;
          case FieldDescriptor::CPPTYPE_BOOL:
            zero.SetBool(false);
            break;
          case FieldDescriptor::CPPTYPE_DOUBLE:
          case FieldDescriptor::CPPTYPE_FLOAT:
            zero.SetDouble(0);
            break;
          default:
            zero.SetInt(0);
        }
        if (absl::Status st = DecodeValue(zero, f, m); !st.ok()) return st;
        continue;
      }
      if (absl::Status st = DecodeValue(item, f, m); !st.ok()) return st;
    }
  }
  return absl::OkStatus();
}

absl::Status ParseError(const rapidjson::ParseResult& pr) {
  return absl::InvalidArgumentError(common::Sprintf(
      "json: invalid input at offset %d: %s", pr.Offset(), rapidjson::GetParseError_En(pr.Code())));
}

// rapidjson's own full-precision number reading crashes on some inputs (very long digit runs,
// extreme exponents), and its fast mode is not exact. Numbers are therefore read as raw text and
// converted here: integers that fit stay integers, everything else is the correctly rounded
// double (from_chars, exact). A number too large for a double is an error, as in rapidjson.
template <typename Handler>
bool ForwardNumber(Handler& h, const char* s, rapidjson::SizeType n) {
  std::string_view text(s, n);
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return h.Int64(i);
    uint64_t u = 0;
    r = std::from_chars(text.data(), text.data() + text.size(), u);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return h.Uint64(u);
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ptr != text.data() + text.size()) return false;
  if (r.ec == std::errc()) return h.Double(d);
  // Out of range: strtod tells an underflow (a zero or subnormal, which is a value) from an
  // overflow (an error).
  char buf[128];
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  errno = 0;
  char* end = nullptr;
  d = std::strtod(buf, &end);
  if (end != buf + text.size()) return false;
  if (errno == ERANGE && std::isinf(d)) return false;
  return h.Double(d);
}

// Builds a document with exact numbers: every event goes to the document, numbers through
// ForwardNumber.
struct ExactDocumentBuilder
    : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ExactDocumentBuilder> {
  explicit ExactDocumentBuilder(rapidjson::Document& d) : doc(d) {}
  bool Null() { return doc.Null(); }
  bool Bool(bool b) { return doc.Bool(b); }
  bool Int(int i) { return doc.Int(i); }
  bool Uint(unsigned u) { return doc.Uint(u); }
  bool Int64(int64_t i) { return doc.Int64(i); }
  bool Uint64(uint64_t u) { return doc.Uint64(u); }
  bool Double(double d) { return doc.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return ForwardNumber(*this, s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
  bool StartObject() { return doc.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType n) { return doc.EndObject(n); }
  bool StartArray() { return doc.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return doc.EndArray(n); }
  rapidjson::Document& doc;
};

}  // namespace

absl::Status ParseJsonExact(std::string_view json, rapidjson::Document* doc) {
  if (absl::Status s = CheckNumberLengths(json); !s.ok()) return s;
  rapidjson::ParseResult pr;
  auto generate = [&](rapidjson::Document& d) {
    ExactDocumentBuilder builder(d);
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(json.data(), json.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    pr = reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(is, builder);
    return !pr.IsError();
  };
  doc->Populate(generate);
  if (pr.IsError()) {
    if (pr.Code() == rapidjson::kParseErrorTermination) {
      return absl::InvalidArgumentError(
          common::Sprintf("json: invalid number at offset %d", pr.Offset()));
    }
    return ParseError(pr);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ToJson(const Message& msg) {
  std::string out;
  if (absl::Status st = AppendMessage(msg, &out); !st.ok()) return st;
  return out;
}

// The JSON reader's full-precision number path reads outside its power table (and crashes) on
// very long numbers. No real value needs more than a few dozen characters, so longer number
// tokens are refused before the text reaches the reader; so is a NUL byte outside strings.
absl::Status CheckNumberLengths(std::string_view json) {
  bool in_string = false;
  size_t run = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      run = 0;
      continue;
    }
    if (c == '\0') {
      // The reader takes a NUL for the end of the text and would ignore whatever follows it.
      return absl::InvalidArgumentError(common::Sprintf("json: NUL byte at offset %d", i));
    }
    bool number_char =
        (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    run = number_char ? run + 1 : 0;
    if (run > kMaxNumberChars) {
      return absl::InvalidArgumentError(common::Sprintf(
          "a number of more than %d characters at offset %d", kMaxNumberChars, i + 1 - run));
    }
  }
  return absl::OkStatus();
}

absl::Status FromJson(std::string_view json, Message* msg) {
  msg->Clear();
  rapidjson::Document doc;
  if (absl::Status s = ParseJsonExact(json, &doc); !s.ok()) return s;
  return DecodeMessage(doc, msg);
}

std::string ToText(const Message& msg) { return msg.ShortDebugString(); }

// ---- MetricValue fast paths ----

absl::Status AppendJson(const MetricValue& mv, std::string* out) {
  if (!std::isfinite(mv.value())) return NonFinite("Value");
  out->push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    out->append(k);
    out->append("\":");
  };
  if (!mv.metric().empty()) key("Metric"), AppendJsonString(mv.metric(), out);
  if (!mv.endpoint().empty()) key("Endpoint"), AppendJsonString(mv.endpoint(), out);
  if (!mv.tags().empty()) key("Tags"), AppendJsonString(mv.tags(), out);
  // -0 is a zero value too: it is left out like 0 and reads back as 0.
  if (mv.value() != 0) key("Value"), AppendJsonDouble(mv.value(), out);
  if (mv.timestamp() != 0) key("Timestamp"), AppendInt(mv.timestamp(), out);
  if (!mv.metrictype().empty()) key("MetricType"), AppendJsonString(mv.metrictype(), out);
  if (mv.frequency() != 0) key("Frequency"), AppendInt(mv.frequency(), out);
  out->push_back('}');
  return absl::OkStatus();
}

MetricKey MetricKeyOf(std::string_view k) {
  // The names differ in length except two of nine letters, so at most two comparisons.
  switch (k.size()) {
    case 4:
      return EqualFold(k, "Tags") ? MetricKey::kTags : MetricKey::kNone;
    case 5:
      return EqualFold(k, "Value") ? MetricKey::kValue : MetricKey::kNone;
    case 6:
      return EqualFold(k, "Metric") ? MetricKey::kMetric : MetricKey::kNone;
    case 8:
      return EqualFold(k, "Endpoint") ? MetricKey::kEndpoint : MetricKey::kNone;
    case 9:
      if (EqualFold(k, "Timestamp")) return MetricKey::kTimestamp;
      return EqualFold(k, "Frequency") ? MetricKey::kFrequency : MetricKey::kNone;
    case 10:
      return EqualFold(k, "MetricType") ? MetricKey::kMetricType : MetricKey::kNone;
    default:
      return MetricKey::kNone;
  }
}

namespace {

// Event handler for one MetricValue object; values of unknown keys are skipped whole.
class MetricValueHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MetricValueHandler> {
 public:
  explicit MetricValueHandler(MetricValue* mv) : mv_(mv) {}

  using enum MetricKey;

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ != 1) return true;
    field_ = MetricKeyOf({s, n});
    return true;
  }
  bool StartObject() { return Open("object"); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open("array"); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Null() {
    if (depth_ == 0) return Fail("null");
    return true;
  }
  bool Bool(bool) { return Scalar("bool"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 0) return Fail("string");
    if (depth_ != 1 || field_ == kNone) return true;
    std::string_view v(s, n);
    switch (field_) {
      case kMetric:
        mv_->set_metric(v.data(), v.size());
        break;
      case kEndpoint:
        mv_->set_endpoint(v.data(), v.size());
        break;
      case kTags:
        mv_->set_tags(v.data(), v.size());
        break;
      case kMetricType:
        mv_->set_metrictype(v.data(), v.size());
        break;
      default:
        return Fail("string");
    }
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (ForwardNumber(*this, s, n)) return true;
    if (error_.empty()) error_ = "json: number " + std::string(s, n) + " is out of range";
    return false;
  }
  bool Int(int v) { return Integer(v); }
  bool Uint(unsigned v) { return Integer(v); }
  bool Int64(int64_t v) { return Integer(v); }
  bool Uint64(uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (depth_ == 1 && field_ == kValue) return SetValue(static_cast<double>(v));
      return Scalar("number " + std::to_string(v));
    }
    return Integer(static_cast<int64_t>(v));
  }
  bool Double(double v) {
    if (depth_ == 1 && field_ == kValue) return SetValue(v);
    if (depth_ == 0) return Fail("number");
    std::string text = "number ";
    AppendJsonDouble(v, &text);
    return Scalar(text);
  }

  const std::string& error() const { return error_; }
  // 0 once the object is closed.
  int depth() const { return depth_; }

 private:
  bool Open(const char* kind) {
    if (depth_ == 1 && field_ != kNone) return Fail(kind);
    if (depth_ == 0 && std::string_view(kind) != "object") return Fail(kind);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) field_ = kNone;
    return true;
  }
  bool SetValue(double v) {
    mv_->set_value(v);
    return true;
  }
  bool Integer(int64_t v) {
    if (depth_ == 0) return Fail("number " + std::to_string(v));
    if (depth_ != 1 || field_ == kNone) return true;
    switch (field_) {
      case kValue:
        return SetValue(static_cast<double>(v));
      case kTimestamp:
        mv_->set_timestamp(v);
        return true;
      case kFrequency:
        mv_->set_frequency(v);
        return true;
      default:
        return Fail("number " + std::to_string(v));
    }
  }
  bool Scalar(const std::string& kind) {
    if (depth_ == 0) return Fail(kind);
    if (depth_ != 1 || field_ == kNone) return true;
    return Fail(kind);
  }
  bool Fail(const std::string& kind) {
    static constexpr const char* kNames[] = {"",      "Metric",    "Endpoint",   "Tags",
                                             "Value", "Timestamp", "MetricType", "Frequency"};
    static constexpr const char* kTypes[] = {"",       "string", "string", "string",
                                             "double", "int64",  "string", "int64"};
    if (depth_ == 0) {
      error_ = "json: cannot unmarshal " + kind + " into a MetricValue record";
    } else {
      const auto i = static_cast<size_t>(field_);
      error_ = "json: cannot unmarshal " + kind + " into field MetricValue." + kNames[i] +
               " of type " + kTypes[i];
    }
    return false;
  }

  MetricValue* mv_;
  int depth_ = 0;
  MetricKey field_ = kNone;
  std::string error_;
};

// Event handler for a list of MetricValue objects: each object goes through MetricValueHandler,
// a null element is an empty value, anything else in the list is an error.
class MetricListHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MetricListHandler> {
 public:
  explicit MetricListHandler(google::protobuf::RepeatedPtrField<MetricValue>* out)
      : out_(out), item_(nullptr) {}

  bool StartArray() {
    if (in_item_) return item_.StartArray();
    if (in_list_ || done_) return Fail("array");
    in_list_ = true;
    return true;
  }
  bool EndArray(rapidjson::SizeType n) {
    if (in_item_) return item_.EndArray(n);
    in_list_ = false;
    done_ = true;
    return true;
  }
  bool StartObject() {
    if (in_item_) return item_.StartObject();
    if (!in_list_) return Fail("object");
    item_ = MetricValueHandler(out_->Add());
    in_item_ = true;
    return item_.StartObject();
  }
  bool EndObject(rapidjson::SizeType n) {
    bool ok = item_.EndObject(n);
    in_item_ = item_.depth() > 0;
    return ok;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return item_.Key(s, n, copy); }
  bool Null() {
    if (in_item_) return item_.Null();
    if (!in_list_) return Fail("null");
    out_->Add();
    return true;
  }
  bool Bool(bool b) { return in_item_ ? item_.Bool(b) : Fail("bool"); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return in_item_ ? item_.String(s, n, copy) : Fail("string");
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    if (n > kMaxNumberChars) {
      error_ = common::Sprintf("a number of more than %d characters", kMaxNumberChars);
      return false;
    }
    return in_item_ ? item_.RawNumber(s, n, copy) : Fail("number");
  }

  const std::string& error() const { return in_item_ && error_.empty() ? item_.error() : error_; }

 private:
  bool Fail(const char* kind) {
    error_ = std::string("json: cannot unmarshal ") + kind + " into a list of MetricValue records";
    return false;
  }

  google::protobuf::RepeatedPtrField<MetricValue>* out_;
  MetricValueHandler item_;
  bool in_list_ = false;
  bool in_item_ = false;
  bool done_ = false;
  std::string error_;
};

}  // namespace

absl::Status MetricValuesFromJson(std::string_view json,
                                  google::protobuf::RepeatedPtrField<MetricValue>* out) {
  out->Clear();
  MetricListHandler handler(out);
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(json.data(), json.size());
  rapidjson::ParseResult pr = reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(ms, handler);
  if (!pr) {
    out->Clear();
    if (!handler.error().empty()) return absl::InvalidArgumentError(handler.error());
    return ParseError(pr);
  }
  // The reader takes a NUL for the end of the text: whatever follows one would go unread.
  if (ms.Tell() != json.size()) {
    out->Clear();
    return absl::InvalidArgumentError(common::Sprintf("json: NUL byte at offset %d", ms.Tell()));
  }
  return absl::OkStatus();
}

absl::Status MetricValueFromJson(std::string_view json, MetricValue* mv) {
  mv->Clear();
  if (absl::Status s = CheckNumberLengths(json); !s.ok()) return s;
  MetricValueHandler handler(mv);
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(json.data(), json.size());
  rapidjson::ParseResult pr = reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(ms, handler);
  if (!pr) {
    if (!handler.error().empty()) return absl::InvalidArgumentError(handler.error());
    return ParseError(pr);
  }
  return absl::OkStatus();
}

}  // namespace agent::model
