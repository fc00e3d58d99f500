/*
 * Implements the four heartbeat RPCs through one template, Exchange. For each call it takes a
 * pooled connection, sets a deadline and fills the request with a fresh session id. It then logs
 * the request and runs the RPC so that the stop token can cancel it. Before returning the answer
 * it checks it against size limits and logs it. Each call supplies only a CallText table of log
 * formats, a request filler, body renderers for the log and a check.
 */
#include "heartbeat/calls.h"

#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include "common/excerpt.h"
#include "common/format.h"
#include "log/logger.h"
#include "model/json.h"
#include "model/json_writer.h"
#include "model/records.h"
#include "proto/kestrel3.grpc.pb.h"

namespace agent::heartbeat {
namespace {

using Stub = kestrel3::HeartBeater::Stub;

// The server's words in a status are outside text: they travel on as an escaped excerpt.
absl::Status FromGrpc(const grpc::Status& st) {
  // The numeric cast relies on gRPC and absl sharing the canonical status code numbering. Only the
  // message is excerpted.
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()),
                      common::Excerpt(st.error_message()));
}

int64_t UnixSeconds(const common::Clock& clock) {
  // Whole seconds since the epoch by the injected clock; any fraction is truncated.
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

template <typename Msg>
std::string JsonBody(const Msg& m) {
  auto json = model::ToJson(m);
  // If the message cannot be converted, the log shows the conversion error in place of the body.
  return json.ok() ? *std::move(json) : std::string(json.status().message());
}

template <typename Msg>
std::string TextBody(const Msg& m) {
  return model::ToText(m);
}

// Example: 10001 rules gives ResourceExhausted "answer refused: 10001 rules, more than 10000".
absl::Status TooMany(const char* what, int n, int max) {
  return absl::ResourceExhaustedError(
      common::Sprintf("answer refused: %d %s, more than %d", n, what, max));
}

absl::Status CheckNothing(const google::protobuf::Message&) { return absl::OkStatus(); }

absl::Status CheckKlog(const kestrel3::KernelLogConfResponse& r) {
  // The limit itself is accepted: exactly 10000 rules pass.
  if (r.klogconfs_size() > kMaxKlogRules)
    return TooMany("rules", r.klogconfs_size(), kMaxKlogRules);
  return absl::OkStatus();
}

absl::Status CheckItems(const kestrel3::MonitorItemsResponse& r) {
  // The limits are tested in order, items then processes then ports, and only the first one
  // exceeded is reported.
  if (r.monitoritems_size() > kMaxMonitorItems)
    return TooMany("items", r.monitoritems_size(), kMaxMonitorItems);
  if (r.monitorprocesses_size() > kMaxMonitorProcesses)
    return TooMany("processes", r.monitorprocesses_size(), kMaxMonitorProcesses);
  if (r.monitorports_size() > kMaxMonitorPorts)
    return TooMany("ports", r.monitorports_size(), kMaxMonitorPorts);
  return absl::OkStatus();
}

}  // namespace

std::string AliveResponseJson(const kestrel3::HeartbeatAliveResponse& resp) {
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject()
      .Key("Ip")
      .String(resp.ip())
      .Key("Count")
      .Int(resp.count())
      .Key("TimeStamp")
      .Int(resp.timestamp())
      .EndObject();
  return out;
}

// Each rule becomes one object in the "Items" array, and the answer's session id follows after the
// array.
std::string KlogResponseJson(const kestrel3::KernelLogConfResponse& resp) {
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject().Key("Items").BeginArray();
  for (const auto& k : resp.klogconfs()) {
    w.BeginObject()
        .Key("Id")
        .Int(k.id())
        .Key("Name")
        .String(k.name())
        .Key("Content")
        .String(k.content())
        .Key("ShortName")
        .String(k.shortname())
        .EndObject();
  }
  w.EndArray().Key("SessionId").String(resp.sessionid()).EndObject();
  return out;
}

// Per-call log formats, filled with Sprintf in the order given in each comment.
struct HeartbeatClient::CallText {
  // "[grpc][Call] connect to hbs failed, add:%s, error:%s\n": the pool picks the server itself
  // and logs a failed dial with its address, so the address here is where the servers are
  // looked up, the name-service path `heartbeat.ns`.
  const char* connect_failed;
  const char* request;  // debug, with the server's address and the request
  const char* failed;   // error, with the server's address and the error
  const char* refused;  // error, with the server's address and why the answer was refused
  // Gets the server's address and an escaped excerpt of the answer body of at most
  // kBodyExcerptBytes.
  const char* response;
  // The level at which the response line is logged: info for three of the calls and debug for
  // ReportVersion.
  int response_level;
};

HeartbeatClient::HeartbeatClient(config::ConfigStore& config, delivery::GrpcCache& pool,
                                 common::Clock& clock, common::Random& random,
                                 HeartbeatStats& stats)
    : config_(config), pool_(pool), clock_(clock), random_(random), stats_(stats) {}

template <typename Req, typename Resp, typename Rpc, typename Fill, typename ReqBody,
          typename RespBody, typename Check>
absl::StatusOr<Resp> HeartbeatClient::Exchange(const CallText& text, Rpc rpc, Fill fill,
                                               ReqBody req_body, RespBody resp_body, Check check,
                                               std::stop_token stop) {
  // One configuration snapshot serves the whole call, so a reload during the call does not mix
  // settings.
  auto cfg = config_.Get();
  // Used as configured: 0 or less gives a deadline that has passed before the call starts.
  const int64_t timeout = cfg->heartbeat.timeout;
  auto got = pool_.GetOneHbsConn(cfg->ip);
  if (!got.ok()) {
    log::ERRORF(text.connect_failed, cfg->heartbeat.ns, got.status());
    return got.status();
  }
  // Handed back when the call ends, whatever the outcome.
  struct HandBack {
    std::unique_ptr<delivery::GrpcConn>& conn;
    ~HandBack() { delivery::GrpcConn::Close(std::move(conn)); }
  } hand_back{got->conn};
  grpc::ClientContext ctx;
  // A span, not a time of day: the RPC library measures it on its own clock from now on. A span
  // of 0 would still let a fast call through within the library's millisecond rounding, so 0 and
  // less give a deadline that has plainly passed.
  ctx.set_deadline(timeout > 0 ? gpr_time_from_seconds(timeout, GPR_TIMESPAN)
                               : gpr_inf_past(GPR_CLOCK_MONOTONIC));
  if (got->created) {
    // The callback gets the count after the increment, for example 3 on the third dial since
    // start.
    int64_t n = ++stats_.HbsCreateGrpcConnections;
    if (on_connection_created) on_connection_created(n);
  }
  Req req;
  // Every call carries a fresh random UUID as its session id, set before the call-specific fields.
  req.set_sessionid(random_.Uuid4());
  fill(req);
  const std::string& addr = got->conn->addr;
  log::LogAt(log::kLevelDebug, [&] { return common::Sprintf(text.request, addr, req_body(req)); });

  Resp resp;
  grpc::Status st;
  {
    // Registered only for the RPC itself. If stop was already requested, the callback runs at once
    // and the call starts already cancelled. Leaving the scope deregisters it.
    std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
    // Calls the RPC through a member pointer on a stub built for this call over the connection's
    // member C.
    st = (Stub(got->conn->C).*rpc)(&ctx, req, &resp);
  }
  if (!st.ok()) {
    absl::Status err = FromGrpc(st);
    log::ERRORF(text.failed, addr, err);
    return err;
  }
  // The check runs only on an OK answer; when it fails, the answer is logged as refused and none
  // of it is returned.
  if (absl::Status bad = check(resp); !bad.ok()) {
    log::ERRORF(text.refused, addr, bad);
    return bad;
  }
  log::LogAt(text.response_level, [&] {
    return common::Sprintf(text.response, addr,
                           common::Excerpt(resp_body(resp), kBodyExcerptBytes));
  });
  return resp;
}

absl::StatusOr<kestrel3::HeartbeatAliveResponse> HeartbeatClient::MineHeartbeatAlive(
    int64_t count, std::string ip, std::stop_token stop) {
  static constexpr CallText kText{
      "[grpc][MineHeartbeatAlive] connect to hbs failed, add:%s, error:%s\n",
      "[grpc][MineHeartbeatAlive] request to hbs %s,body: %s",
      "[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s",
      "[grpc][MineHeartbeatAlive] from hbs %s: %s",
      "[grpc][MineHeartbeatAlive] response from hbs %s,body: %s",
      log::kLevelInfo};
  // Req and Resp are named explicitly; the remaining template arguments are deduced from the
  // arguments given.
  return Exchange<kestrel3::HeartbeatAliveRequest, kestrel3::HeartbeatAliveResponse>(
      kText, &Stub::HeartbeatAlive,
      [&](kestrel3::HeartbeatAliveRequest& r) {
        r.set_ip(ip);
        r.set_timestamp(UnixSeconds(clock_));
        r.set_count(count);
      },
      JsonBody<kestrel3::HeartbeatAliveRequest>, AliveResponseJson, CheckNothing, stop);
}

absl::StatusOr<kestrel3::KernelLogConfResponse> HeartbeatClient::MineKernelLogKeywords(
    std::string ip, std::stop_token stop) {
  static constexpr CallText kText{
      "[grpc][MineKernelLogKeywords] connect to hbs failed, add:%s, error:%s\n",
      "[grpc][MineKernelLogKeywords] request to hbs %s,body: %s",
      "[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s",
      "[grpc][MineKernelLogKeywords] from hbs %s: %s",
      "[grpc][MineKernelLogKeywords] response from hbs %s,body: %s",
      log::kLevelInfo};
  return Exchange<kestrel3::KernelLogConfRequest, kestrel3::KernelLogConfResponse>(
      kText, &Stub::KernelLogConf,
      [&](kestrel3::KernelLogConfRequest& r) {
        r.set_ip(ip);
        r.set_timestamp(UnixSeconds(clock_));
      },
      JsonBody<kestrel3::KernelLogConfRequest>, KlogResponseJson, CheckKlog, stop);
}

absl::StatusOr<kestrel3::MonitorItemsResponse> HeartbeatClient::MinePlugins(std::string ip,
                                                                            std::stop_token stop) {
  static constexpr CallText kText{"[grpc][MinePlugins] connect to hbs failed, add:%s, error:%s\n",
                                  "[grpc][MinePlugins] request to hbs %s,body: %s",
                                  "[grpc][MinePlugins] sync my plugins from hbs %s failed: %s",
                                  "[grpc][MinePlugins] from hbs %s: %s",
                                  "[grpc][MinePlugins] response from hbs %s,body: %s",
                                  log::kLevelInfo};
  // The monitor items go to the log as text for both the request and the answer, because there is
  // no JSON renderer for them.
  return Exchange<kestrel3::MonitorItemsRequest, kestrel3::MonitorItemsResponse>(
      kText, &Stub::MonitorItems, [&](kestrel3::MonitorItemsRequest& r) { r.set_ip(ip); },
      TextBody<kestrel3::MonitorItemsRequest>, TextBody<kestrel3::MonitorItemsResponse>, CheckItems,
      stop);
}

absl::Status HeartbeatClient::ReportVersion(std::string ip, std::string version,
                                            std::stop_token stop) {
  // The failure line names the server as well as the error, like the other three calls.
  static constexpr CallText kText{"[grpc][ReportVersion] connect to hbs failed, add:%s, error:%s\n",
                                  "[grpc][ReportVersion] request to hbs %s,body: %s",
                                  "[grpc][ReportVersion] report to hbs %s failed: %s",
                                  "[grpc][ReportVersion] from hbs %s: %s",
                                  "[grpc][ReportVersion] response from hbs %s,body: %s",
                                  log::kLevelDebug};
  // The response content is dropped; callers see only whether the call succeeded.
  return Exchange<kestrel3::ReportVersionRequest, kestrel3::ReportVersionResponse>(
             kText, &Stub::ReportVersion,
             [&](kestrel3::ReportVersionRequest& r) {
               r.set_ip(ip);
               r.set_version(version);
             },
             TextBody<kestrel3::ReportVersionRequest>, TextBody<kestrel3::ReportVersionResponse>,
             CheckNothing, stop)
      .status();
}

}  // namespace agent::heartbeat
