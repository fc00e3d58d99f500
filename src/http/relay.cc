#include "http/relay.h"

#include "common/excerpt.h"
#include "http/api.h"
#include "log/logger.h"
#include "model/json.h"
#include "model/records.h"

namespace agent::http {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

Reply Json(int status, std::string body) {
  return {status, std::string(kJsonType), std::move(body)};
}

// {"Message": message, "RetCode": code}.
Reply Result(int status, int64_t code, std::string_view message) {
  return Json(status, ResultJson({{"Message", std::string(message)}, {"RetCode", code}}));
}

std::string Quoted(std::string_view text) { return common::Excerpt(text); }
std::string Quoted(const absl::Status& s) {
  return common::Excerpt(std::string_view(s.message().data(), s.message().size()));
}

// The JSON form of a record, members with empty or zero values left out.
std::string RecordJson(const google::protobuf::Message& msg) {
  auto json = model::ToJson(msg);
  return json.ok() ? *json : std::string("null");
}

}  // namespace

Relay::Relay(RelayDeps deps) : deps_(std::move(deps)) {}

Relay::~Relay() { Stop(); }

void Relay::Stop() {
  if (server_) server_->Stop();
}

absl::Status Relay::startHttp4BareMetal() {
  auto cfg = deps_.config.Get();
  if (!cfg->http.enabled) return absl::UnavailableError("http server is unavailable");
  address_ = cfg->http.relay_addr + ":" + std::to_string(cfg->http.listen_port);
  server_ = std::make_unique<HttpServer>(
      clock_, ListenerLimits(*cfg), [this](const Request& head) { return router4BareMetal(head); });
  absl::Status s = server_->Bind(cfg->http.relay_addr, static_cast<int>(cfg->http.listen_port));
  if (s.ok()) s = server_->Start();
  if (!s.ok()) {
    server_.reset();
    log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", address_,
                s.message());
    return s;
  }
  log::INFOF("[http][startHttp4BareMetal] http server listen %s succeed", address_);
  return absl::OkStatus();
}

Plan Relay::router4BareMetal(const Request& head) {
  // A HEAD request is answered as its GET, without the body.
  std::string_view method = head.method == "HEAD" ? std::string_view("GET") : head.method;
  Plan plan;
  using Handler = Reply (Relay::*)(std::string_view);
  Handler handler = nullptr;
  if (method == "GET" && head.path == "/host") {
    plan.handler = [this](const Request&) {
      std::string ip;
      model::AppendJsonString(deps_.config.Get()->ip, &ip);
      return Response{200, std::string(kJsonType), std::move(ip)};
    };
    return plan;
  }
  if (method == "POST") {
    if (head.path == "/upload") handler = &Relay::Upload4MiniHost;
    if (head.path == "/heartbeat") handler = &Relay::Heartbeat4MiniHost;
    if (head.path == "/process") handler = &Relay::ProcessCollectTask4MiniHost;
    if (head.path == "/klog") handler = &Relay::KLogConfMiniHost;
  }
  if (handler == nullptr) {
    plan.reject = Response{404, std::string(kTextType), std::string(kNotFound)};
    return plan;
  }
  // Every handler waits for a remote call.
  plan.on_worker = true;
  plan.handler = [this, handler](const Request& req) {
    Reply r = (this->*handler)(req.body);
    return Response{r.status, std::move(r.content_type), std::move(r.body)};
  };
  return plan;
}

// The front has read the whole body before a handler runs (or refused the request), so the
// "Error data" answer for an unreadable body has no occasion on these routes.

Reply Relay::Upload4MiniHost(std::string_view body) {
  kestrel3::TransferRequest req;
  if (absl::Status s = model::FromJson(body, &req); !s.ok()) {
    log::ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", Quoted(s));
    return Result(400, 110102, "Invalid data Format");
  }
  delivery::ResultTable result;
  result["Total"] = static_cast<int64_t>(req.metricvalues_size());
  result["SessionId"] = req.sessionid();
  // The guest's own address means nothing to the servers: the values travel as this host's.
  req.set_ip(deps_.config.Get()->ip + "-minihost");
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
    return Json(400, ResultJson(result));
  }
  if (auto [err, table] = deps_.sender.SendRequest(&req); !err.ok()) {
    ++deps_.stats.ThirdPartFailedNum;
    log::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", Quoted(req.sessionid()),
                req.ip(), Quoted(err));
    return Json(400, ResultJson(table));
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  return Json(200, ResultJson(result));
}

Reply Relay::Heartbeat4MiniHost(std::string_view body) {
  kestrel3::HeartbeatAliveRequest req;
  if (absl::Status s = model::FromJson(body, &req); !s.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", Quoted(s));
    return Result(400, 110102, "Invalid data Format");
  }
  auto resp = deps_.hbs.MineHeartbeatAlive(req.count(), deps_.config.Get()->ip + "-mini",
                                           deps_.sender.StopToken());
  if (!resp.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v",
                resp.status().message());
    return Result(400, 110114, "Invalid data Format");
  }
  return Result(200, 0, "ok");
}

Reply Relay::ProcessCollectTask4MiniHost(std::string_view body) {
  // Decoded only to check it; the watch list is this host's answer for its guests.
  kestrel3::AgentHeartbeatRequest req;
  if (absl::Status s = model::FromJson(body, &req); !s.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", Quoted(s));
    return Result(400, 110102, "Invalid data Format");
  }
  auto items = deps_.hbs.MinePlugins(deps_.config.Get()->ip + "-mini", deps_.sender.StopToken());
  if (!items.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
                items.status().message());
    return Result(400, 110114, "Invalid data Format");
  }
  std::string out = R"({"Message":"ok","Port":)";
  if (items->monitorports().empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (int i = 0; i < items->monitorports_size(); ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string(items->monitorports(i));
    }
    out.push_back(']');
  }
  out += R"(,"Process":)";
  if (items->monitorprocesses().empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (int i = 0; i < items->monitorprocesses_size(); ++i) {
      if (i > 0) out.push_back(',');
      out += RecordJson(items->monitorprocesses(i));
    }
    out.push_back(']');
  }
  out += R"(,"RetCode":0})";
  return Json(200, std::move(out));
}

Reply Relay::KLogConfMiniHost(std::string_view /*body*/) {
  // Whatever the guest sends, it gets the rules kept for all mini hosts.
  auto rules = deps_.hbs.MineKernelLogKeywords("minihost", deps_.sender.StopToken());
  if (!rules.ok()) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", rules.status().message());
    return Result(400, 110101, "Error data");
  }
  return Json(200, R"({"DataSet":)" + RecordJson(*rules) + R"(,"Message":"ok","RetCode":0})");
}

}  // namespace agent::http
