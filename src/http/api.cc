#include "http/api.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_version.h"
#include "common/file.h"
#include "http/worker_pool.h"
#include "httplib.h"
#include "log/logger.h"
#include "log/stderr_log.h"
#include "model/catalogue.h"
#include "model/records.h"

namespace agent::http {
namespace {

namespace stdlog = log::stderr_log;

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden =
    R"({"error":"forbidden: this route answers requests from the loopback address only"})";
constexpr int64_t kDefaultMaxBodyMb = 64;
constexpr int64_t kDefaultReadTimeout = 10;
constexpr time_t kKeepAliveSeconds = 5;
// Request threads per listener: one per open connection, started on demand.
constexpr size_t kMaxRequestThreads = 64;
constexpr std::chrono::seconds kIdleThreadExit{30};

std::string JsonString(std::string_view s) {
  std::string out;
  model::AppendJsonString(s, &out);
  return out;
}

// The route list, members sorted by key.
std::string RouteList() {
  static constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
      {"/api/cache", "缓存查询"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/config", "查看配置文件"},
      {"/api/metrics", "获取监控数据"},
      {"/api/reload", "重新加载配置"},
      {"/api/stats", "查看统计信息"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/version", "查看版本信息"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  std::string out = "{";
  for (const auto& [path, text] : kRoutes) {
    if (out.size() > 1) out.push_back(',');
    model::AppendJsonString(path, &out);
    out.push_back(':');
    model::AppendJsonString(text, &out);
  }
  out.push_back('}');
  return out;
}

std::string VersionJson() {
  return R"({"commitNo":)" + JsonString(kAgentCommitNo) +
         R"(,"status":"running","version":"2.4.5"})";
}

std::string PeerKey(const std::string& addr, int port) { return addr + ":" + std::to_string(port); }

// The process's own command line, arguments separated by NUL as the profiler index shows it.
std::string CommandLine() {
  auto text = common::ToString("/proc/self/cmdline");
  if (!text.ok()) return "";
  std::string s = *text;
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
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

ConnectionGuard::ConnectionGuard(std::vector<std::pair<std::string, int>> listeners,
                                 std::chrono::seconds read_timeout)
    : listeners_(std::move(listeners)), read_timeout_(read_timeout) {}

void ConnectionGuard::RequestArrived(const std::string& peer) {
  std::lock_guard lock(mu_);
  // The headers are in; the body gets a window of its own.
  auto it = conns_.find(peer);
  if (it != conns_.end()) it->second.deadline = std::chrono::steady_clock::now() + read_timeout_;
}

void ConnectionGuard::HandlerStarted(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it != conns_.end()) it->second.busy = true;
}

void ConnectionGuard::ResponseSent(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it == conns_.end()) return;
  // The next request on a kept-alive connection has the idle time plus a read window.
  it->second.busy = false;
  it->second.deadline =
      std::chrono::steady_clock::now() + read_timeout_ + std::chrono::seconds(kKeepAliveSeconds);
}

int ConnectionGuard::Sweep() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  const auto now = std::chrono::steady_clock::now();
  int cut = 0;
  std::lock_guard lock(mu_);
  for (auto& [peer, c] : conns_) c.seen = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || listening) continue;
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    bool ours = false;
    for (const auto& [host, port] : listeners_) {
      ours = ours || (port == ntohs(local.sin_port) && host == ip);
    }
    if (!ours) continue;
    len = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) continue;
    ::inet_ntop(AF_INET, &remote.sin_addr, ip, sizeof ip);
    std::string peer = PeerKey(ip, ntohs(remote.sin_port));
    Conn& c = conns_[peer];
    if (c.inode != st.st_ino) c = Conn{st.st_ino, now + read_timeout_, false, false};
    c.seen = true;
    if (c.busy || now < c.deadline) continue;
    // Check once more that the descriptor is still this connection before cutting it.
    struct stat again;
    if (::fstat(fd, &again) == 0 && again.st_ino == c.inode) {
      ::shutdown(fd, SHUT_RDWR);
      log::WARNF("[http][guard] connection from %s closed: request not complete within %ds", peer,
                 static_cast<int64_t>(read_timeout_.count()));
      ++cut;
    }
  }
  ::closedir(d);
  std::erase_if(conns_, [](const auto& kv) { return !kv.second.seen; });
  return cut;
}

HttpApi::HttpApi(ApiDeps deps)
    : deps_(std::move(deps)), push_(deps_.config, deps_.push, deps_.push_stats) {}

HttpApi::~HttpApi() { Stop(); }

void HttpApi::Stop() {
  stopping_ = true;
  for (auto& s : servers_) s->stop();
}

std::vector<std::string> HttpApi::Addresses() const {
  std::vector<std::string> out;
  for (const auto& [host, port] : addrs_) out.push_back(host + ":" + std::to_string(port));
  return out;
}

void HttpApi::Route(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  // Every handler tells the guard it runs; protected ones answer loopback peers only.
  auto handle = [this](bool loopback_only, auto fn) {
    return [this, loopback_only, fn](const Request& req, Response& res) {
      guard_->HandlerStarted(PeerKey(req.remote_addr, req.remote_port));
      if (loopback_only && !IsLoopbackPeer(req.remote_addr)) {
        res.status = 403;
        res.set_content(std::string(kForbidden), std::string(kJsonType));
        return;
      }
      fn(req, res);
    };
  };
  auto json = [](Response& res, std::string body, int status = 200) {
    res.status = status;
    res.set_content(std::move(body), std::string(kJsonType));
  };
  auto text = [](Response& res, std::string body, int status = 200) {
    res.status = status;
    res.set_content(std::move(body), std::string(kTextType));
  };

  server.Get("/api",
             handle(false, [json](const Request&, Response& res) { json(res, RouteList()); }));
  server.Get("/debug/transfer", handle(true, [this, json](const Request& req, Response& res) {
               std::string addr = req.get_param_value("addr");
               deps_.config.Update([&addr](config::GlobalConfig& c) { c.transfer.ns = addr; });
               json(res, JsonString(addr));
             }));
  server.Get("/debug/zk", handle(true, [this, json](const Request& req, Response& res) {
               std::string addr = req.get_param_value("addr");
               deps_.config.Update([&addr](config::GlobalConfig& c) { c.zk = addr; });
               json(res, JsonString(addr));
             }));
  server.Get("/api/config", handle(false, [this, json](const Request&, Response& res) {
               json(res, config::ToJson(*deps_.config.Get()));
             }));
  server.Get("/api/collect", handle(false, [json](const Request&, Response& res) {
               json(res, model::catalogue::MetricOverviewJson());
             }));
  server.Get("/api/version",
             handle(false, [json](const Request&, Response& res) { json(res, VersionJson()); }));
  server.Get("/api/reload", handle(true, [this, text](const Request&, Response& res) {
               absl::Status s = deps_.reload();
               if (!s.ok()) {
                 text(res, std::string(s.message()), 500);
                 return;
               }
               text(res, "ok");
             }));
  server.Get("/api/metrics", handle(false, [this](const Request&, Response& res) {
               res.set_content(deps_.registry.Render(),
                               std::string(metrics::Registry::kContentType));
             }));
  server.Get("/api/cache", handle(false, [this, json](const Request& req, Response& res) {
               std::string type = req.get_param_value("type");
               if (type == "proc" && deps_.proc_cache) {
                 json(res, deps_.proc_cache());
               } else if (type == "disk" && deps_.disk_cache) {
                 json(res, deps_.disk_cache());
               } else {
                 json(res, JsonString("No this Map"));
               }
             }));
  server.Post("/api/update", handle(false, [this](const Request& req, Response& res) {
                Reply r = push_.Update(req.body);
                res.status = r.status;
                res.set_content(std::move(r.body), std::move(r.content_type));
              }));
  server.Post("/api/upload", handle(false, [this](const Request& req, Response& res) {
                Reply r = push_.Upload(req.body);
                res.status = r.status;
                res.set_content(std::move(r.body), std::move(r.content_type));
              }));
  // Profiling: an index and the command line; the agent has no sampling profiler built in.
  server.Get("/debug/pprof/", handle(true, [text](const Request&, Response& res) {
               text(res,
                    "/debug/pprof/\n\nprofiles served by this agent:\n"
                    "cmdline: the command line of the running agent\n");
             }));
  server.Get("/debug/pprof/cmdline",
             handle(true, [text](const Request&, Response& res) { text(res, CommandLine()); }));

  server.set_pre_routing_handler([this](const Request& req, Response&) {
    guard_->RequestArrived(PeerKey(req.remote_addr, req.remote_port));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([this](const Request& req, const Response&) {
    guard_->ResponseSent(PeerKey(req.remote_addr, req.remote_port));
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
        // A body-less POST to a path without a POST route is malformed to the library (400); to
        // the caller it is a path that does not take POST, like any other.
        if (res.status == 400 && res.body.empty() && req.path != "/api/update" &&
            req.path != "/api/upload") {
          res.status = 404;
        }
        if (res.status == 404 && res.body.empty()) {
          res.set_content(std::string(kNotFound), std::string(kTextType));
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 413 && res.body.empty()) {
          res.set_content("request body too large", std::string(kTextType));
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  // The recovery layer: a handler that fails answers 500 and the agent goes on.
  server.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    stdlog::Printf("[http] panic recovered: %s %s: %s\n", req.method, req.path, what);
    log::ERRORF("[http] handler of %s %s failed: %s", req.method, req.path, what);
    res.status = 500;
    res.set_content("500 internal server error", std::string(kTextType));
  });
}

void HttpApi::StartHttp(
    const std::function<void(std::function<void(std::stop_token)>)>& start_task) {
  auto cfg = deps_.config.Get();
  if (!cfg->http.enabled) return;
  const int port = static_cast<int>(cfg->http.listen_port);
  addrs_ = {{cfg->ip, port}, {"127.0.0.1", port}};
  const int64_t max_body_mb = cfg->http.max_body_mb > 0 ? cfg->http.max_body_mb : kDefaultMaxBodyMb;
  const int64_t read_timeout =
      cfg->http.read_timeout > 0 ? cfg->http.read_timeout : kDefaultReadTimeout;
  guard_ = std::make_unique<ConnectionGuard>(addrs_, std::chrono::seconds(read_timeout));
  for (const auto& [host, p] : addrs_) {
    auto server = std::make_unique<httplib::Server>();
    // Without TCP_NODELAY every answer waits about 40 ms for the peer's delayed ACK; the
    // library's default of five requests per connection makes scrapers reconnect constantly.
    // Address reuse only: the library would also set SO_REUSEPORT, and then a second agent, or
    // our own second listener when `ip` is 127.0.0.1, would share the port instead of failing.
    server->set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_tcp_nodelay(true);
    server->new_task_queue = [] { return new WorkerPool(kMaxRequestThreads, kIdleThreadExit); };
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    server->set_read_timeout(static_cast<time_t>(read_timeout), 0);
    server->set_payload_max_length(static_cast<size_t>(max_body_mb) << 20);
    Route(*server);
    if (!server->bind_to_port(host, p)) {
      stdlog::Fatalf("[ERROR][http][StartHttp] listen tcp %s:%d: bind: %s\n", host, p,
                     std::strerror(errno));
    }
    servers_.push_back(std::move(server));
  }
  stdlog::Println("[INFO][http][StartHttp] http listening", Addresses()[0], Addresses()[1]);
  for (size_t i = 0; i < servers_.size(); ++i) {
    httplib::Server* server = servers_[i].get();
    start_task([this, server](std::stop_token) {
      server->listen_after_bind();
      if (!stopping_) stdlog::Fatalf("[ERROR][http][StartHttp] http: Server closed\n");
    });
  }
  start_task([this](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; })) {
      if (st.stop_requested()) return;
      guard_->Sweep();
    }
  });
}

}  // namespace agent::http
