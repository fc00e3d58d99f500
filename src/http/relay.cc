/*
 * Serves a bare-metal host's guests on their private network by relaying five HTTP routes to this
 * agent's transfer and heartbeat calls. startHttp4BareMetal builds an HttpServer whose router
 * consults the static route table, and each matched route calls one handler with the fully read
 * body. Handlers decode bodies through Decode under the guards shared with the local API, then
 * answer guests under identities built from this host's configured ip. Failures come back as 400
 * replies whose RetCode tells the cases apart, and guest text reaches the log only through Quoted
 * excerpts.
 */
#include "http/relay.h"

#include "common/excerpt.h"
#include "http/api.h"
#include "log/logger.h"
#include "model/json.h"
#include "model/json_writer.h"
#include "model/records.h"

namespace agent::http {
namespace {

// Both overloads pass guest-supplied text or error messages through common::Excerpt so the log
// gets a bounded excerpt instead of the raw bytes.
std::string Quoted(std::string_view text) { return common::Excerpt(text); }
std::string Quoted(const absl::Status& s) {
  return common::Excerpt(std::string_view(s.message().data(), s.message().size()));
}

// The JSON form of a record, members with empty or zero values left out.
std::string RecordJson(const google::protobuf::Message& msg) {
  auto json = model::ToJson(msg);
  // A record that cannot be converted is spliced as JSON null, so the surrounding document the
  // JsonWriter builds stays well formed.
  return json.ok() ? *json : std::string("null");
}

}  // namespace

Limits RelayLimits(const config::GlobalConfig& cfg) {
  Limits limits = ListenerLimits(cfg);
  // Widening before the shift keeps large settings from overflowing; a setting of 4 becomes 4 <<
  // 20 = 4194304 bytes.
  limits.max_body_bytes = static_cast<uint64_t>(cfg.http.relay_max_body_mb) << 20;
  return limits;
}

Relay::Relay(RelayDeps deps) : deps_(std::move(deps)) {
  // With no guards passed in, the relay builds its own from the current configuration, so Decode
  // and startHttp4BareMetal can dereference deps_.guards unconditionally.
  if (deps_.guards == nullptr) deps_.guards = BodyGuards::FromConfig(*deps_.config.Get());
}

absl::Status Relay::Decode(std::string_view body, google::protobuf::Message* msg) {
  // The hold on the shared decoding turn, sized by the body's length, lasts until DecodeRecordBody
  // returns.
  DecodeTurn::Hold turn(deps_.guards->turn, body.size());
  return DecodeRecordBody(
      body, msg, {.max_values = deps_.guards->max_values, .max_string = deps_.guards->max_string});
}

// Stopping here matters because the server's router lambda captures this Relay.
Relay::~Relay() { Stop(); }

void Relay::Stop() {
  if (server_) server_->Stop();
}

absl::Status Relay::startHttp4BareMetal() {
  auto cfg = deps_.config.Get();
  if (!cfg->http.enabled) return absl::UnavailableError("http server is unavailable");
  address_ = cfg->http.relay_addr + ":" + std::to_string(cfg->http.listen_port);
  Limits limits = RelayLimits(*cfg);
  limits.body_budget = deps_.guards->budget;
  // The router lambda captures this, so the server must stop before the Relay goes away, which the
  // destructor ensures.
  server_ = std::make_unique<HttpServer>(
      deps_.clock, limits, [this](const Request& head) { return router4BareMetal(head); });
  absl::Status s = server_->Bind(cfg->http.relay_addr, static_cast<int>(cfg->http.listen_port));
  if (s.ok()) s = server_->Start();
  if (!s.ok()) {
    // Dropping the half-built server on a failed bind or start leaves Stop with nothing to do.
    server_.reset();
    log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", address_,
                s.message());
    return s;
  }
  log::INFOF("[http][startHttp4BareMetal] http server listen %s succeed", address_);
  return absl::OkStatus();
}

std::span<const RouteRow<Relay>> Relay::Routes() {
  // Every route but "/host" waits for a remote call. The guests reach the relay from their own
  // network, so every route is open to any peer.
  using A = Access;
  // The table is built once on first call and shared by every Relay. "/host" answers from
  // configuration alone, and all rows are open, so Refusal never returns 403 on this listener.
  static const RouteRow<Relay> kRows[] = {
      {"GET", "/host", A::kOpen, false,
       [](Relay& relay, const Request&) {
         std::string ip;
         // The ip is written as a JSON string literal, quoted and escaped, so the reply body is a
         // bare JSON string.
         model::AppendJsonString(relay.deps_.config.Get()->ip, &ip);
         return JsonReply(200, std::move(ip));
       }},
      {"POST", "/upload", A::kOpen, true,
       [](Relay& relay, const Request& req) { return relay.Upload4MiniHost(req.body); }},
      {"POST", "/heartbeat", A::kOpen, true,
       [](Relay& relay, const Request& req) { return relay.Heartbeat4MiniHost(req.body); }},
      {"POST", "/process", A::kOpen, true,
       [](Relay& relay, const Request& req) {
         return relay.ProcessCollectTask4MiniHost(req.body);
       }},
      {"POST", "/klog", A::kOpen, true,
       [](Relay& relay, const Request& req) { return relay.KLogConfMiniHost(req.body); }},
  };
  return kRows;
}

Plan Relay::router4BareMetal(const Request& head) {
  // IsLoopbackPeer only matters for rows that are not open, and every row here is kOpen.
  return RoutePlan(Routes(), *this, head, IsLoopbackPeer);
}

// The front has read the whole body before a handler runs (or refused the request), so the
// "Error data" answer for an unreadable body has no occasion on these routes.

Reply Relay::Upload4MiniHost(std::string_view body) {
  kestrel3::TransferRequest req;
  if (absl::Status s = Decode(body, &req); !s.ok()) {
    log::ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", Quoted(s));
    return ResultReply(400, 110102, "Invalid data Format");
  }
  delivery::ResultTable result;
  // Total counts every value in the request, including any that later fail a check.
  result["Total"] = static_cast<int64_t>(req.metricvalues_size());
  result["SessionId"] = req.sessionid();
  // The guest's own address means nothing to the servers: the values travel as this host's.
  req.set_ip(deps_.config.Get()->ip + "-minihost");
  // The first value that fails a check rejects the whole request, so nothing is sent. Only the
  // timestamp case adds to ThirdPartFailedNum.
  for (const auto& mv : req.metricvalues()) {
    int64_t code = 0;
    std::string_view message;
    if (mv.metric().empty() || mv.endpoint().empty()) {
      code = 110103, message = "metric or endpoint is null";
    } else if (mv.endpoint().find_first_of("\n|") != std::string::npos) {
      code = 110110, message = "Endpoint contains invalid character, /n or |";
    } else if (mv.timestamp() <= 0) {
      code = 110112, message = "timestamp invalid, less than or equal zero";
      ++deps_.stats.ThirdPartFailedNum;
    }
    if (code == 0) continue;
    std::string value;
    (void)model::AppendJson(mv, &value);
    // The failed check stands where an error value would.
    log::ERRORF("[http][Upload4MiniHost]%s, check data failed, %v, data: %v",
                Quoted(req.sessionid()), message, Quoted(value));
    result["Message"] = std::string(message);
    result["RetCode"] = code;
    return JsonReply(400, ResultJson(result));
  }
  // On a send failure the reply carries the sender's own result table, not the one built above.
  if (auto [err, table] = deps_.sender.SendRequest(&req); !err.ok()) {
    ++deps_.stats.ThirdPartFailedNum;
    log::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", Quoted(req.sessionid()),
                req.ip(), Quoted(err));
    return JsonReply(400, ResultJson(table));
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  return JsonReply(200, ResultJson(result));
}

Reply Relay::Heartbeat4MiniHost(std::string_view body) {
  kestrel3::HeartbeatAliveRequest req;
  if (absl::Status s = Decode(body, &req); !s.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", Quoted(s));
    return ResultReply(400, 110102, "Invalid data Format");
  }
  // Heartbeat calls use the "-mini" suffix, while uploads use "-minihost".
  auto resp = deps_.hbs.MineHeartbeatAlive(req.count(), deps_.config.Get()->ip + "-mini",
                                           deps_.sender.StopToken());
  if (!resp.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v",
                resp.status().message());
    return ResultReply(400, 110114, "Invalid data Format");
  }
  return ResultReply(200, 0, "ok");
}

Reply Relay::ProcessCollectTask4MiniHost(std::string_view body) {
  // Decoded only to check it; the watch list is this host's answer for its guests.
  kestrel3::AgentHeartbeatRequest req;
  if (absl::Status s = Decode(body, &req); !s.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", Quoted(s));
    return ResultReply(400, 110102, "Invalid data Format");
  }
  auto items = deps_.hbs.MinePlugins(deps_.config.Get()->ip + "-mini", deps_.sender.StopToken());
  if (!items.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
                items.status().message());
    return ResultReply(400, 110114, "Invalid data Format");
  }
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject().Key("Message").String("ok").Key("Port");
  // An empty port or process list is written as null rather than an empty array.
  if (items->monitorports().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto port : items->monitorports()) w.Int(port);
    w.EndArray();
  }
  w.Key("Process");
  if (items->monitorprocesses().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Each process record is spliced in raw, as RecordJson's output with empty members left out.
    for (const auto& process : items->monitorprocesses()) w.Raw(RecordJson(process));
    w.EndArray();
  }
  w.Key("RetCode").Int(0).EndObject();
  return JsonReply(200, std::move(out));
}

Reply Relay::KLogConfMiniHost(std::string_view /*body*/) {
  // Whatever the guest sends, it gets the rules kept for all mini hosts.
  auto rules = deps_.hbs.MineKernelLogKeywords("minihost", deps_.sender.StopToken());
  if (!rules.ok()) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", rules.status().message());
    return ResultReply(400, 110101, "Error data");
  }
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject()
      .Key("DataSet")
      .Raw(RecordJson(*rules))
      .Key("Message")
      .String("ok")
      .Key("RetCode")
      .Int(0)
      .EndObject();
  return JsonReply(200, std::move(out));
}

}  // namespace agent::http
