#include "delivery/transfer.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/format.h"
#include "log/logger.h"
#include "model/json_writer.h"
#include "proto/kestrel3.grpc.pb.h"

namespace agent::delivery {
namespace {

void StoreMax(std::atomic<int64_t>& max, int64_t v) {
  if (v > max.load(std::memory_order_relaxed)) max.store(v, std::memory_order_relaxed);
}

// `text` cut to at most `max_bytes`, never inside a UTF-8 sequence.
std::string_view CutText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// A logged value keeps at most this much of each of its texts.
constexpr size_t kLoggedTextBytes = 256;

// Copies a value for a log line, its texts cut; false when something was cut.
bool CopyForLog(const model::MetricValue& from, model::MetricValue* to) {
  to->set_metric(std::string(CutText(from.metric(), kLoggedTextBytes)));
  to->set_endpoint(std::string(CutText(from.endpoint(), kLoggedTextBytes)));
  to->set_tags(std::string(CutText(from.tags(), kLoggedTextBytes)));
  to->set_value(from.value());
  to->set_timestamp(from.timestamp());
  to->set_metrictype(std::string(CutText(from.metrictype(), kLoggedTextBytes)));
  to->set_frequency(from.frequency());
  return to->ByteSizeLong() == from.ByteSizeLong();
}
bool CopyForLog(const model::StringMetricValue& from, model::StringMetricValue* to) {
  to->set_metric(std::string(CutText(from.metric(), kLoggedTextBytes)));
  to->set_endpoint(std::string(CutText(from.endpoint(), kLoggedTextBytes)));
  to->set_tags(std::string(CutText(from.tags(), kLoggedTextBytes)));
  to->set_value(std::string(CutText(from.value(), kLoggedTextBytes)));
  to->set_timestamp(from.timestamp());
  return to->ByteSizeLong() == from.ByteSizeLong();
}

// The request's text as `render` writes it, token masked, bounded: it is rendered from a copy
// holding the request's own fields and only the first values whose text fits kLoggedRequestBytes,
// each text of them cut, so a large request is neither copied nor rendered whole. When something
// is left out or cut, "... (N values in B bytes)" follows with the whole request's figures.
// A small request reads exactly as its whole text.
template <typename Req, typename Render>
std::string RequestText(const Req& req, Render render) {
  Req part;
  part.set_sessionid(std::string(CutText(req.sessionid(), kLoggedTextBytes)));
  part.set_ip(std::string(CutText(req.ip(), kLoggedTextBytes)));
  if (!req.token().empty()) part.set_token(config::kMaskedSecret);
  bool whole =
      part.sessionid().size() == req.sessionid().size() && part.ip().size() == req.ip().size();
  std::string text = render(part);
  for (const auto& v : req.metricvalues()) {
    whole = CopyForLog(v, part.add_metricvalues()) && whole;
    std::string longer = render(part);
    if (longer.size() > kLoggedRequestBytes) {
      part.mutable_metricvalues()->RemoveLast();
      whole = false;
      break;
    }
    text = std::move(longer);
  }
  if (!whole) {
    text +=
        common::Sprintf("... (%d values in %d bytes)", req.metricvalues_size(), req.ByteSizeLong());
  }
  return text;
}

std::string RequestText(const kestrel3::TransferRequest& req) {
  return RequestText(req, [](const kestrel3::TransferRequest& r) { return model::ToText(r); });
}

// The size of a value within its request: the value, its field tag and its length.
size_t FramedSize(const google::protobuf::MessageLite& v) {
  size_t n = v.ByteSizeLong();
  size_t framing = 2;  // the tag, and the length's first byte
  for (size_t rest = n >> 7; rest != 0; rest >>= 7) ++framing;
  return n + framing;
}

// Appends the first `k` values of `from` to `to`, moving element pointers only.
template <typename Values>
void MoveFront(Values* from, int k, Values* to) {
  if (k == 0) return;
  if (k == from->size() && to->empty()) {
    to->Swap(from);
    return;
  }
  std::vector<typename Values::value_type*> moved(static_cast<size_t>(k));
  from->ExtractSubrange(0, k, moved.data());  // no arena: the pointers themselves, no copies
  for (auto* v : moved) to->AddAllocated(v);
}

// Lends the caller's values to `req` one piece at a time (see kPieceBytes) and gives every one
// back to the caller's list, in its order, when it ends, whatever happened in between. The
// caller's list may be the request's own (a pushed request).
template <typename Req>
class Pieces {
 public:
  using Values = std::remove_pointer_t<decltype(std::declval<Req>().mutable_metricvalues())>;

  Pieces(Req* req, Values* caller) : req_(*req), caller_(caller) { rest_.Swap(caller_); }
  ~Pieces() {
    TakeBack();
    MoveFront(&rest_, rest_.size(), &done_);
    caller_->Swap(&done_);  // the caller's list is empty by now
  }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // Puts the next piece into the request, after taking the one before back; false once every
  // value was lent. An empty list makes one empty piece.
  bool Next() {
    TakeBack();
    if (started_ && rest_.empty()) return false;
    started_ = true;
    const size_t head = req_.ByteSizeLong();  // the request's list is empty here
    int k = 0;
    if (head > kPieceBytes / 4) {
      // Fields that large (only a pushed request's can be) would be sent again with every
      // piece, multiplying what leaves the agent: such a request goes whole.
      k = rest_.size();
    } else {
      size_t bytes = 0;
      for (const auto& v : rest_) {
        const size_t b = FramedSize(v);
        if (k > 0 && bytes + b > kPieceBytes - head) break;
        bytes += b;
        ++k;
      }
    }
    MoveFront(&rest_, k, req_.mutable_metricvalues());
    return true;
  }

 private:
  void TakeBack() {
    Values* lent = req_.mutable_metricvalues();
    MoveFront(lent, lent->size(), &done_);
  }

  Req& req_;
  Values* const caller_;
  Values rest_;  // not lent yet
  Values done_;  // lent and taken back, in order
  bool started_ = false;
};

// One deadline for every piece of a call, so a call takes no longer than it did whole.
std::chrono::system_clock::time_point DeadlineAfter(int64_t timeout_s) {
  // 0 gives a deadline that has already passed, so the call fails.
  auto now = std::chrono::system_clock::now();
  return timeout_s > 0 ? now + std::chrono::seconds(timeout_s) : now - std::chrono::seconds(1);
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

// The fields every piece of the agent's own requests carries.
template <typename Req>
void FillHead(Req* req, const config::GlobalConfig& cfg, common::Random& random) {
  req->set_sessionid(random.Uuid4());
  req->set_ip(cfg.ip);
  req->set_token(cfg.transfer.token);
}

// What every piece of one call shares: its log prefix, the server, the one deadline and the stop.
struct PieceCall {
  std::string_view tag;  // e.g. "[grpc][Update] "
  const std::string& addr;
  std::chrono::system_clock::time_point deadline;
  std::stop_token stop;
};

// Sends the pieces in turn: `ahead(piece)` before each (its request line), `send(ctx, resp)` for
// the call itself, cancelled by the stop, `delivered(resp)` after each answer. The first failure
// ends the call, logged as "<tag>sender to transfer: <addr> failed: <error>" and followed by
// `failed()`: the pieces before it were delivered, and the caller's retry or spool sends every
// value again (at least once).
template <typename Resp, typename Req, typename Ahead, typename Send, typename Delivered,
          typename Failed>
absl::Status SendPieces(const PieceCall& call, Pieces<Req>& pieces, Ahead ahead, Send send,
                        Delivered delivered, Failed failed) {
  for (int piece = 0; pieces.Next(); ++piece) {
    ahead(piece);
    grpc::ClientContext ctx;
    ctx.set_deadline(call.deadline);
    Resp resp;
    std::stop_callback cancel(call.stop, [&ctx] { ctx.TryCancel(); });
    if (call.stop.stop_requested()) return Stopping();
    grpc::Status st = send(&ctx, &resp);
    if (!st.ok()) {
      log::ERRORF(std::string(call.tag) + "sender to transfer: %s failed: %s", call.addr,
                  st.error_message());
      failed();
      return FromGrpc(st);
    }
    delivered(resp);
  }
  return absl::OkStatus();
}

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

  kestrel3::TransferRequest req;
  FillHead(&req, *cfg, random_);
  Pieces<kestrel3::TransferRequest> pieces(&req, values);
  auto stub = kestrel3::Transfer::NewStub(got->conn->C);
  return SendPieces<kestrel3::TransferResponse>(
      {"[grpc][Update] ", used, DeadlineAfter(cfg->transfer.timeout), stop}, pieces,
      [&](int piece) {
        if (piece > 0) req.set_sessionid(random_.Uuid4());
        if (retry != 0) return;
        log::LogAt(log::kLevelDebug, [&] {
          return common::Sprintf("[grpc][Update] request to transfer: %s,body: %s", used,
                                 RequestText(req));
        });
      },
      [&](grpc::ClientContext* ctx, kestrel3::TransferResponse* resp) {
        return stub->Update(ctx, req, resp);
      },
      [&](const kestrel3::TransferResponse& resp) {
        stats_.TransferSuccessNum += req.metricvalues_size();
        stats_.TransferCurrentLatency = resp.latency();
        StoreMax(stats_.TransferMaxLatency, resp.latency());
        log::LogAt(log::kLevelDebug, [&] {
          return common::Sprintf("[grpc][Update] response from transfer: %s,body: %s", used,
                                 ResponseJson(resp));
        });
      },
      // The borrowed connection is closed when handed back.
      [&] { pool_.ClearConn({used}); });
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
  kestrel3::TransferRequest req;
  FillHead(&req, *cfg, random_);
  Pieces<kestrel3::TransferRequest> pieces(&req, values);
  auto stub = kestrel3::Transfer::NewStub(channel);
  return SendPieces<kestrel3::TransferResponse>(
      {"[grpc][UpdateGary] ", *gray, DeadlineAfter(cfg->transfer.timeout), stop}, pieces,
      [&](int piece) {
        if (piece > 0) req.set_sessionid(random_.Uuid4());
        log::LogAt(log::kLevelInfo, [&] {
          return common::Sprintf("[grpc][UpdateGary] request to transfer: %s,body: %s", *gray,
                                 RequestText(req));
        });
      },
      [&](grpc::ClientContext* ctx, kestrel3::TransferResponse* resp) {
        return stub->Update(ctx, req, resp);
      },
      [&](const kestrel3::TransferResponse& resp) {
        log::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *gray,
                   ResponseJson(resp));
      },
      [] {});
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
  kestrel3::TransferStringRequest req;
  FillHead(&req, *cfg, random_);
  Pieces<kestrel3::TransferStringRequest> pieces(&req, values);
  auto stub = kestrel3::Transfer::NewStub(channel);
  return SendPieces<kestrel3::TransferStringResponse>(
      {"[grpc][StringUpdate] ", *main, DeadlineAfter(cfg->transfer.timeout), stop}, pieces,
      [&](int piece) {
        if (piece > 0) req.set_sessionid(random_.Uuid4());
        log::LogAt(log::kLevelInfo, [&] {
          return common::Sprintf("[grpc][StringUpdate] request to transfer: %s,body: %s", *main,
                                 RequestText(req, formatTransferStringRequest));
        });
      },
      [&](grpc::ClientContext* ctx, kestrel3::TransferStringResponse* resp) {
        return stub->StringUpdate(ctx, req, resp);
      },
      [&](const kestrel3::TransferStringResponse& resp) {
        log::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *main,
                   ResponseJson(resp));
      },
      [] {});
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
  const auto deadline = DeadlineAfter(cfg->transfer.timeout);
  if (req->ip().empty()) req->set_ip(cfg->ip);
  if (req->sessionid().empty()) req->set_sessionid(random.Uuid4());
  if (req->token().empty()) {
    log::ERROR(std::string(kind.tag) + "Third part request token is empty");
    fail(110107, "Third part request token is empty");
    return {absl::InvalidArgumentError("Third part request token is empty"), t};
  }
  // The servers' answers summed over the pieces; a negative Invalid counts as none.
  int64_t total = 0;
  int64_t k = 0;
  {
    // Every piece is the caller's request itself, holding a part of its values.
    Pieces<kestrel3::TransferRequest> pieces(req, req->mutable_metricvalues());
    auto stub = kestrel3::Transfer::NewStub(channel);
    absl::Status sent = SendPieces<kestrel3::TransferResponse>(
        {kind.tag, *addr, deadline, stop}, pieces,
        [&](int) {
          if (retry != 0) return;
          log::LogAt(log::kLevelInfo, [&] {
            return common::Sprintf(std::string(kind.tag) + "request to transfer: %s,body: %s",
                                   *addr, RequestText(*req));
          });
        },
        [&](grpc::ClientContext* ctx, kestrel3::TransferResponse* resp) {
          return stub->Update(ctx, *req, resp);
        },
        [&](const kestrel3::TransferResponse& resp) {
          (kind.gray ? stats.ThirdPartGraySuccessNum : stats.ThirdPartSuccessNum) +=
              req->metricvalues_size();
          (kind.gray ? stats.ThirdPartGrayCurrentLatency : stats.ThirdPartCurrentLatency) =
              resp.latency();
          StoreMax(kind.gray ? stats.ThirdPartGrayMaxLatency : stats.ThirdPartMaxLatency,
                   resp.latency());
          log::INFOF(std::string(kind.tag) + "response from transfer: %s,body: %s", *addr,
                     ResponseJson(resp));
          total += resp.total();
          k += std::max<int64_t>(resp.invalid(), 0);
        },
        [] {});
    if (!sent.ok()) {
      // The pieces delivered before the failure are not in the table.
      fail(110108, std::string(sent.message()));
      return {sent, t};
    }
  }
  if (k < 1) {
    t["Valid"] = n;
    return {absl::OkStatus(), t};
  }
  (kind.gray ? stats.ThirdPartGrayInvalidPoints : stats.ThirdPartInvalidPoints) = k;
  if (k == n) {
    // The main call reports the request's count; the gray one, like its other message, the
    // servers' Total.
    std::string msg = common::Sprintf("points total:%d,invalid num:%d", kind.gray ? total : n, k);
    t["Invalid"] = k;
    fail(110109, msg);
    return {absl::InvalidArgumentError(msg), t};
  }
  t["Valid"] = n - k;
  t["Invalid"] = k;
  t["Message"] = common::Sprintf("points total:%d,invalid num:%d", total, k);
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
