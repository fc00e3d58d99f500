/*
 * Converts protobuf records to and from JSON. ToJson walks any message by reflection through
 * AppendMessage and AppendScalar. It leaves out empty repeated fields and singular fields that
 * HasField reports as unset, and refuses non-finite numbers. FromJson parses text into a
 * JsonDocument, then DecodeMessage matches member keys to fields with EqualFold, skipping unknown
 * keys and nulls. MetricValue has hand-written paths (AppendJson, DecodeMetricValue,
 * MetricValuesFromJson) that keep the same rules without descriptor lookups, with MetricKeyOf
 * mapping a member name to its field. StringMetricValue entries and the mixed form read by
 * ApplyEitherMember use the same key mapping.
 */
#include "model/records.h"

#include <charconv>
#include <cmath>

#include "absl/strings/escaping.h"
#include "common/format.h"
#include "common/parse.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/reflection.h"
#include "model/json_writer.h"
#include "model/records_internal.h"

namespace agent::model {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// JSON has no form for NaN or infinity, so a record holding one fails to encode instead of
// producing text a reader would reject; `field` names the offending field in the message.
absl::Status NonFinite(std::string_view field) {
  return absl::InvalidArgumentError(
      common::Sprintf("json: unsupported value: %s is not a finite number", field));
}

// Declared ahead because AppendScalar recurses into nested messages through it.
absl::Status AppendMessage(const Message& m, JsonWriter& w);

// Writes one value of field f: element idx of a repeated field, or the singular value when idx is
// negative (AppendMessage passes -1). Only a non-finite float or double, or an error from a nested
// message, makes it fail.
absl::Status AppendScalar(const Message& m, const Reflection* r, const FieldDescriptor* f, int idx,
                          JsonWriter& w) {
  bool rep = idx >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, idx) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, idx) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, idx) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, idx) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // A float is widened to double before the finiteness check, so float NaN and infinities are
      // caught the same way as double ones.
      double v = f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE
                     ? (rep ? r->GetRepeatedDouble(m, f, idx) : r->GetDouble(m, f))
                     : (rep ? r->GetRepeatedFloat(m, f, idx) : r->GetFloat(m, f));
      if (!std::isfinite(v)) return NonFinite(f->name());
      w.Double(v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, idx) : r->GetBool(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their number, not their name; DecodeValue reads them back as numbers
      // too.
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, idx) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The reflection getter may return a reference into scratch instead of the field itself, so
      // scratch has to live as long as s is used.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, idx, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      // Bytes fields become standard base64 so any byte sequence survives as a JSON string;
      // DecodeValue reverses this with Base64Unescape.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        w.String(absl::Base64Escape(s));
      } else {
        w.String(s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessage(rep ? r->GetRepeatedMessage(m, f, idx) : r->GetMessage(m, f), w);
  }
  return absl::OkStatus();
}

// Writes the fields in descriptor order as one object keyed by each field's proto name. It returns
// at the first failing value with that status, leaving the writer's text unbalanced; ToJson then
// drops that text.
absl::Status AppendMessage(const Message& m, JsonWriter& w) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int n = f->is_repeated() ? r->FieldSize(m, f) : 0;
    if (f->is_repeated() ? n == 0 : !r->HasField(m, f)) continue;
    // A negative zero counts as zero, as it does for the fast path.
    if (!f->is_repeated() && !f->has_presence() &&
        f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && r->GetDouble(m, f) == 0) {
      continue;
    }
    // The key is written only after the skip checks, so a skipped field leaves no dangling key.
    w.Key(f->name());
    if (f->is_repeated()) {
      w.BeginArray();
      for (int k = 0; k < n; ++k) {
        if (absl::Status st = AppendScalar(m, r, f, k, w); !st.ok()) return st;
      }
      w.EndArray();
    } else if (absl::Status st = AppendScalar(m, r, f, -1, w); !st.ok()) {
      return st;
    }
  }
  w.EndObject();
  return absl::OkStatus();
}

using common::EqualFold;

}  // namespace

namespace records_internal {

// Declared ahead because DecodeValue recurses into nested messages through it.
absl::Status DecodeMessage(const JsonValue& v, Message* m);

// Returns the first field, in declaration order, whose name EqualFold accepts for the key, or null
// when none does; DecodeMessage ignores members with a null result. The search is linear in the
// field count.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (EqualFold(d->field(i)->name(), key)) return d->field(i);
  }
  return nullptr;
}

// Error for a JSON value whose kind does not fit the field, naming the message, the field and the
// field's proto type, e.g. a string given for an int32 field.
absl::Status WrongType(const Descriptor* d, const FieldDescriptor* f, const JsonValue& v) {
  return absl::InvalidArgumentError(
      common::Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", v.Describe(),
                      d->name(), f->name(), f->type_name()));
}

// Decodes one value of field `f` (an element when the field is repeated).
absl::Status DecodeValue(const JsonValue& v, const FieldDescriptor* f, Message* m) {
  const Reflection* r = m->GetReflection();
  const Descriptor* d = m->GetDescriptor();
  // For a repeated field each call appends one element; for a singular field it overwrites the
  // value, so when a key appears twice in one object the last one wins.
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      // The narrowing cast below depends on IsInt32 having accepted the value first.
      if (!v.IsInt32()) return WrongType(d, f, v);
      auto x = static_cast<int32_t>(v.GetInt64());
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64:
      if (!v.IsInt64()) return WrongType(d, f, v);
      rep ? r->AddInt64(m, f, v.GetInt64()) : r->SetInt64(m, f, v.GetInt64());
      break;
    case FieldDescriptor::CPPTYPE_UINT32: {
      if (!v.IsUint32()) return WrongType(d, f, v);
      auto x = static_cast<uint32_t>(v.GetUint64());
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64:
      if (!v.IsUint64()) return WrongType(d, f, v);
      rep ? r->AddUInt64(m, f, v.GetUint64()) : r->SetUInt64(m, f, v.GetUint64());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Any value IsNumber accepts is taken; a float field keeps it cast to float, so precision
      // beyond float's is lost.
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
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Enum values come only as numbers, matching how AppendScalar writes them; a name given as a
      // string fails the IsInt32 check.
      if (!v.IsInt32()) return WrongType(d, f, v);
      auto x = static_cast<int>(v.GetInt64());
      rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.IsString()) return WrongType(d, f, v);
      std::string s(v.GetString());
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        std::string raw;
        // Invalid base64 fails the whole decode, naming the message and field.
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
      // A repeated message field gets a new element to decode into; a singular one decodes into
      // its existing submessage, so a second occurrence of the key merges into the first instead
      // of replacing it.
      if (!v.IsObject()) return WrongType(d, f, v);
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      // The nested decode's status is the result, skipping the shared OkStatus below.
      return DecodeMessage(v, sub);
    }
  }
  return absl::OkStatus();
}

// A null element of a list is the zero value of the element type.
void AddZero(const FieldDescriptor* f, Message* m) {
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->AddInt32(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->AddInt64(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->AddUInt32(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->AddUInt64(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->AddDouble(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->AddFloat(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->AddBool(m, f, false);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->AddEnumValue(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->AddString(m, f, std::string());
      break;
    // A message element is added empty, with all its fields unset.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      r->AddMessage(m, f);
      break;
  }
}

// Reached only for the root value passed in by FromJson, since DecodeValue checks IsObject itself
// before recursing.
absl::Status NotARecord(const JsonValue& v, const Descriptor* d) {
  return absl::InvalidArgumentError(
      common::Sprintf("json: cannot unmarshal %s into a %s record", v.Describe(), d->name()));
}

absl::Status DecodeMessage(const JsonValue& v, Message* m) {
  const Descriptor* d = m->GetDescriptor();
  if (!v.IsObject()) return NotARecord(v, d);
  const Reflection* r = m->GetReflection();
  for (const JsonMember& member : v.members()) {
    const FieldDescriptor* f = FindField(d, member.key);
    // Unknown keys and null values leave the field as it was, without an error.
    if (f == nullptr || member.value.IsNull()) continue;
    if (!f->is_repeated()) {
      if (absl::Status st = DecodeValue(member.value, f, m); !st.ok()) return st;
      continue;
    }
    // A repeated field takes only an array (null was skipped above); a single scalar in its place
    // is a type error.
    if (!member.value.IsArray()) return WrongType(d, f, member.value);
    // Clearing first makes a later duplicate key replace an earlier list instead of appending to
    // it.
    r->ClearField(m, f);
    for (const JsonValue& item : member.value.items()) {
      if (item.IsNull()) {
        // Example: [1,null,3] into a repeated int32 field gives 1, 0, 3.
        AddZero(f, m);
      } else if (absl::Status st = DecodeValue(item, f, m); !st.ok()) {
        return st;
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace records_internal

using records_internal::DecodeMessage;

// On failure only the status is returned and the partial text is dropped.
absl::StatusOr<std::string> ToJson(const Message& msg) {
  std::string out;
  JsonWriter w(&out);
  if (absl::Status st = AppendMessage(msg, w); !st.ok()) return st;
  return out;
}

absl::Status FromJson(std::string_view json, Message* msg) {
  // Clearing first means no value from the earlier contents of msg survives. After a parse error
  // msg is empty; after a decode error it holds what was applied before the failure.
  msg->Clear();
  JsonDocument doc;
  if (absl::Status s = doc.Parse(json); !s.ok()) return s;
  return DecodeMessage(doc.root(), msg);
}

std::string ToText(const Message& msg) { return msg.ShortDebugString(); }

// ---- MetricValue fast paths ----

absl::Status AppendJson(const MetricValue& mv, std::string* out) {
  // The finiteness check runs before anything is written, so a failing call leaves out untouched.
  // On success the object is appended after whatever out already holds.
  if (!std::isfinite(mv.value())) return NonFinite("Value");
  JsonWriter w(out);
  w.BeginObject();
  // Each field is left out at its zero value, as the generic path does for fields without
  // presence.
  if (!mv.metric().empty()) w.Key("Metric").String(mv.metric());
  if (!mv.endpoint().empty()) w.Key("Endpoint").String(mv.endpoint());
  if (!mv.tags().empty()) w.Key("Tags").String(mv.tags());
  // -0 is a zero value too: it is left out like 0 and reads back as 0.
  if (mv.value() != 0) w.Key("Value").Double(mv.value());
  if (mv.timestamp() != 0) w.Key("Timestamp").Int(mv.timestamp());
  if (!mv.metrictype().empty()) w.Key("MetricType").String(mv.metrictype());
  if (mv.frequency() != 0) w.Key("Frequency").Int(mv.frequency());
  w.EndObject();
  return absl::OkStatus();
}

// Picks the candidate name by key length, so most keys cost one EqualFold call and unmatched
// lengths cost none. Example: a 9-letter key is compared with "Timestamp" and then "Frequency"; a
// 7-letter key gives kNone directly.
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

namespace records_internal {

// Both tables are indexed by the MetricKey value, so their entries must stay in the enum's order.
// The message has the same shape as WrongType's, so both decoders report the same error for the
// same input.
absl::Status MetricFieldError(MetricKey key, const JsonValue& v) {
  static constexpr const char* kNames[] = {"",      "Metric",    "Endpoint",   "Tags",
                                           "Value", "Timestamp", "MetricType", "Frequency"};
  static constexpr const char* kTypes[] = {"",       "string", "string", "string",
                                           "double", "int64",  "string", "int64"};
  const auto i = static_cast<size_t>(key);
  return absl::InvalidArgumentError(
      common::Sprintf("json: cannot unmarshal %s into field MetricValue.%s of type %s",
                      v.Describe(), kNames[i], kTypes[i]));
}

// Sets one MetricValue field from one member. Nulls and unknown names are skipped without error; a
// known name with the wrong JSON kind fails through MetricFieldError. A repeated name overwrites,
// so the last occurrence wins.
absl::Status ApplyMetricMember(std::string_view name, const JsonValue& x, MetricValue* mv) {
  if (x.IsNull()) return absl::OkStatus();
  const MetricKey key = MetricKeyOf(name);
  switch (key) {
    case MetricKey::kNone:
      break;
    case MetricKey::kMetric:
    case MetricKey::kEndpoint:
    case MetricKey::kTags:
    case MetricKey::kMetricType: {
      // The four string fields share one kind check; only the setter matching key runs below.
      if (!x.IsString()) return MetricFieldError(key, x);
      std::string_view s = x.GetString();
      if (key == MetricKey::kMetric) mv->set_metric(s.data(), s.size());
      if (key == MetricKey::kEndpoint) mv->set_endpoint(s.data(), s.size());
      if (key == MetricKey::kTags) mv->set_tags(s.data(), s.size());
      if (key == MetricKey::kMetricType) mv->set_metrictype(s.data(), s.size());
      break;
    }
    case MetricKey::kValue:
      if (!x.IsNumber()) return MetricFieldError(key, x);
      mv->set_value(x.GetDouble());
      break;
    case MetricKey::kTimestamp:
      // Timestamp and Frequency take only values IsInt64 accepts, while Value takes any number.
      if (!x.IsInt64()) return MetricFieldError(key, x);
      mv->set_timestamp(x.GetInt64());
      break;
    case MetricKey::kFrequency:
      if (!x.IsInt64()) return MetricFieldError(key, x);
      mv->set_frequency(x.GetInt64());
      break;
  }
  return absl::OkStatus();
}

// The generic decoder's rules for one MetricValue, without the descriptor lookups.
absl::Status DecodeMetricValue(const JsonValue& v, MetricValue* mv) {
  // Unlike FromJson this does not clear mv; its callers pass a freshly added or already cleared
  // record.
  if (!v.IsObject()) {
    return absl::InvalidArgumentError(
        common::Sprintf("json: cannot unmarshal %s into a MetricValue record", v.Describe()));
  }
  for (const JsonMember& m : v.members()) {
    if (absl::Status st = ApplyMetricMember(m.key, m.value, mv); !st.ok()) return st;
  }
  return absl::OkStatus();
}

// A number is named plainly as "number" instead of by Describe. Used both for a root that is not
// an array and for an element that is neither an object nor null.
absl::Status NotInList(const JsonValue& v) {
  return absl::InvalidArgumentError(
      common::Sprintf("json: cannot unmarshal %s into a list of MetricValue records",
                      v.IsNumber() ? std::string("number") : v.Describe()));
}

}  // namespace records_internal

using records_internal::DecodeMetricValue;
using records_internal::NotInList;

// Replaces out with the decoded list. Each element gets its slot before it is checked, so a null
// leaves an empty MetricValue at its position and indices match the JSON array. Any bad element
// clears out, so the caller gets the whole list or nothing. Example: [{"Value":1},null] gives two
// records, the second empty; [{"Value":1},5] gives an error and an empty out.
absl::Status MetricValuesFromJson(const JsonValue& list,
                                  google::protobuf::RepeatedPtrField<MetricValue>* out) {
  out->Clear();
  if (!list.IsArray()) return NotInList(list);
  for (const JsonValue& item : list.items()) {
    MetricValue* mv = out->Add();
    if (item.IsNull()) continue;  // an empty value
    absl::Status st = item.IsObject() ? DecodeMetricValue(item, mv) : NotInList(item);
    if (!st.ok()) {
      out->Clear();
      return st;
    }
  }
  return absl::OkStatus();
}

absl::Status MetricValuesFromJson(std::string_view json,
                                  google::protobuf::RepeatedPtrField<MetricValue>* out) {
  // Cleared before parsing as well, so a parse error also leaves out empty.
  out->Clear();
  JsonDocument doc;
  if (absl::Status st = doc.Parse(json); !st.ok()) return st;
  return MetricValuesFromJson(doc.root(), out);
}

// Reads one StringMetricValue; entry is the element's position and appears only in error messages.
// mv is not cleared here, so fields it already holds stay unless a member overwrites them.
absl::Status StringMetricValueFromJson(const JsonValue& item, int entry, StringMetricValue* mv) {
  if (!item.IsObject()) {
    return absl::InvalidArgumentError(
        common::Sprintf("json: entry %d is %s, not an object", entry, item.Describe()));
  }
  for (const JsonMember& m : item.members()) {
    if (absl::Status st = records_internal::ApplyStringMember(m.key, m.value, entry, mv);
        !st.ok()) {
      return st;
    }
  }
  return absl::OkStatus();
}

// Here Value is kept as text and must be a JSON string, unlike MetricValue where it is a number.
// MetricType, Frequency and unknown names are ignored whatever their kind; Timestamp is the one
// numeric member.
absl::Status records_internal::ApplyStringMember(std::string_view name, const JsonValue& v,
                                                 int entry, StringMetricValue* mv) {
  {
    if (v.IsNull()) return absl::OkStatus();
    std::string* text = nullptr;
    // The string members only choose their target in this switch; the shared check after it writes
    // the text.
    switch (MetricKeyOf(name)) {
      case MetricKey::kMetric:
        text = mv->mutable_metric();
        break;
      case MetricKey::kEndpoint:
        text = mv->mutable_endpoint();
        break;
      case MetricKey::kTags:
        text = mv->mutable_tags();
        break;
      case MetricKey::kValue:
        text = mv->mutable_value();
        break;
      case MetricKey::kTimestamp:
        if (!v.IsInt64()) {
          return absl::InvalidArgumentError(common::Sprintf(
              "json: Timestamp of entry %d is %s, not an int64", entry, v.Describe()));
        }
        mv->set_timestamp(v.GetInt64());
        return absl::OkStatus();
      case MetricKey::kMetricType:
      case MetricKey::kFrequency:
      case MetricKey::kNone:
        return absl::OkStatus();
    }
    // Reached only by the cases that set text: Metric, Endpoint, Tags and Value.
    if (!v.IsString()) {
      return absl::InvalidArgumentError(
          common::Sprintf("json: %s of entry %d is %s, not a string", name, entry, v.Describe()));
    }
    text->assign(v.GetString());
  }
  return absl::OkStatus();
}

// Decodes a member of a record that may be in either the numeric MetricValue form or the string
// form, before knowing which. *numbers and *strings start as the caller sets them and are only
// ever cleared: a member that fits neither form clears both. Metric, Endpoint, Tags and Timestamp
// are shared and go into mv either way; form-specific values are stored only while their form is
// still possible.
void records_internal::ApplyEitherMember(std::string_view name, const JsonValue& x, MetricValue* mv,
                                         std::string* text, bool* numbers, bool* strings) {
  if (x.IsNull()) return;
  const MetricKey key = MetricKeyOf(name);
  switch (key) {
    case MetricKey::kNone:
      return;
    case MetricKey::kMetric:
    case MetricKey::kEndpoint:
    case MetricKey::kTags: {
      if (!x.IsString()) {
        *numbers = *strings = false;
        return;
      }
      std::string_view s = x.GetString();
      if (key == MetricKey::kMetric) mv->set_metric(s.data(), s.size());
      if (key == MetricKey::kEndpoint) mv->set_endpoint(s.data(), s.size());
      if (key == MetricKey::kTags) mv->set_tags(s.data(), s.size());
      return;
    }
    case MetricKey::kTimestamp:
      if (!x.IsInt64()) {
        *numbers = *strings = false;
        return;
      }
      mv->set_timestamp(x.GetInt64());
      return;
    case MetricKey::kValue:
      if (x.IsNumber()) {
        *strings = false;
        // A number Value rules out the string form and a string Value the numeric one, so a record
        // that gives Value once as each ends with both flags cleared.
        if (*numbers) mv->set_value(x.GetDouble());
      } else if (x.IsString()) {
        *numbers = false;
        if (*strings) text->assign(x.GetString());
      } else {
        *numbers = *strings = false;
      }
      return;
    // The string form has no metric type or frequency.
    case MetricKey::kMetricType:
      // A MetricType or Frequency of the wrong kind rules out only the numeric form, since the
      // string form ignores these members. Example: "Frequency":"60" clears *numbers but leaves
      // *strings.
      if (!x.IsString()) {
        *numbers = false;
      } else if (*numbers) {
        std::string_view s = x.GetString();
        mv->set_metrictype(s.data(), s.size());
      }
      return;
    case MetricKey::kFrequency:
      if (!x.IsInt64()) {
        *numbers = false;
      } else if (*numbers) {
        mv->set_frequency(x.GetInt64());
      }
      return;
  }
}

// Clears mv first, so after a parse error it is empty and after a decode error it holds the
// members applied before the failing one.
absl::Status MetricValueFromJson(std::string_view json, MetricValue* mv) {
  mv->Clear();
  JsonDocument doc;
  if (absl::Status st = doc.Parse(json); !st.ok()) return st;
  return DecodeMetricValue(doc.root(), mv);
}

}  // namespace agent::model
