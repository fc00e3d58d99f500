#include "http/push.h"

#include "log/logger.h"
#include "model/records.h"
#include "rapidjson/document.h"
#include "re2/re2.h"

namespace agent::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether some element of the list gives "Value" (any case; the last of duplicates wins) as a
// JSON string: then the pusher meant the string form.
bool HasStringValue(const rapidjson::Value& list) {
  for (const auto& item : list.GetArray()) {
    if (!item.IsObject()) continue;
    const rapidjson::Value* value = nullptr;
    for (const auto& m : item.GetObject()) {
      if (EqualFold({m.name.GetString(), m.name.GetStringLength()}, "Value")) value = &m.value;
    }
    if (value != nullptr && value->IsString()) return true;
  }
  return false;
}

Reply Text(int status, std::string body) {
  return {status, std::string(kTextType), std::move(body)};
}
Reply Json(int status, std::string body) {
  return {status, std::string(kJsonType), std::move(body)};
}

}  // namespace

UpdateBody DecodeUpdateBody(std::string_view body) {
  UpdateBody out;
  if (!model::CheckNumberLengths(body).ok()) return out;
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError() || !doc.IsArray()) return out;
  // The list is valid JSON, so it can stand as the value list of a request record and go
  // through the record decoder with its case-insensitive keys and strict types.
  std::string wrapped;
  wrapped.reserve(body.size() + 20);
  wrapped.append("{\"MetricValues\":").append(body).append("}");
  if (model::FromJson(wrapped, &out.numbers).ok()) {
    out.kind = UpdateBody::kNumbers;
    return out;
  }
  if (!HasStringValue(doc)) return out;
  out.kind =
      model::FromJson(wrapped, &out.strings).ok() ? UpdateBody::kStrings : UpdateBody::kNotUnique;
  return out;
}

bool ValidMetricName(std::string_view metric) {
  static const RE2 kMetric("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::PartialMatch(re2::StringPiece(metric.data(), metric.size()), kMetric);
}

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

UploadCheck CheckUploadValues(const kestrel3::TransferRequest& req) {
  for (const auto& mv : req.metricvalues()) {
    if (mv.metric().empty() || mv.endpoint().empty()) return {110103, "metric or endpoint is null"};
    if (mv.endpoint().find_first_of("\n|") != std::string::npos) {
      return {110110, "Endpoint contains invalid character, /n or |"};
    }
    if (!ValidMetricName(mv.metric())) return {110111, "metric invalid"};
    if (mv.timestamp() <= 0) return {110112, "timestamp invalid, less than or equal zero"};
    if (!ValidTags(mv.tags())) return {110113, "tags invalid, not in a=b format"};
  }
  return {};
}

std::string ResultJson(const delivery::ResultTable& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out.push_back(',');
    first = false;
    model::AppendJsonString(key, &out);
    out.push_back(':');
    if (const int64_t* n = std::get_if<int64_t>(&value)) {
      out += std::to_string(*n);
    } else {
      model::AppendJsonString(std::get<std::string>(value), &out);
    }
  }
  out.push_back('}');
  return out;
}

Push::Push(config::ConfigStore& config, PushSenders senders, PushStats& stats)
    : config_(config), senders_(std::move(senders)), stats_(stats) {}

Reply Push::Update(std::string_view body) {
  UpdateBody decoded = DecodeUpdateBody(body);
  switch (decoded.kind) {
    case UpdateBody::kNotUnique:
      log::ERROR("[http][Update] value type is not unique", body);
      return Text(400, "value type is not unique,valid is float64 or string");
    case UpdateBody::kNotNumberOrString:
      log::ERROR("[http][Update] value type is not int64 or string", body);
      return Text(400, "value type is not float64 or string");
    case UpdateBody::kNumbers: {
      delivery::MetricValues* values = decoded.numbers.mutable_metricvalues();
      for (const auto& mv : *values) {
        if (mv.metric().empty() || mv.endpoint().empty()) {
          return Text(400, "metric and endpoint is null");
        }
      }
      if (absl::Status s = senders_.update(values); !s.ok()) {
        return Text(400, std::string(s.message()));
      }
      if (!config_.Get()->transfer.gray.empty()) {
        if (absl::Status s = senders_.update_gray(values); !s.ok()) {
          return Text(400, std::string(s.message()));
        }
      }
      return Text(200, "success");
    }
    case UpdateBody::kStrings: {
      delivery::StringMetricValues* values = decoded.strings.mutable_metricvalues();
      for (const auto& mv : *values) {
        if (mv.metric().empty() || mv.endpoint().empty()) {
          return Text(400, "metric and endpoint is null");
        }
      }
      if (absl::Status s = senders_.string_update(values); !s.ok()) {
        return Text(400, std::string(s.message()));
      }
      return Text(200, "success");
    }
  }
  return Text(500, "unreachable");
}

Reply Push::Upload(std::string_view body) {
  kestrel3::TransferRequest req;
  if (absl::Status s = model::FromJson(body, &req); !s.ok()) {
    log::ERRORF("[http][Upload] Invalid data Format: %v", s);
    ++stats_.ThirdPartFailedNum;
    return Json(400, ResultJson({{"Message", std::string("Invalid data Format")},
                                 {"RetCode", int64_t{110102}}}));
  }
  delivery::ResultTable result;
  result["Total"] = static_cast<int64_t>(req.metricvalues_size());
  result["SessionId"] = req.sessionid();
  if (UploadCheck check = CheckUploadValues(req); check.code != 0) {
    result["Message"] = std::string(check.message);
    result["RetCode"] = check.code;
    ++stats_.ThirdPartFailedNum;
    return Json(400, ResultJson(result));
  }
  if (auto [err, table] = senders_.third_part(&req); !err.ok()) {
    ++stats_.ThirdPartFailedNum;
    return Json(400, ResultJson(table));
  }
  if (!config_.Get()->transfer.gray.empty()) {
    if (auto [err, table] = senders_.third_part_gray(&req); !err.ok()) {
      ++stats_.ThirdPartGrayFailedNum;
      return Json(400, ResultJson(table));
    }
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  return Json(200, ResultJson(result));
}

}  // namespace agent::http
