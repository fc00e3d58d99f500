/*
 * Serves the two transfer calls. Each call first passes Admit, which checks the stopping flag,
 * then the token through CheckToken, then the value count, and counts every refusal in the stats
 * under its method and outcome. Update then needs a writer lease, maps every value into series,
 * and answers only after the writer has finished or given up by WriteDeadline. StringUpdate hands
 * the request straight to the string log. The rate-limited warnings share two namespace-level
 * timestamps across all calls and threads.
 */
#include "gateway/service.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/excerpt.h"
#include "log/logger.h"

namespace agent::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a call may take when its caller set no deadline.
constexpr auto kLongestCall = std::chrono::seconds(60);

// The time this call's writes must end by: the caller's deadline with a margin left for the
// answer to reach it, so that an accepted call is never taken for a failed one.
Clock::time_point WriteDeadline(const grpc::ServerContext& ctx) {
  const auto now_sys = std::chrono::system_clock::now();
  // The caller's deadline is on the system clock, so the time left is taken there and carried over
  // to the steady clock as a duration.
  auto left = std::chrono::duration_cast<Clock::duration>(ctx.deadline() - now_sys);
  // A caller with no deadline has the maximum time point; it, and any deadline further off than 60
  // s, gets 60 s.
  if (ctx.deadline() == std::chrono::system_clock::time_point::max() || left > kLongestCall) {
    left = kLongestCall;
  }
  // The margin is a tenth of the time left, at most 500 ms. With 2 s left it is 200 ms; with 10 s
  // it is 500 ms. With a deadline 1 s past, the result is 0.9 s in the past, so the write still
  // ends at once.
  const auto margin = std::min<Clock::duration>(left / 10, std::chrono::milliseconds(500));
  return Clock::now() + left - margin;
}

// Equal texts, in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // Only the lengths can show through timing; the bytes are all visited.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves a bit set in diff, whatever its position.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// At most one line a second for a refusal that a whole fleet may repeat.
bool LogThisSecond(std::atomic<int64_t>& last) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t prev = last.load(std::memory_order_relaxed);
  // Only the thread whose compare-exchange moves `last` to the current second gets true. Others in
  // the same second see prev == now or lose the exchange.
  return prev != now && last.compare_exchange_strong(prev, now, std::memory_order_relaxed);
}

// Separate stamps, so token warnings and full warnings do not silence each other.
std::atomic<int64_t> last_token_log{0};
std::atomic<int64_t> last_full_log{0};

template <typename Response>
void Answer(const std::string& session, int64_t total, int64_t invalid, std::string message,
            Clock::time_point start, Response* resp) {
  resp->set_sessionid(session);
  resp->set_total(total);
  resp->set_invalid(invalid);
  // Latency is whole milliseconds from the call's start, mapping and store write included.
  resp->set_latency(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  resp->set_message(std::move(message));
}

}  // namespace

TransferService::TransferService(const GatewayConfig& cfg, Writer& writer, StringLog& strings,
                                 GatewayStats& stats)
    : cfg_(cfg),
      mapper_(cfg.labels, cfg.mapping),
      writer_(writer),
      strings_(strings),
      stats_(stats) {}

grpc::Status TransferService::CheckToken(const grpc::ServerContext& ctx, const std::string& token,
                                         const char* method) {
  // An empty configured token admits every call.
  if (cfg_.token.empty() || SameSecret(token, cfg_.token)) return grpc::Status::OK;
  stats_.Call(method, "refused_token");
  if (LogThisSecond(last_token_log)) {
    // Only the peer, cut to 64 bytes, and the token's length are logged, never the token itself.
    log::WARNF("[gateway][%s] refused a call from %s: wrong token (%d bytes)", method,
               common::Excerpt(ctx.peer(), 64), token.size());
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "transfer token refused");
}

grpc::Status TransferService::Admit(const grpc::ServerContext& ctx, const std::string& token,
                                    int values, const char* method) {
  // Stopping is checked before the token, so a stopping gateway answers UNAVAILABLE even to a
  // wrong token.
  if (stopping_) {
    stats_.Call(method, "stopping");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopping");
  }
  if (grpc::Status st = CheckToken(ctx, token, method); !st.ok()) return st;
  // A count equal to the limit is admitted.
  if (static_cast<size_t>(values) > cfg_.max_values_per_call) {
    stats_.Call(method, "refused_limits");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many values in one call: " + std::to_string(values) + " > " +
                            std::to_string(cfg_.max_values_per_call));
  }
  return grpc::Status::OK;
}

grpc::Status TransferService::Update(grpc::ServerContext* ctx, const kestrel3::TransferRequest* req,
                                     kestrel3::TransferResponse* resp) {
  const auto start = Clock::now();
  const char* method = "update";
  const int n = req->metricvalues_size();
  if (grpc::Status st = Admit(*ctx, req->token(), n, method); !st.ok()) return st;
  // With no free slot the call fails at once instead of waiting. `stopping_` is read again because
  // Stop may have come after Admit.
  std::optional<Writer::Lease> lease = writer_.TryAcquire();
  if (!lease) {
    stats_.Call(method, stopping_ ? "stopping" : "refused_full");
    if (LogThisSecond(last_full_log)) {
      log::WARNF("[gateway][update] full: every write slot busy; calls fail until one is free");
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        stopping_ ? "gateway stopping" : "gateway full, try again later");
  }
  // Values are counted as received only once the call holds a lease.
  stats_.ValuesReceived(method, n);

  std::vector<Series> series;
  series.reserve(static_cast<size_t>(n));
  MappingTally tally;
  for (const auto& v : req->metricvalues()) mapper_.Map(v, &series, &tally);
  stats_.Mapped(tally);
  // Only values that yield no sample count as dropped; bad tags and cut labels still leave a
  // sample to write.
  const int64_t dropped = tally.non_finite + tally.bad_timestamp + tally.no_name;

  WriteOutcome out = writer_.Write(*lease, series, WriteDeadline(*ctx));
  // A retry answers UNAVAILABLE so the agent keeps the values; refusals for good still answer OK
  // below.
  if (out.retry) {
    stats_.Call(method, "failed");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "store did not take the values: " + out.retry_reason);
  }
  stats_.Call(method, "accepted");
  std::string message = "ok";
  // A store refusal takes the message over mapping drops, but `invalid` sums both.
  if (out.refused > 0)
    message = "store refused " + std::to_string(out.refused) + ": " + out.first_refusal;
  else if (dropped > 0)
    message = "dropped " + std::to_string(dropped) + " values that cannot be stored";
  Answer(req->sessionid(), n, dropped + out.refused, std::move(message), start, resp);
  return grpc::Status::OK;
}

grpc::Status TransferService::StringUpdate(grpc::ServerContext* ctx,
                                           const kestrel3::TransferStringRequest* req,
                                           kestrel3::TransferStringResponse* resp) {
  const auto start = Clock::now();
  const char* method = "string_update";
  const int n = req->metricvalues_size();
  if (grpc::Status st = Admit(*ctx, req->token(), n, method); !st.ok()) return st;
  stats_.ValuesReceived(method, n);
  // Append returns how many lines it could not take; with no log path it takes all, returning 0.
  const int64_t dropped = strings_.Append(*req);
  stats_.StringValues(n - dropped, dropped);
  stats_.Call(method, "accepted");
  Answer(req->sessionid(), n, dropped,
         dropped > 0 ? "string log full: dropped " + std::to_string(dropped) : "ok", start, resp);
  return grpc::Status::OK;
}

}  // namespace agent::gateway
