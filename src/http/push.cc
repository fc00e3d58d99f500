/*
 * Decodes and delivers the metric values that programs push to the agent. A body first takes its
 * share of the shared DecodeTurn, is checked against the value and string caps before any parse,
 * and then goes to the streaming or the document decoders depending on its size. The turn is
 * released before any value is sent. Update checks metric and endpoint and sends to the main
 * target and, when configured, the gray one, answering in plain text; Upload runs the stricter
 * CheckUploadValues and answers with a JSON result table. A send that the agent's stop cuts short
 * becomes a spool write for number values.
 */
#include "http/push.h"

#include <algorithm>
#include <mutex>

#include "common/excerpt.h"
#include "common/parse.h"
#include "log/logger.h"
#include "model/json.h"
#include "model/json_writer.h"
#include "model/records.h"
#include "model/records_stream.h"
#include "re2/re2.h"

namespace agent::http {
namespace {

// Body buffers carry at least the reader's padding, so a large body whose buffer has that room can
// be read in place.
static_assert(kBodyPadding >= model::kJsonPadding);

using common::EqualFold;

// Whether some element of the list gives "Value" (any case; the last of duplicates wins) as a
// JSON string: then the pusher meant the string form.
bool HasStringValue(const model::JsonValue& list) {
  // For example, [{"Value":1},{"value":"x"}] is true at the second element, while
  // [{"Value":"a","VALUE":2}] alone is false because its last "Value" is a number.
  for (const model::JsonValue& item : list.items()) {
    bool is_string = false;
    for (const model::JsonMember& m : item.members()) {
      if (EqualFold(m.key, "Value")) is_string = m.value.IsString();
    }
    if (is_string) return true;
  }
  return false;
}

}  // namespace

DecodeTurn::Hold::Hold(DecodeTurn& turn, size_t bytes) : turn_(turn), bytes_(bytes) {
  std::unique_lock lock(turn_.mu_);
  // Tickets keep arrival order: a body waits until every earlier body has started, even when it
  // would fit now.
  const uint64_t ticket = turn_.next_ticket_++;
  turn_.cv_.wait(lock, [&] {
    // With an allowance of 2 MiB and 1.5 MiB held, a 1 MiB body waits, and so does every body
    // behind it; a body larger than the allowance starts only when nothing is in use.
    return turn_.serving_ == ticket &&
           (turn_.in_use_ == 0 || turn_.in_use_ + bytes_ <= turn_.allowance_);
  });
  turn_.in_use_ += bytes_;
  // Advancing serving_ lets the next ticket test its condition; notify_all is needed because only
  // one of the waiters holds that ticket.
  ++turn_.serving_;
  turn_.cv_.notify_all();
}

DecodeTurn::Hold::~Hold() {
  {
    std::lock_guard lock(turn_.mu_);
    // A release may let the head of the queue fit; the notify comes after the lock is dropped.
    turn_.in_use_ -= bytes_;
  }
  turn_.cv_.notify_all();
}

std::shared_ptr<BodyGuards> BodyGuards::FromConfig(const config::GlobalConfig& cfg) {
  // Megabytes and kilobytes to bytes: a max_string_kb of 64 gives 64 << 10 = 65536.
  return std::make_shared<BodyGuards>(static_cast<uint64_t>(cfg.http.max_inflight_body_mb) << 20,
                                      static_cast<size_t>(cfg.http.max_values),
                                      static_cast<size_t>(cfg.http.max_string_kb) << 10);
}

absl::Status DecodeRecordBody(std::string_view body, google::protobuf::Message* msg,
                              const BodyDecoding& how) {
  // Cleared first, so a body refused by the caps leaves an empty record rather than an earlier
  // request's values.
  msg->Clear();
  // The count bounds the streaming reader's index too (4 bytes a token).
  if (absl::Status s =
          model::CheckJsonCaps(body, model::ValueListCaps(how.max_values, how.max_string));
      !s.ok()) {
    return s;
  }
  // Size alone picks the path: a body of exactly stream_from bytes streams, and one a byte shorter
  // is parsed whole.
  if (body.size() >= how.stream_from) {
    return model::StreamRecord({body, how.readable, how.discard_step}, msg);
  }
  return model::FromJson(body, msg);
}

namespace {

// The string form of every element, a null element standing for an empty value; false, and
// nothing kept, on the first element that does not decode.
bool DecodeStringList(const model::JsonValue& list, kestrel3::TransferStringRequest* req) {
  // Counts every element, nulls included, so the index handed to the decoder is the element's
  // position in the list.
  int entry = 0;
  for (const model::JsonValue& item : list.items()) {
    model::StringMetricValue* mv = req->add_metricvalues();
    // A null element keeps the value just added in its default state.
    if (!item.IsNull() && !model::StringMetricValueFromJson(item, entry, mv).ok()) {
      // Also drops the values decoded so far, so a false leaves the request with no values.
      req->clear_metricvalues();
      return false;
    }
    ++entry;
  }
  return true;
}

}  // namespace

UpdateBody DecodeUpdateBody(std::string_view body, const BodyDecoding& how) {
  UpdateBody out;
  // A list and nothing else (the reader would also skip a byte order mark).
  std::string_view head = body.substr(std::min(body.find_first_not_of(" \t\r\n"), body.size()));
  if (head.empty() || head.front() != '[') return out;
  // A refused body keeps the default kind, kNotNumberOrString.
  if (!model::CheckJsonCaps(body, model::ValueListCaps(how.max_values, how.max_string)).ok()) {
    return out;
  }
  if (body.size() >= how.stream_from) {
    switch (model::StreamUpdateList({body, how.readable, how.discard_step},
                                    out.numbers.mutable_metricvalues(),
                                    out.strings.mutable_metricvalues())) {
      case model::ListForm::kNumbers:
        out.kind = UpdateBody::kNumbers;
        break;
      case model::ListForm::kStrings:
        out.kind = UpdateBody::kStrings;
        break;
      case model::ListForm::kNotUnique:
        out.kind = UpdateBody::kNotUnique;
        break;
      case model::ListForm::kNeither:
        break;
    }
    return out;
  }
  // One parse serves both forms: the number form, the common case, first.
  model::JsonDocument doc;
  if (!doc.Parse(body).ok() || !doc.root().IsArray()) return out;
  // Only when the number form fails is the string form considered.
  if (model::MetricValuesFromJson(doc.root(), out.numbers.mutable_metricvalues()).ok()) {
    out.kind = UpdateBody::kNumbers;
    return out;
  }
  // No element gives "Value" as a string, so neither form fits.
  if (!HasStringValue(doc.root())) return out;
  out.kind =
      DecodeStringList(doc.root(), &out.strings) ? UpdateBody::kStrings : UpdateBody::kNotUnique;
  return out;
}

bool ValidMetricName(std::string_view metric) {
  // Compiled once. The anchors turn the partial match into a whole match: at least three lowercase
  // alphanumeric parts joined by '.' or '_', so "sys.cpu_idle" passes and "cpu.idle" or
  // "Sys.cpu.idle" fail.
  static const RE2 kMetric("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::PartialMatch(re2::StringPiece(metric.data(), metric.size()), kMetric);
}

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  // Only the first '=' is checked: "a=b" passes, while "=b", "a=" and "ab" fail; a ':' anywhere
  // fails before that.
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

UploadCheck CheckUploadValues(const kestrel3::TransferRequest& req) {
  // The first failing value decides, and within a value the checks run in the order below; an
  // empty list passes.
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
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [key, value] : table) {
    w.Key(key);
    if (const int64_t* n = std::get_if<int64_t>(&value)) {
      w.Int(*n);
    } else {
      w.String(std::get<std::string>(value));
    }
  }
  w.EndObject();
  return out;
}

Reply ResultReply(int status, int64_t code, std::string_view message) {
  return JsonReply(status, ResultJson({{"Message", std::string(message)}, {"RetCode", code}}));
}

Push::Push(delivery::Sender& sender, PushStats& stats, std::shared_ptr<BodyGuards> guards)
    : sender_(sender),
      stats_(stats),
      guards_(guards != nullptr ? std::move(guards)
                                : BodyGuards::FromConfig(config::GlobalConfig{})) {}

BodyDecoding Push::Decoding(size_t readable) const {
  return {.max_values = guards_->max_values,
          .max_string = guards_->max_string,
          .readable = readable,
          .discard_step = model::kDiscardStep};
}

bool Push::SpoolOnStop(const delivery::MetricValues& values, bool main, bool gray) {
  const size_t n = sender_.SpoolOnStop(values, main, gray);
  // True only when every value was written; the log line records both counts.
  const bool all = n == static_cast<size_t>(values.size());
  log::INFOF("[http][Push] the agent is stopping: %d of %d pushed values written to the spool", n,
             values.size());
  return all;
}

Reply Push::Update(std::string_view body, size_t readable) {
  UpdateBody decoded;
  {
    // The hold lasts only through decoding, so a slow send never keeps later bodies waiting for
    // their turn.
    DecodeTurn::Hold turn(guards_->turn, body.size());
    decoded = DecodeUpdateBody(body, Decoding(readable));
  }
  switch (decoded.kind) {
    case UpdateBody::kNotUnique:
      log::ERROR("[http][Update] value type is not unique", common::Excerpt(body));
      return TextReply(400, "value type is not unique,valid is float64 or string");
    case UpdateBody::kNotNumberOrString:
      log::ERROR("[http][Update] value type is not int64 or string", common::Excerpt(body));
      return TextReply(400, "value type is not float64 or string");
    case UpdateBody::kNumbers: {
      delivery::MetricValues* values = decoded.numbers.mutable_metricvalues();
      for (const auto& mv : *values) {
        // Checked before any send, so a single empty field refuses the whole list and nothing is
        // delivered.
        if (mv.metric().empty() || mv.endpoint().empty()) {
          return TextReply(400, "metric and endpoint is null");
        }
      }
      // Read once, so the stop handling spools with the same gray setting that the sends used.
      const bool gray = sender_.GrayConfigured();
      auto cut = [&](bool main) {
        return SpoolOnStop(*values, main, gray) ? TextReply(202, std::string(kSpooledOnStop))
                                                : TextReply(503, std::string(kLostOnStop));
      };
      if (absl::Status s = sender_.Send(values); !s.ok()) {
        // A cut main send spools with main true and a cut gray send with false; any other failure
        // answers 400 with the sender's message.
        if (sender_.CutByStop(s)) return cut(true);
        return TextReply(400, std::string(s.message()));
      }
      if (gray) {
        if (absl::Status s = sender_.SendGray(values); !s.ok()) {
          if (sender_.CutByStop(s)) return cut(false);
          return TextReply(400, std::string(s.message()));
        }
      }
      return TextReply(200, "success");
    }
    case UpdateBody::kStrings: {
      delivery::StringMetricValues* values = decoded.strings.mutable_metricvalues();
      for (const auto& mv : *values) {
        if (mv.metric().empty() || mv.endpoint().empty()) {
          return TextReply(400, "metric and endpoint is null");
        }
      }
      if (absl::Status s = sender_.SendText(values); !s.ok()) {
        // The spool holds number values only.
        if (sender_.CutByStop(s)) return TextReply(503, std::string(kLostOnStop));
        return TextReply(400, std::string(s.message()));
      }
      return TextReply(200, "success");
    }
  }
  // Reached only for a kind outside the four cases.
  return TextReply(500, "unreachable");
}

Reply Push::Upload(std::string_view body, size_t readable) {
  kestrel3::TransferRequest req;
  absl::Status decoded;
  {
    DecodeTurn::Hold turn(guards_->turn, body.size());
    decoded = DecodeRecordBody(body, &req, Decoding(readable));
  }
  // The failing status is logged as an excerpt; the client sees only the fixed text and code
  // 110102.
  if (absl::Status s = decoded; !s.ok()) {
    log::ERRORF("[http][Upload] Invalid data Format: %v",
                common::Excerpt(std::string_view(s.message().data(), s.message().size())));
    ++stats_.ThirdPartFailedNum;
    return ResultReply(400, 110102, "Invalid data Format");
  }
  delivery::ResultTable result;
  // Total and SessionId appear in the check-failure, stop and success answers built from this
  // table.
  result["Total"] = static_cast<int64_t>(req.metricvalues_size());
  result["SessionId"] = req.sessionid();
  if (UploadCheck check = CheckUploadValues(req); check.code != 0) {
    result["Message"] = std::string(check.message);
    result["RetCode"] = check.code;
    ++stats_.ThirdPartFailedNum;
    return JsonReply(400, ResultJson(result));
  }
  const bool gray = sender_.GrayConfigured();
  // A stop cut the call short: the values go to the spool (resent later with the agent's own
  // token and request identifiers).
  auto cut = [&](bool main) {
    const bool kept = SpoolOnStop(req.metricvalues(), main, gray);
    result["Message"] = std::string(kept ? kSpooledOnStop : kLostOnStop);
    // A lost batch carries no RetCode, because the table has none at this point: a failed check
    // has already returned.
    if (kept) result["RetCode"] = int64_t{0};
    return JsonReply(kept ? 202 : 503, ResultJson(result));
  };
  if (auto [err, table] = sender_.SendRequest(&req); !err.ok()) {
    if (sender_.CutByStop(err)) return cut(true);
    ++stats_.ThirdPartFailedNum;
    // A failed main send answers with the sender's own table, not the one built here.
    return JsonReply(400, ResultJson(table));
  }
  if (gray) {
    if (auto [err, table] = sender_.SendRequestGray(&req); !err.ok()) {
      if (sender_.CutByStop(err)) return cut(false);
      // Gray failures are counted apart from main ones.
      ++stats_.ThirdPartGrayFailedNum;
      return JsonReply(400, ResultJson(table));
    }
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  return JsonReply(200, ResultJson(result));
}

}  // namespace agent::http
