#include "delivery/transfer.h"

#include <grpcpp/grpcpp.h>

#include "common/format.h"
#include "log/logger.h"
#include "model/json_writer.h"
#include "proto/kestrel3.grpc.pb.h"

namespace agent::delivery {
namespace {

void StoreMax(std::atomic<int64_t>& max, int64_t v) {
  if (v > max.load(std::memory_order_relaxed)) max.store(v, std::memory_order_relaxed);
}

// The request's one-line text with its token masked; built only when the line is logged.
template <typename Req>
std::string MaskedText(const Req& req) {
  if (req.token().empty()) return model::ToText(req);
  Req copy = req;
  copy.set_token(config::kMaskedSecret);
  return model::ToText(copy);
}

void SetDeadline(grpc::ClientContext* ctx, int64_t timeout_s) {
  // 0 gives a deadline that has already passed, so the call fails.
  auto now = std::chrono::system_clock::now();
  ctx->set_deadline(timeout_s > 0 ? now + std::chrono::seconds(timeout_s)
                                  : now - std::chrono::seconds(1));
}

// A connection of its own for one call; the environment's proxy settings apply.
std::shared_ptr<grpc::Channel> OwnChannel(const std::string& addr) {
  return grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
}

// What a call made after the stop request answers, without dialling or sending.
absl::Status Stopping() { return absl::CancelledError("the agent is stopping"); }

absl::Status FromGrpc(const grpc::Status& st) {
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()), st.error_message());
}

template <typename Resp>
std::string ResponseJsonImpl(const Resp& r) {
  std::string out = "{\"Total\":" + std::to_string(r.total()) +
                    ",\"Invalid\":" + std::to_string(r.invalid()) +
                    ",\"Latency\":" + std::to_string(r.latency()) + ",\"Message\":";
  model::AppendJsonString(r.message(), &out);
  out += ",\"SessionId\":";
  model::AppendJsonString(r.sessionid(), &out);
  out += "}";
  return out;
}

// A request that borrows the caller's values for the length of one call and gives them back.
template <typename Req, typename Values>
class LentRequest {
 public:
  LentRequest(Values* values, const config::GlobalConfig& cfg, common::Random& random)
      : values_(values) {
    req.set_sessionid(random.Uuid4());
    req.set_ip(cfg.ip);
    req.set_token(cfg.transfer.token);
    req.mutable_metricvalues()->Swap(values_);
  }
  ~LentRequest() { req.mutable_metricvalues()->Swap(values_); }
  LentRequest(const LentRequest&) = delete;
  LentRequest& operator=(const LentRequest&) = delete;

  Req req;

 private:
  Values* values_;
};

}  // namespace

std::string ResponseJson(const kestrel3::TransferResponse& resp) { return ResponseJsonImpl(resp); }
std::string ResponseJson(const kestrel3::TransferStringResponse& resp) {
  return ResponseJsonImpl(resp);
}

std::string formatTransferStringRequest(const kestrel3::TransferStringRequest& req) {
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject().Key("sessionid").String(req.sessionid()).Key("ip").String(req.ip());
  w.Key("metricvalues").BeginArray();
  for (const auto& mv : req.metricvalues()) {
    w.BeginObject()
        .Key("metric")
        .String(mv.metric())
        .Key("endpoint")
        .String(mv.endpoint())
        .Key("tags")
        .String(mv.tags())
        .Key("value")
        .String(mv.value())
        .Key("timestamp")
        .Int(mv.timestamp())
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

TransferClient::TransferClient(config::ConfigStore& config, GrpcCache& pool, InstanceLookup lookup,
                               common::Random& random, TransferStats& stats)
    : config_(config), pool_(pool), lookup_(std::move(lookup)), random_(random), stats_(stats) {}

std::optional<std::string> TransferClient::MainAddr(const config::GlobalConfig& cfg) {
  if (!cfg.transfer.addr.empty()) return cfg.transfer.addr;
  return lookup_("transferns");
}

absl::Status TransferClient::Update(MetricValues* values, int retry, std::stop_token stop) {
  if (values->empty()) return absl::OkStatus();
  if (stop.stop_requested()) return Stopping();  // borrowing a connection may dial
  auto cfg = config_.Get();
  auto main = MainAddr(*cfg);
  if (!main) {
    log::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return absl::UnavailableError("get transfer addr from zk failed");
  }
  auto got = pool_.GetOneConn(*main);
  if (!got.ok()) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *main,
                got.status());
    return got.status();
  }
  const std::string used = got->pooled_addr.empty() ? *main : got->pooled_addr;
  // Handed back when the call ends, whatever the outcome.
  struct HandBack {
    std::unique_ptr<GrpcConn>& conn;
    ~HandBack() { GrpcConn::Close(std::move(conn)); }
  } hand_back{got->conn};
  if (got->created) {
    int64_t n = ++stats_.TransferCreateGrpcConnections;
    if (on_connection_created) on_connection_created(n);
  }

  grpc::ClientContext ctx;
  SetDeadline(&ctx, cfg->transfer.timeout);
  LentRequest<kestrel3::TransferRequest, MetricValues> lent(values, *cfg, random_);
  const kestrel3::TransferRequest& req = lent.req;

  if (retry == 0) {
    log::LogAt(log::kLevelDebug, [&] {
      return common::Sprintf("[grpc][Update] request to transfer: %s,body: %s", used,
                             MaskedText(req));
    });
  }
  kestrel3::TransferResponse resp;
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  if (stop.stop_requested()) return Stopping();
  grpc::Status st = kestrel3::Transfer::NewStub(got->conn->C)->Update(&ctx, req, &resp);
  if (!st.ok()) {
    log::ERRORF("[grpc][Update] sender to transfer: %s failed: %s", used, st.error_message());
    pool_.ClearConn({used});  // the borrowed connection is closed when handed back
    return FromGrpc(st);
  }
  stats_.TransferSuccessNum += req.metricvalues_size();
  stats_.TransferCurrentLatency = resp.latency();
  StoreMax(stats_.TransferMaxLatency, resp.latency());
  log::LogAt(log::kLevelDebug, [&] {
    return common::Sprintf("[grpc][Update] response from transfer: %s,body: %s", used,
                           ResponseJson(resp));
  });
  return absl::OkStatus();
}

absl::Status TransferClient::UpdateGary(MetricValues* values, std::stop_token stop) {
  if (stop.stop_requested()) return Stopping();
  auto cfg = config_.Get();
  auto gray = lookup_("transfergray");
  if (!gray) {
    log::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return absl::UnavailableError("get UpdateGary addr from zk failed");
  }
  auto channel = OwnChannel(*gray);
  if (!channel) {
    log::ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", *gray, "invalid target");
    return absl::UnavailableError("invalid target");
  }
  grpc::ClientContext ctx;
  SetDeadline(&ctx, cfg->transfer.timeout);
  LentRequest<kestrel3::TransferRequest, MetricValues> lent(values, *cfg, random_);
  const kestrel3::TransferRequest& req = lent.req;
  log::LogAt(log::kLevelInfo, [&] {
    return common::Sprintf("[grpc][UpdateGary] request to transfer: %s,body: %s", *gray,
                           MaskedText(req));
  });
  kestrel3::TransferResponse resp;
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  if (stop.stop_requested()) return Stopping();
  grpc::Status st = kestrel3::Transfer::NewStub(channel)->Update(&ctx, req, &resp);
  if (!st.ok()) {
    log::ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", *gray, st.error_message());
    return FromGrpc(st);
  }
  log::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *gray, ResponseJson(resp));
  return absl::OkStatus();
}

absl::Status TransferClient::StringUpdate(StringMetricValues* values, std::stop_token stop) {
  if (stop.stop_requested()) return Stopping();
  auto cfg = config_.Get();
  auto main = MainAddr(*cfg);
  if (!main) {
    log::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return absl::UnavailableError("get transfer addr from zk failed");
  }
  auto channel = OwnChannel(*main);
  if (!channel) {
    log::ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", *main,
                "invalid target");
    return absl::UnavailableError("invalid target");
  }
  grpc::ClientContext ctx;
  SetDeadline(&ctx, cfg->transfer.timeout);
  LentRequest<kestrel3::TransferStringRequest, StringMetricValues> lent(values, *cfg, random_);
  const kestrel3::TransferStringRequest& req = lent.req;
  log::LogAt(log::kLevelInfo, [&] {
    return common::Sprintf("[grpc][StringUpdate] request to transfer: %s,body: %s", *main,
                           formatTransferStringRequest(req));
  });
  kestrel3::TransferStringResponse resp;
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  if (stop.stop_requested()) return Stopping();
  grpc::Status st = kestrel3::Transfer::NewStub(channel)->StringUpdate(&ctx, req, &resp);
  if (!st.ok()) {
    log::ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", *main,
                st.error_message());
    return FromGrpc(st);
  }
  log::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *main, ResponseJson(resp));
  return absl::OkStatus();
}

namespace {

struct PushKind {
  const char* tag;  // log prefix
  bool gray;
  const char* no_addr_log;  // logged when no address is known
  const char* no_addr_err;
};

constexpr PushKind kMainPush{"[grpc][ThirdPartUpdate] ", false,
                             "[grpc][ThirdPartUpdate] get transfer addr from zk failed:",
                             "get transfer addr from zk failed"};
constexpr PushKind kGrayPush{"[grpc][ThirdPartGaryUpload] ", true,
                             "[grpc][ThirdPartGaryUpload] get transfer addr from zk failed",
                             "get UpdateGary addr from zk failed"};

}  // namespace

// The two pushed-request calls differ only in the details their table and messages carry.
static std::pair<absl::Status, ResultTable> Push(const PushKind& kind, config::ConfigStore& config,
                                                 const InstanceLookup& lookup,
                                                 const std::optional<std::string>& main_addr,
                                                 common::Random& random, TransferStats& stats,
                                                 kestrel3::TransferRequest* req, int retry,
                                                 std::stop_token stop) {
  const int64_t n = req->metricvalues_size();
  ResultTable t;
  t["Total"] = n;
  if (kind.gray) {
    t["Invalid"] = int64_t{0};
    t["SessionID"] = req->sessionid();
  } else {
    t["Valid"] = int64_t{0};
    t["SessionId"] = req->sessionid();
  }
  auto fail = [&](int64_t code, const std::string& msg) {
    t["Message"] = msg;
    if (!kind.gray) t["RetCode"] = code;
  };
  if (n == 0) {
    if (!kind.gray) fail(110104, "empty point");
    return {absl::OkStatus(), t};
  }
  if (stop.stop_requested()) {
    fail(110108, "the agent is stopping");
    return {Stopping(), t};
  }
  auto cfg = config.Get();
  std::optional<std::string> addr = kind.gray ? lookup("transfergray") : main_addr;
  if (!addr) {
    log::ERROR(kind.no_addr_log);
    fail(110105, "get transfer addr from zk failed");
    return {absl::UnavailableError(kind.no_addr_err), t};
  }
  auto channel = OwnChannel(*addr);
  if (!channel) {
    log::ERRORF(std::string(kind.tag) + "connection to transfer %s failed: %s", *addr,
                "invalid target");
    fail(110106, "invalid target");
    return {absl::UnavailableError("invalid target"), t};
  }
  grpc::ClientContext ctx;
  SetDeadline(&ctx, cfg->transfer.timeout);
  if (req->ip().empty()) req->set_ip(cfg->ip);
  if (req->sessionid().empty()) req->set_sessionid(random.Uuid4());
  if (req->token().empty()) {
    log::ERROR(std::string(kind.tag) + "Third part request token is empty");
    fail(110107, "Third part request token is empty");
    return {absl::InvalidArgumentError("Third part request token is empty"), t};
  }
  if (retry == 0) {
    log::LogAt(log::kLevelInfo, [&] {
      return common::Sprintf(std::string(kind.tag) + "request to transfer: %s,body: %s", *addr,
                             MaskedText(*req));
    });
  }
  kestrel3::TransferResponse resp;
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  if (stop.stop_requested()) {
    fail(110108, "the agent is stopping");
    return {Stopping(), t};
  }
  grpc::Status st = kestrel3::Transfer::NewStub(channel)->Update(&ctx, *req, &resp);
  if (!st.ok()) {
    log::ERRORF(std::string(kind.tag) + "sender to transfer: %s failed: %s", *addr,
                st.error_message());
    fail(110108, st.error_message());
    return {FromGrpc(st), t};
  }
  (kind.gray ? stats.ThirdPartGraySuccessNum : stats.ThirdPartSuccessNum) += n;
  (kind.gray ? stats.ThirdPartGrayCurrentLatency : stats.ThirdPartCurrentLatency) = resp.latency();
  StoreMax(kind.gray ? stats.ThirdPartGrayMaxLatency : stats.ThirdPartMaxLatency, resp.latency());
  log::INFOF(std::string(kind.tag) + "response from transfer: %s,body: %s", *addr,
             ResponseJson(resp));
  const int64_t k = resp.invalid();
  if (k < 1) {
    t["Valid"] = n;
    return {absl::OkStatus(), t};
  }
  (kind.gray ? stats.ThirdPartGrayInvalidPoints : stats.ThirdPartInvalidPoints) = k;
  if (k == n) {
    // The main call reports the request's count; the gray one, like its other message, the
    // server's Total.
    std::string msg =
        common::Sprintf("points total:%d,invalid num:%d", kind.gray ? resp.total() : n, k);
    t["Invalid"] = k;
    fail(110109, msg);
    return {absl::InvalidArgumentError(msg), t};
  }
  t["Valid"] = n - k;
  t["Invalid"] = k;
  t["Message"] = common::Sprintf("points total:%d,invalid num:%d", resp.total(), k);
  return {absl::OkStatus(), t};
}

std::pair<absl::Status, ResultTable> TransferClient::ThirdPartUpload(kestrel3::TransferRequest* req,
                                                                     int retry,
                                                                     std::stop_token stop) {
  auto cfg = config_.Get();
  std::optional<std::string> main = req->metricvalues_size() > 0 ? MainAddr(*cfg) : std::nullopt;
  return Push(kMainPush, config_, lookup_, main, random_, stats_, req, retry, stop);
}

std::pair<absl::Status, ResultTable> TransferClient::ThirdPartGaryUpload(
    kestrel3::TransferRequest* req, int retry, std::stop_token stop) {
  return Push(kGrayPush, config_, lookup_, std::nullopt, random_, stats_, req, retry, stop);
}

}  // namespace agent::delivery
