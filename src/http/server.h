// One hardened HTTP/1.1 listener, under every listener the agent opens (the local API on the
// agent's address and on 127.0.0.1, the bare-metal relay). One event thread reads every
// connection; it never waits on a handler: slow handlers run on worker threads while their
// connection is parked, and answer when done.
//
// Whatever a peer sends, the front guarantees:
//  - the request head is capped in bytes and in header lines (431);
//  - a body is capped while it is read, whatever its framing: a declared length above the cap is
//    refused before a byte of it is read (413); a chunked body that grows past it has its
//    connection closed; a request with neither a length nor chunked framing has an empty body;
//    a body with a Content-Encoding is refused rather than inflated (415);
//  - the bodies held at once, on every listener that shares a BodyBudget, stay within it: a body
//    whose declared length does not fit is refused before it is read (503 with Retry-After), a
//    chunked body reserves as it grows and has its connection closed when it no longer fits;
//  - the number of connections is capped; a connection with no traffic for the read time-out is
//    closed, and so is one whose request head (then body) has not fully arrived within the read
//    time-out, however slowly it trickles in.
//
// What every listener shares lives here too: the one reply type and its helpers, and the route
// table (method, path, protection, handler) with the routing decision built from it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "common/clock.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace agent::http {

class WorkerPool;

// The memory every listener that shares it may hold in request bodies at once. A body reserves
// its declared length before a byte of it is read (a chunked body, what it has grown to) and
// gives it back when its request is done.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : limit_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Reserves `n` bytes; false, and nothing reserved, when they do not fit.
  bool Take(uint64_t n) {
    uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// Bytes a body's buffer has past its end, for the JSON reader's padding, so a large body is
// decoded in place rather than copied.
inline constexpr size_t kBodyPadding = 64;

struct Limits {
  size_t max_head_bytes = 32 << 10;  // request line and header lines
  size_t max_header_lines = 100;
  uint64_t max_body_bytes = uint64_t{64} << 20;
  std::chrono::seconds read_timeout{10};
  unsigned max_connections = 4096;
  size_t max_workers = 32;  // threads for the handlers that may wait
  // Shared with the other listeners of the process; none: bodies are held up to the body cap
  // each, however many arrive at once.
  std::shared_ptr<BodyBudget> body_budget;
};

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string peer;  // the peer's address as text
  int peer_port = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::string body;

  // The first header of that name (case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const {
    const std::string* v = FindHeader(name);
    return v != nullptr ? std::string_view(*v) : std::string_view();
  }
  bool HasHeader(std::string_view name) const { return FindHeader(name) != nullptr; }
  const std::string* FindHeader(std::string_view name) const;
  // The first query parameter of that name; empty when absent.
  std::string Query(std::string_view name) const;
};

// An answer, whichever listener gives it.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  bool close = false;   // close the connection after the answer (a body may follow unread)
  int retry_after = 0;  // seconds, as the Retry-After header; 0: none
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kForbidden =
    R"({"error":"forbidden: this route answers requests from the loopback address only"})";

// The answers every listener builds, status first.
inline Reply JsonReply(int status, std::string body) {
  return {status, std::string(kJsonType), std::move(body)};
}
inline Reply TextReply(int status, std::string body) {
  return {status, std::string(kTextType), std::move(body)};
}
inline Reply NotFoundReply() { return TextReply(404, std::string(kNotFound)); }

// What the router makes of a request whose head has arrived.
struct Plan {
  std::optional<Reply> reject;  // answer at once; a body is not read
  std::function<Reply(const Request&)> handler;
  bool on_worker = false;  // the handler may wait (a remote call): run it off the event thread
};

// True for a peer address (as text) in 127.0.0.0/8, ::1 or an IPv4-mapped 127.0.0.0/8.
bool IsLoopbackPeer(std::string_view addr);

// True when a request may come from a web page the host's user opened rather than from a script:
// it names the agent by a host name other than "localhost" (DNS rebinding), carries an Origin,
// or a browser marks it as cross-site.
bool BrowserBorne(const Request& req);

// Who may call a route, from the least protected to the most (RoutePlan raises a row's
// protection to a floor by this order).
enum class Access {
  kOpen,          // any peer
  kLoopbackOnly,  // peers on the loopback address
  kOperator,      // loopback peers, and not a request a web page could have sent
};

// One row of a listener's route table: the handler of `Owner` (the local API, the relay) for a
// method and path, who may call it, and whether it may wait.
template <typename Owner>
struct RouteRow {
  std::string_view method;
  std::string_view path;
  Access access;
  bool on_worker;  // the handler may wait for a remote call or the disk
  Reply (*handler)(Owner& owner, const Request& req);
};

namespace route_internal {
std::string_view LookupMethod(const Request& head);
std::optional<Reply> Refusal(const Request& head, bool served, Access access,
                             const std::function<bool(std::string_view)>& is_local);
}  // namespace route_internal

// The routing decision over a route table for a request whose head has arrived. A HEAD request
// is answered as its GET, without the body. The protection is the row's, raised to `least` for
// paths protected whether a row serves them or not; a peer it refuses gets 403 (kForbidden),
// which comes before the 404 of a method and path no row serves. `is_local` judges the peer.
template <typename Owner>
Plan RoutePlan(std::span<const RouteRow<Owner>> rows, Owner& owner, const Request& head,
               const std::function<bool(std::string_view)>& is_local,
               Access least = Access::kOpen) {
  const std::string_view method = route_internal::LookupMethod(head);
  const RouteRow<Owner>* row = nullptr;
  for (const RouteRow<Owner>& r : rows) {
    if (r.path == head.path && r.method == method) {
      row = &r;
      break;
    }
  }
  Plan plan;
  plan.reject = route_internal::Refusal(
      head, row != nullptr, row != nullptr ? std::max(row->access, least) : least, is_local);
  if (plan.reject) return plan;
  plan.on_worker = row->on_worker;
  plan.handler = [&owner, fn = row->handler](const Request& req) { return fn(owner, req); };
  return plan;
}

class HttpServer {
 public:
  using Router = std::function<Plan(const Request& head)>;

  HttpServer(common::Clock& clock, Limits limits, Router router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (address reuse, no port sharing), or says why not: "listen tcp
  // 127.0.0.1:80: bind: Address already in use".
  absl::Status Bind(const std::string& host, int port);
  // Starts the event thread and the deadline sweep on the bound socket.
  absl::Status Start();
  // Stops accepting, lets running handlers finish and answer (for at most a second once the
  // last handler is done), then closes every connection.
  void Stop();

  // Connections open now, for tests and benchmarks.
  size_t Connections();

 private:
  struct Conn {
    int fd = -1;
    common::MonoTime deadline;
    bool busy = false;  // a handler runs or the answer is being sent: no arrival deadline
    bool cut = false;
    std::string peer;
  };
  struct Call;
  friend struct Callbacks;

  std::optional<Reply> CheckHead(const Request& req, size_t head_bytes, size_t lines) const;
  std::optional<Reply> CheckFraming(const Request& req) const;
  // Reserves a declared body's length from the shared budget, or the refusal.
  std::optional<Reply> Reserve(Call* call) const;
  // The request's next part (the body, or the next request) must arrive within the read
  // time-out from now; `busy` lifts the deadline while a handler runs and its answer goes out.
  void SetPhase(MHD_Connection* c, bool busy);
  void Sweep();
  // Whether a handler runs or an answer is still being sent on some connection.
  bool Answering();

  common::Clock& clock_;
  const Limits limits_;
  Router router_;
  std::string address_;
  int listen_fd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<WorkerPool> workers_;
  std::jthread sweeper_;

  std::mutex mu_;
  std::condition_variable_any conns_added_;  // the first connection arrived
  std::map<MHD_Connection*, Conn> conns_;
};

}  // namespace agent::http
