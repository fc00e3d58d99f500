// The streaming decoders: one walk over the text that reads every value in order (records.h's
// rules through records_internal.h) and keeps building until the first type fault, then only
// checks the rest, so that a syntax fault anywhere still wins as it does for a parsed document.
#include "model/records_stream.h"

#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/parse.h"
#include "model/records_internal.h"

namespace agent::model {
namespace {

namespace od = simdjson::ondemand;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Type = JsonValue::Type;

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// One text being walked. Every step returns false once the text is refused (error() says why);
// the walk then stops.
class Walk {
 public:
  // False when the text is refused before any value is read. `root` is the type of its root.
  bool Start(JsonText in) {
    std::string_view text = in.text;
    const size_t skipped = text.size();
    if (absl::Status st = json_internal::Prepare(&text, &origin_); !st.ok()) {
      error_ = std::move(st);
      return false;
    }
    const size_t readable = in.readable - (skipped - text.size());
    base_ = text.data();
    end_ = text.data() + text.size();
    if (in.readable < in.text.size() || readable < text.size() + simdjson::SIMDJSON_PADDING) {
      copy_ = std::make_unique<char[]>(text.size() + simdjson::SIMDJSON_PADDING);
      std::memcpy(copy_.get(), text.data(), text.size());
      std::memset(copy_.get() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
      base_ = copy_.get();
      end_ = base_ + text.size();
    }
    // A root array or object must end the text: the parser's iteration is not made for a root
    // left open or followed by more.
    const size_t first = text.find_first_not_of(" \t\n\r");
    const size_t last = text.find_last_not_of(" \t\n\r");
    if (first != std::string_view::npos && (text[first] == '[' || text[first] == '{') &&
        (last == first || text[last] != (text[first] == '[' ? ']' : '}'))) {
      return Fail(simdjson::TAPE_ERROR);
    }
    if (in.discard_step != 0) {
      // The text's first page stays: callers quote its start in their logs.
      page_ = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      step_ = in.discard_step;
      released_ = AlignUp(reinterpret_cast<uintptr_t>(base_) + page_);
    }
    if (auto err = parser_.allocate(text.size(), kMaxJsonDepth + 2); err) return Fail(err);
    if (auto err =
            parser_.iterate(base_, text.size(), text.size() + simdjson::SIMDJSON_PADDING).get(doc_);
        err) {
      return Fail(err);
    }
    return true;
  }

  od::document& doc() { return doc_; }

  // Gives back the pages of the text the walk has passed, one page short of where it stands, when
  // they come to a step or more; at the start of every list element (the walk never goes back).
  void Behind() {
    if (step_ == 0) return;
    const char* at = nullptr;
    if (doc_.current_location().get(at) != simdjson::SUCCESS) return;
    const uintptr_t upto = (reinterpret_cast<uintptr_t>(at) & ~(page_ - 1)) - page_;
    if (upto < released_ || upto - released_ < step_) return;
    // The pages are ours; on failure they simply stay.
    (void)madvise(reinterpret_cast<void*>(released_), upto - released_, MADV_DONTNEED);
    released_ = upto;
  }
  const absl::Status& error() const { return error_; }

  bool Fail(simdjson::error_code err) {
    if (error_.ok()) error_ = json_internal::ParseError(err);
    return false;
  }
  bool Fail(absl::Status st) {
    if (error_.ok()) error_ = std::move(st);
    return false;
  }

  // After the root: nothing but white space may follow.
  bool End() {
    const char* at = nullptr;
    if (doc_.current_location().get(at) == simdjson::OUT_OF_BOUNDS) return true;
    return Fail(simdjson::TRAILING_CONTENT);
  }

  // Reads `v`: a scalar is read and checked whole and is `*out`; an array or object is only
  // named by `*out`, for the caller to walk with Items/Members or Skip.
  bool Read(od::value& v, JsonValue* out) {
    od::json_type t;
    if (auto err = v.type().get(t); err) return Fail(err);
    switch (t) {
      case od::json_type::array:
        *out = JsonValue::Container(true);
        return true;
      case od::json_type::object:
        *out = JsonValue::Container(false);
        return true;
      case od::json_type::number:
        return ReadNumber(v, out);
      case od::json_type::string:
        return ReadString(v, out);
      // A broken atom is named as the document reader names it.
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b) != simdjson::SUCCESS) {
          const std::string_view token = v.raw_json_token();
          return Fail(!token.empty() && token[0] == 't' ? simdjson::T_ATOM_ERROR
                                                        : simdjson::F_ATOM_ERROR);
        }
        *out = JsonValue::Scalar(Type::kBool, 0, 0, 0, b);
        return true;
      }
      case od::json_type::null: {
        bool null = false;
        if (v.is_null().get(null) != simdjson::SUCCESS || !null) {
          return Fail(simdjson::N_ATOM_ERROR);
        }
        *out = JsonValue();
        return true;
      }
    }
    return Fail(simdjson::TAPE_ERROR);
  }

  // Reads and checks all of `v`, which sits `depth` containers deep.
  bool Skip(od::value& v, int depth) {
    JsonValue x;
    if (!Read(v, &x)) return false;
    return Skip(v, x, depth);
  }
  // The same for a value already read as `x`.
  bool Skip(od::value& v, const JsonValue& x, int depth) {
    if (x.IsArray()) return Items(v, depth, [&](od::value& e) { return Skip(e, depth + 1); });
    if (x.IsObject()) {
      return Members(v, depth, [&](std::string_view, od::value& e) { return Skip(e, depth + 1); });
    }
    return true;
  }

  // Calls `f(element)` for each element of the array `v`, which sits `depth` containers deep
  // (the root is 1), until it returns false.
  template <typename F>
  bool Items(od::value& v, int depth, F&& f) {
    if (depth > kMaxJsonDepth) return Fail(simdjson::DEPTH_ERROR);
    od::array a;
    if (auto err = v.get_array().get(a); err) return Fail(err);
    return EachItem(a, f);
  }
  template <typename F>
  bool EachItem(od::array& a, F&& f) {
    for (auto item : a) {
      Behind();
      od::value e;
      if (auto err = std::move(item).get(e); err) return Fail(err);
      if (!f(e)) return false;
    }
    return true;
  }

  // Calls `f(key, value)` for each member of the object `v`, in text order.
  template <typename F>
  bool Members(od::value& v, int depth, F&& f) {
    if (depth > kMaxJsonDepth) return Fail(simdjson::DEPTH_ERROR);
    od::object o;
    if (auto err = v.get_object().get(o); err) return Fail(err);
    return EachMember(o, f);
  }
  template <typename F>
  bool EachMember(od::object& o, F&& f) {
    for (auto member : o) {
      od::field field;
      if (auto err = std::move(member).get(field); err) return Fail(err);
      std::string_view key;
      if (!Key(field, &key)) return false;
      if (!f(key, field.value())) return false;
    }
    return true;
  }

 private:
  uintptr_t AlignUp(uintptr_t p) const { return (p + page_ - 1) & ~(page_ - 1); }

  // A string without escapes is its own text between the quotes (the parser has checked its
  // bytes); only one with escapes is copied, unescaped, into the parser's string buffer.
  bool Plain(const char* start, std::string_view* out) const {
    const void* quote = std::memchr(start, '"', static_cast<size_t>(end_ - start));
    if (quote == nullptr) return false;
    const size_t n = static_cast<size_t>(static_cast<const char*>(quote) - start);
    if (std::memchr(start, '\\', n) != nullptr) return false;
    *out = std::string_view(start, n);
    return true;
  }

  bool Key(od::field& field, std::string_view* key) {
    if (Plain(field.key().raw(), key)) return true;
    if (auto err = field.unescaped_key().get(*key); err) return Fail(err);
    return true;
  }

  bool ReadString(od::value& v, JsonValue* out) {
    std::string_view s;
    const std::string_view token = v.raw_json_token();
    if (!token.empty() && token[0] == '"' && Plain(token.data() + 1, &s)) {
      od::raw_json_string raw;
      if (auto err = v.get_raw_json_string().get(raw); err) return Fail(err);
    } else if (auto err = v.get_string().get(s); err) {
      return Fail(err);
    }
    *out = JsonValue::String(s);
    return true;
  }

  // The parser's own number reading is not used: the reader here must round exactly as the
  // document reader does, whatever the build's instruction set. The token is left for the walk
  // to step over.
  bool ReadNumber(od::value& v, JsonValue* out) {
    std::string_view token = v.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r')) {
      token.remove_suffix(1);
    }
    const size_t offset = origin_ + static_cast<size_t>(token.data() - base_);
    if (absl::Status st = json_internal::ReadNumber(token, offset, out); !st.ok()) {
      return Fail(std::move(st));
    }
    return true;
  }

  od::parser parser_;
  od::document doc_;
  std::unique_ptr<char[]> copy_;
  const char* base_ = nullptr;
  const char* end_ = nullptr;
  size_t origin_ = 0;
  absl::Status error_;
  // Giving back the text behind the walk: off while step_ is 0.
  uintptr_t page_ = 0;
  size_t step_ = 0;
  uintptr_t released_ = 0;  // the pages before it are given back
};

// The root of the walk as a value: an array or object (anything else is left to the caller).
bool RootValue(Walk& w, od::value* root, JsonValue* kind) {
  od::json_type t;
  if (auto err = w.doc().type().get(t); err) return w.Fail(err);
  if (t != od::json_type::array && t != od::json_type::object) {
    *kind = JsonValue();
    return true;
  }
  if (auto err = w.doc().get_value().get(*root); err) return w.Fail(err);
  *kind = JsonValue::Container(t == od::json_type::array);
  return true;
}

// The members of one record into `m` while `*fault` is OK; once a member does not decode, the
// rest is only checked.
bool DecodeRecord(Walk& w, od::value& v, int depth, Message* m, absl::Status* fault) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  return w.Members(v, depth, [&](std::string_view key, od::value& x) {
    JsonValue jv;
    if (!w.Read(x, &jv)) return false;
    const FieldDescriptor* f = fault->ok() ? records_internal::FindField(d, key) : nullptr;
    if (f == nullptr || jv.IsNull()) return w.Skip(x, jv, depth + 1);
    const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (!f->is_repeated()) {
      if (message && jv.IsObject())
        return DecodeRecord(w, x, depth + 1, r->MutableMessage(m, f), fault);
      *fault = records_internal::DecodeValue(jv, f, m);
      return w.Skip(x, jv, depth + 1);
    }
    if (!jv.IsArray()) {
      *fault = records_internal::WrongType(d, f, jv);
      return w.Skip(x, jv, depth + 1);
    }
    r->ClearField(m, f);
    return w.Items(x, depth + 1, [&](od::value& e) {
      JsonValue je;
      if (!w.Read(e, &je)) return false;
      if (!fault->ok()) return w.Skip(e, je, depth + 2);
      if (je.IsNull()) {
        records_internal::AddZero(f, m);
        return true;
      }
      if (message && je.IsObject())
        return DecodeRecord(w, e, depth + 2, r->AddMessage(m, f), fault);
      *fault = records_internal::DecodeValue(je, f, m);
      return w.Skip(e, je, depth + 2);
    });
  });
}

// An "/api/update" list in one walk that decodes both forms at once (see ApplyEitherMember), so
// no second walk reads the text again and its pages can go back as the walk passes them. Once
// neither form can decode, the rest is only checked.
ListForm DecodeEitherList(Walk& w, od::value& list,
                          google::protobuf::RepeatedPtrField<MetricValue>* numbers,
                          google::protobuf::RepeatedPtrField<StringMetricValue>* strings) {
  bool numbers_ok = true;
  bool strings_ok = true;
  bool any_string = false;  // some element gives its "Value" (the last of duplicates) as a string
  std::vector<std::string> texts;  // each element's "Value" for the string form
  const bool walked = w.Items(list, 1, [&](od::value& e) {
    JsonValue item;
    if (!w.Read(e, &item)) return false;
    MetricValue* mv = nullptr;
    if (numbers_ok || strings_ok) {
      mv = numbers->Add();
      texts.emplace_back();
    }
    if (item.IsNull()) return true;
    if (!item.IsObject()) {
      numbers_ok = strings_ok = false;
      return w.Skip(e, item, 2);
    }
    bool is_string = false;
    const bool members = w.Members(e, 2, [&](std::string_view key, od::value& x) {
      JsonValue jv;
      if (!w.Read(x, &jv)) return false;
      if (common::EqualFold(key, "Value")) is_string = jv.IsString();
      if (mv != nullptr && (numbers_ok || strings_ok)) {
        records_internal::ApplyEitherMember(key, jv, mv, &texts.back(), &numbers_ok, &strings_ok);
      }
      return w.Skip(x, jv, 3);
    });
    any_string = any_string || is_string;
    return members;
  });
  if (!walked || !w.End()) {
    numbers->Clear();
    return ListForm::kNeither;
  }
  if (numbers_ok) return ListForm::kNumbers;
  if (!any_string || !strings_ok) {
    numbers->Clear();
    return any_string ? ListForm::kNotUnique : ListForm::kNeither;
  }
  // The shared fields move over; nothing is copied.
  strings->Reserve(numbers->size());
  for (int i = 0; i < numbers->size(); ++i) {
    MetricValue& mv = *numbers->Mutable(i);
    StringMetricValue* sv = strings->Add();
    sv->set_metric(std::move(*mv.mutable_metric()));
    sv->set_endpoint(std::move(*mv.mutable_endpoint()));
    sv->set_tags(std::move(*mv.mutable_tags()));
    sv->set_timestamp(mv.timestamp());
    sv->set_value(std::move(texts[static_cast<size_t>(i)]));
  }
  numbers->Clear();
  return ListForm::kStrings;
}

}  // namespace

absl::Status StreamRecord(JsonText text, Message* msg) {
  msg->Clear();
  Walk w;
  od::value root;
  JsonValue kind;
  if (!w.Start(text) || !RootValue(w, &root, &kind)) return w.error();
  if (kind.IsNull()) return FromJson(text.text, msg);  // a scalar: the document reader's
  absl::Status fault;
  bool walked;
  if (kind.IsObject()) {
    walked = DecodeRecord(w, root, 1, msg, &fault);
  } else {
    fault = records_internal::NotARecord(kind, msg->GetDescriptor());
    walked = w.Skip(root, kind, 1);
  }
  if (!walked || !w.End()) {
    msg->Clear();
    return w.error();
  }
  return fault;  // what was decoded before the fault stays, as FromJson leaves it
}

ListForm StreamUpdateList(JsonText text, google::protobuf::RepeatedPtrField<MetricValue>* numbers,
                          google::protobuf::RepeatedPtrField<StringMetricValue>* strings) {
  numbers->Clear();
  strings->Clear();
  Walk w;
  od::value root;
  JsonValue kind;
  if (!w.Start(text) || !RootValue(w, &root, &kind) || !kind.IsArray()) {
    return ListForm::kNeither;
  }
  return DecodeEitherList(w, root, numbers, strings);
}

}  // namespace agent::model
