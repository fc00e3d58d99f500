#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/excerpt.h"
#include "common/format.h"
#include "common/parse.h"
#include "common/thread_name.h"
#include "http/worker_pool.h"
#include "log/logger.h"
#include "log/stderr_log.h"

namespace agent::http {
namespace {

// Per-connection memory for the request head and the read buffer; the head cap sits well inside.
constexpr size_t kConnectionMemory = 64 << 10;
// How much the read buffer grows at a time: the library's 1 KiB makes a 15 kB push body arrive
// in fifteen reads, each a pass of the event loop.
constexpr size_t kReadIncrement = 16 << 10;
constexpr std::chrono::seconds kSweepPeriod{1};
// A body up to this much above the cap is read and thrown away, so that a client that sends it
// without waiting for "100 Continue" still reads the 413 instead of a reset; anything larger
// has its connection closed.
constexpr uint64_t kDrainBytes = uint64_t{16} << 20;
constexpr std::chrono::seconds kIdleWorkerExit{30};
// When a refused sender may try again: bodies being received are usually done within a second.
constexpr int kBudgetRetryAfter = 1;
// How long a stop waits for the answers of finished handlers to go out.
constexpr std::chrono::seconds kAnswerDrain{1};

std::string PeerText(const sockaddr* sa, int* port) {
  char buf[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port = ntohs(in6->sin6_port);
  }
  return buf;
}

bool Queue(MHD_Connection* c, Reply r) {
  auto* body = new std::string(std::move(r.body));
  MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
  if (resp == nullptr) {
    delete body;
    return false;
  }
  if (!r.content_type.empty()) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  }
  if (r.close) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
  if (r.retry_after > 0) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_RETRY_AFTER,
                            std::to_string(r.retry_after).c_str());
  }
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ok == MHD_YES;
}

// The recovery layer: a handler that fails answers 500, and the agent goes on.
Reply RunHandler(const std::function<Reply(const Request&)>& fn, const Request& req) {
  std::string what;
  try {
    return fn(req);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  log::stderr_log::Printf("[http] panic recovered: %s %s: %s\n", req.method,
                          common::Excerpt(req.path, 256), what);
  log::ERRORF("[http] handler of %s %s failed: %s", req.method, common::Excerpt(req.path, 256),
              what);
  return TextReply(500, "500 internal server error");
}

}  // namespace

bool IsLoopbackPeer(std::string_view addr) {
  std::string a(addr);
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool BrowserBorne(const Request& req) {
  if (req.HasHeader("Origin")) return true;
  if (req.HasHeader("Sec-Fetch-Site")) {
    std::string_view site = req.Header("Sec-Fetch-Site");
    if (!common::EqualFold(site, "none") && !common::EqualFold(site, "same-origin")) return true;
  }
  if (!req.HasHeader("Host")) return false;
  // The Host header without its port: an IP literal or "localhost" names this host; any other
  // name may be an attacker's that resolves to 127.0.0.1.
  std::string host(req.Header("Host"));
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string::npos) return true;
    std::string rest = host.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return true;
    host = host.substr(1, end - 1);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) != 1;
  }
  if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (common::EqualFold(host, "localhost")) return false;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) != 1;
}

namespace route_internal {

std::string_view LookupMethod(const Request& head) {
  return head.method == "HEAD" ? std::string_view("GET") : std::string_view(head.method);
}

std::optional<Reply> Refusal(const Request& head, bool served, Access access,
                             const std::function<bool(std::string_view)>& is_local) {
  if (access != Access::kOpen &&
      (!is_local(head.peer) || (access == Access::kOperator && BrowserBorne(head)))) {
    return JsonReply(403, std::string(kForbidden));
  }
  if (!served) return NotFoundReply();
  return std::nullopt;
}

}  // namespace route_internal

const std::string* Request::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

struct HttpServer::Call {
  Request req;
  Plan plan;
  std::optional<Reply> answer;  // set by a worker, queued when the connection resumes
  bool queued = false;
  uint64_t received = 0;   // body bytes, also those thrown away
  bool too_large = false;  // the body passed the cap: it is read and thrown away
  BodyBudget* budget = nullptr;
  uint64_t reserved = 0;  // of the budget, given back when the request is done

  ~Call() {
    if (budget != nullptr) budget->Give(reserved);
  }
  // Makes room for the body to hold `n` bytes of at most `cap`: reserved from the budget in
  // steps that at least double. The string gets the whole cap at its first byte: pages it never
  // touches cost nothing, and it is never moved into a larger one as it grows (a move holds both
  // for a moment, and the string's own doubling can leave it twice the cap). False when the
  // budget has no room.
  bool Room(uint64_t n, uint64_t cap) {
    if (n <= reserved) return true;
    const uint64_t want = std::min(std::max(n, reserved * 2), cap);
    if (budget != nullptr && !budget->Take(want - reserved)) return false;
    reserved = want;
    if (req.body.capacity() < cap + kBodyPadding) req.body.reserve(cap + kBodyPadding);
    return true;
  }
};

// The library's callbacks, with its own types; each forwards to the server.
struct Callbacks {
  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* upload_size,
                           void** ctx) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* call = static_cast<HttpServer::Call*>(*ctx);
    if (call == nullptr) return Head(self, c, url, method, version, ctx);
    if (*upload_size != 0) {
      if (call->queued) {  // answered early: what follows is not read
        *upload_size = 0;
        return MHD_YES;
      }
      const uint64_t cap = self->limits_.max_body_bytes;
      const size_t n = std::exchange(*upload_size, 0);
      call->received += n;
      if (call->received > cap + kDrainBytes) {
        log::WARNF("[http] request body from %s above %d bytes: connection closed", call->req.peer,
                   cap);
        return MHD_NO;
      }
      if (call->received > cap) {
        if (!call->too_large) {
          std::string().swap(call->req.body);
          if (call->budget != nullptr) call->budget->Give(std::exchange(call->reserved, 0));
        }
        call->too_large = true;
        return MHD_YES;
      }
      if (!call->Room(call->received, cap)) {
        // A chunked body outgrew what is left of the budget; its answer cannot go out before the
        // rest of it is read.
        log::WARNF(
            "[http] request body from %s: the bodies held at once would pass %d bytes: "
            "connection closed",
            call->req.peer, call->budget->limit());
        return MHD_NO;
      }
      call->req.body.append(upload, n);
      return MHD_YES;
    }
    // The whole request is in (or a worker is done with it).
    if (call->queued) return MHD_YES;
    if (call->too_large) {
      log::WARNF("[http] request body from %s of %d bytes refused", call->req.peer, call->received);
      call->queued = true;
      return Queue(c, TextReply(413, "request body too large")) ? MHD_YES : MHD_NO;
    }
    if (call->answer) {
      call->queued = true;
      return Queue(c, *std::exchange(call->answer, std::nullopt)) ? MHD_YES : MHD_NO;
    }
    self->SetPhase(c, true);
    if (call->plan.on_worker) {
      MHD_suspend_connection(c);
      bool taken = self->workers_->enqueue([call, c] {
        call->answer = RunHandler(call->plan.handler, call->req);
        MHD_resume_connection(c);
      });
      if (!taken) {  // stopping
        call->answer = TextReply(503, "503 service unavailable: the agent is stopping");
        MHD_resume_connection(c);
      }
      return MHD_YES;
    }
    call->queued = true;
    return Queue(c, RunHandler(call->plan.handler, call->req)) ? MHD_YES : MHD_NO;
  }

  static MHD_Result Head(HttpServer* self, MHD_Connection* c, const char* url, const char* method,
                         const char* version, void** ctx) {
    auto* call = new HttpServer::Call;
    *ctx = call;
    Request& req = call->req;
    req.method = method;
    req.path = url;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      req.peer = PeerText(info->client_addr, &req.peer_port);
    }
    struct Count {
      Request* req;
      size_t bytes = 0;
      size_t lines = 0;
    } count{&req};
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* k, const char* v) {
          auto* n = static_cast<Count*>(cls);
          n->bytes += std::strlen(k) + (v ? std::strlen(v) : 0) + 4;
          ++n->lines;
          n->req->headers.emplace_back(k, v ? v : "");
          return MHD_YES;
        },
        &count);
    MHD_get_connection_values(
        c, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* k, const char* v) {
          static_cast<Request*>(cls)->query.emplace_back(k, v ? v : "");
          return MHD_YES;
        },
        &req);
    const size_t head_bytes =
        count.bytes + req.method.size() + std::strlen(url) + std::strlen(version) + 4;
    // The body, if any, has a read window of its own.
    self->SetPhase(c, false);
    std::optional<Reply> reject = self->CheckHead(req, head_bytes, count.lines);
    if (!reject) {
      call->plan = self->router_(req);
      reject = std::move(call->plan.reject);
    }
    if (!reject) reject = self->CheckFraming(req);
    if (!reject) reject = self->Reserve(call);
    if (reject) {
      // Whatever follows the head is not read: a body must not be taken for the next request.
      reject->close = reject->close || req.method == "POST" || req.method == "PUT" ||
                      req.HasHeader(MHD_HTTP_HEADER_CONTENT_LENGTH) ||
                      req.HasHeader(MHD_HTTP_HEADER_TRANSFER_ENCODING);
      call->queued = true;
      return Queue(c, *std::move(reject)) ? MHD_YES : MHD_NO;
    }
    return MHD_YES;
  }

  static void Completed(void* cls, MHD_Connection* c, void** ctx, MHD_RequestTerminationCode) {
    delete static_cast<HttpServer::Call*>(*ctx);
    *ctx = nullptr;
    // A kept-alive connection's next request must arrive within the read time-out.
    static_cast<HttpServer*>(cls)->SetPhase(c, false);
  }

  static void Notify(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode toe) {
    auto* self = static_cast<HttpServer*>(cls);
    std::lock_guard lock(self->mu_);
    if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
      // The library closes the socket after this returns; holding the lock keeps a sweep from
      // shutting down a descriptor number that is about to be reused.
      self->conns_.erase(c);
      return;
    }
    HttpServer::Conn conn;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      conn.fd = info->connect_fd;
      // Without it every answer waits for the peer's delayed acknowledgement.
      int yes = 1;
      ::setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      int port = 0;
      conn.peer = PeerText(info->client_addr, &port) + ":" + std::to_string(port);
    }
    conn.deadline = self->clock_.Monotonic() + self->limits_.read_timeout;
    self->conns_[c] = std::move(conn);
    if (self->conns_.size() == 1) self->conns_added_.notify_one();
  }

  static void LogFromLibrary(void*, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string_view text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    log::DEBUG("[http] server:", common::Excerpt(text, 256));
  }
};

HttpServer::HttpServer(common::Clock& clock, Limits limits, Router router)
    : clock_(clock), limits_(limits), router_(std::move(router)) {}

HttpServer::~HttpServer() { Stop(); }

std::optional<Reply> HttpServer::CheckHead(const Request& req, size_t head_bytes,
                                           size_t lines) const {
  if (head_bytes > limits_.max_head_bytes || lines > limits_.max_header_lines) {
    log::WARNF("[http] request head from %s too large: %d bytes, %d header lines", req.peer,
               head_bytes, lines);
    Reply r = TextReply(431, "431 request header fields too large");
    r.close = true;
    return r;
  }
  return std::nullopt;
}

std::optional<Reply> HttpServer::CheckFraming(const Request& req) const {
  std::string_view encoding = req.Header(MHD_HTTP_HEADER_CONTENT_ENCODING);
  if (!encoding.empty() && !common::EqualFold(encoding, "identity")) {
    return TextReply(415, "415 unsupported media type: request bodies must not be encoded");
  }
  const bool has_length = req.HasHeader(MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (has_length) {
    uint64_t n = 0;
    std::string_view text = req.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec == std::errc::result_out_of_range ||
        (r.ec == std::errc() && n > limits_.max_body_bytes + kDrainBytes)) {
      log::WARNF("[http] request body from %s of %s bytes refused", req.peer,
                 common::Excerpt(text, 32));
      return TextReply(413, "request body too large");
    }
  }
  // Neither a length nor chunked framing means an empty body (RFC 9112, section 6.3), so
  // `curl -X POST` without data is an ordinary request.
  return std::nullopt;
}

std::optional<Reply> HttpServer::Reserve(Call* call) const {
  call->budget = limits_.body_budget.get();
  std::string_view text = call->req.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
  uint64_t n = 0;
  if (text.empty() ||
      std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc() || n == 0 ||
      n > limits_.max_body_bytes) {
    return std::nullopt;  // no body, or one that is read and thrown away
  }
  if (call->Room(n, n)) return std::nullopt;
  log::WARNF(
      "[http] request body from %s of %d bytes refused: the bodies held at once would "
      "pass %d bytes",
      call->req.peer, n, call->budget->limit());
  Reply r = TextReply(503, "503 service unavailable: too many request bodies at once, retry later");
  r.retry_after = kBudgetRetryAfter;
  return r;
}

void HttpServer::SetPhase(MHD_Connection* c, bool busy) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  it->second.busy = busy;
  if (!busy) it->second.deadline = clock_.Monotonic() + limits_.read_timeout;
}

void HttpServer::Sweep() {
  const common::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  for (auto& [c, conn] : conns_) {
    if (conn.busy || conn.cut || now < conn.deadline || conn.fd < 0) continue;
    // The library sees the end of the stream and closes the connection itself.
    ::shutdown(conn.fd, SHUT_RDWR);
    conn.cut = true;
    log::WARNF("[http][guard] connection from %s closed: request not complete within %ds",
               conn.peer, static_cast<int64_t>(limits_.read_timeout.count()));
  }
}

bool HttpServer::Answering() {
  std::lock_guard lock(mu_);
  for (const auto& [c, conn] : conns_) {
    if (conn.busy) return true;
  }
  return false;
}

size_t HttpServer::Connections() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

absl::Status HttpServer::Bind(const std::string& host, int port) {
  auto fail = [&](int err) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return absl::UnavailableError(
        common::Sprintf("listen tcp %s:%d: bind: %s", host, port, std::strerror(err)));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    family = AF_INET6;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    return absl::InvalidArgumentError(
        common::Sprintf("listen tcp %s:%d: not an IP address", host, port));
  }
  if (port < 0 || port > 65535) return fail(EINVAL);
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return fail(errno);
  // Address reuse only: with port sharing a second agent, or our own second listener when the
  // agent's address is 127.0.0.1, would share the port instead of failing.
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);
  if (::listen(listen_fd_, SOMAXCONN) != 0) return fail(errno);
  address_ = host + ":" + std::to_string(port);
  return absl::OkStatus();
}

absl::Status HttpServer::Start() {
  if (listen_fd_ < 0) return absl::FailedPreconditionError("not bound");
  workers_ = std::make_unique<WorkerPool>(clock_, limits_.max_workers, kIdleWorkerExit);
  const unsigned timeout = static_cast<unsigned>(limits_.read_timeout.count());
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
      nullptr, &Callbacks::Access, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_MEMORY_INCREMENT,
      kReadIncrement, MHD_OPTION_CONNECTION_LIMIT, limits_.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed,
      this, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Notify, this, MHD_OPTION_EXTERNAL_LOGGER,
      &Callbacks::LogFromLibrary, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return absl::InternalError(common::Sprintf("serve %s: cannot start the server", address_));
  }
  sweeper_ = std::jthread([this](std::stop_token st) {
    common::SetThreadName("http-sweeper");
    for (;;) {
      {
        // With no connection there is nothing to cut: wait for one instead of waking every
        // period for nothing.
        std::unique_lock lock(mu_);
        if (!conns_added_.wait(lock, st, [&] { return !conns_.empty(); })) return;
      }
      if (!clock_.SleepFor(kSweepPeriod, st)) return;
      Sweep();
    }
  });
  return absl::OkStatus();
}

void HttpServer::Stop() {
  if (daemon_ != nullptr) {
    // No new connections; running handlers finish and their connections resume, since the
    // library refuses to stop while a connection is parked.
    MHD_quiesce_daemon(daemon_);
    workers_->shutdown();
    // The answers of the handlers that just finished go out before the connections close; a
    // peer that does not read its answer holds the way out for a second at most.
    const common::MonoTime until = clock_.Monotonic() + kAnswerDrain;
    while (Answering() && clock_.Monotonic() < until) {
      clock_.SleepFor(std::chrono::milliseconds(10), {});
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace agent::http
