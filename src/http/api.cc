#include "http/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>

#include "agent_version.h"
#include "common/file.h"
#include "common/parse.h"
#include "http/relay.h"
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

// The process's own command line, arguments separated by NUL as the profiler index shows it.
std::string CommandLine() {
  auto text = common::ToString("/proc/self/cmdline");
  if (!text.ok()) return "";
  std::string s = *text;
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

Limits ListenerLimits(const config::GlobalConfig& cfg) {
  Limits limits;
  limits.max_body_bytes = static_cast<uint64_t>(cfg.http.max_body_mb) << 20;
  limits.read_timeout = std::chrono::seconds(cfg.http.read_timeout);
  // Each connection holds a descriptor: leave room for everything else the agent opens, on
  // hosts whose open-file limit could not be raised.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const rlim_t room = lim.rlim_cur > 512 ? (lim.rlim_cur - 256) / 3 : 64;
    limits.max_connections = static_cast<unsigned>(std::min<rlim_t>(limits.max_connections, room));
  }
  return limits;
}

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

struct HttpApi::RouteRow {
  std::string_view method;
  std::string_view path;
  Access access;
  bool on_worker;  // the handler may wait for a remote call or the disk
  Response (*handler)(HttpApi& api, const Request& req);
};

namespace {

Response Json(std::string body, int status = 200) {
  return {status, std::string(kJsonType), std::move(body)};
}
Response Text(std::string body, int status = 200) {
  return {status, std::string(kTextType), std::move(body)};
}
Response FromReply(Reply r) { return {r.status, std::move(r.content_type), std::move(r.body)}; }

}  // namespace

const std::vector<HttpApi::RouteRow>& HttpApi::Routes() {
  using A = Access;
  static const std::vector<RouteRow> kRows = {
      {"GET", "/api", A::kOpen, false, [](HttpApi&, const Request&) { return Json(RouteList()); }},
      {"GET", "/debug/transfer", A::kLoopbackOnly, false,
       [](HttpApi& api, const Request& req) {
         std::string addr = req.Query("addr");
         api.deps_.config.Update([&addr](config::GlobalConfig& c) { c.transfer.ns = addr; });
         return Json(JsonString(addr));
       }},
      {"GET", "/debug/zk", A::kOperator, false,
       [](HttpApi& api, const Request& req) {
         std::string addr = req.Query("addr");
         api.deps_.config.Update([&addr](config::GlobalConfig& c) { c.zk = addr; });
         return Json(JsonString(addr));
       }},
      {"GET", "/api/config", A::kOpen, false,
       [](HttpApi& api, const Request&) { return Json(config::ToJson(*api.deps_.config.Get())); }},
      {"GET", "/api/collect", A::kOpen, false,
       [](HttpApi&, const Request&) { return Json(model::catalogue::MetricOverviewJson()); }},
      {"GET", "/api/version", A::kOpen, false,
       [](HttpApi&, const Request&) { return Json(VersionJson()); }},
      {"GET", "/api/stats", A::kOpen, false,
       [](HttpApi& api, const Request&) {
         if (!api.deps_.stats) return Text(std::string(kNotFound), 404);
         return Json(api.deps_.stats());
       }},
      {"GET", "/api/reload", A::kOperator, true,
       [](HttpApi& api, const Request&) {
         absl::Status s = api.deps_.reload();
         if (!s.ok()) return Text(std::string(s.message()), 500);
         return Text("ok");
       }},
      {"GET", "/api/metrics", A::kOpen, false,
       [](HttpApi& api, const Request&) {
         return Response{200, std::string(metrics::Registry::kContentType),
                         api.deps_.registry.Render()};
       }},
      {"GET", "/api/cache", A::kOpen, false,
       [](HttpApi& api, const Request& req) {
         std::string type = req.Query("type");
         if (type == "proc" && api.deps_.proc_cache) return Json(api.deps_.proc_cache());
         if (type == "disk" && api.deps_.disk_cache) return Json(api.deps_.disk_cache());
         return Json(JsonString("No this Map"));
       }},
      {"POST", "/api/update", A::kOpen, true,
       [](HttpApi& api, const Request& req) { return FromReply(api.push_.Update(req.body)); }},
      {"POST", "/api/upload", A::kOpen, true,
       [](HttpApi& api, const Request& req) { return FromReply(api.push_.Upload(req.body)); }},
      // Profiling: an index and the command line; the agent has no sampling profiler built in.
      {"GET", "/debug/pprof/", A::kLoopbackOnly, false,
       [](HttpApi&, const Request&) {
         return Text(
             "/debug/pprof/\n\nprofiles served by this agent:\n"
             "cmdline: the command line of the running agent\n");
       }},
      {"GET", "/debug/pprof/cmdline", A::kLoopbackOnly, false,
       [](HttpApi&, const Request&) { return Text(CommandLine()); }},
  };
  return kRows;
}

Plan HttpApi::Route(const Request& head) {
  // A HEAD request is answered as its GET, without the body.
  std::string_view method = head.method == "HEAD" ? std::string_view("GET") : head.method;
  const RouteRow* row = nullptr;
  for (const RouteRow& r : Routes()) {
    if (r.path == head.path && r.method == method) row = &r;
  }
  Access access = row != nullptr ? row->access : Access::kOpen;
  // Everything under the profiler's prefix is protected, served or not.
  if (head.path.starts_with("/debug/pprof/")) access = Access::kLoopbackOnly;
  Plan plan;
  if (access != Access::kOpen &&
      (!is_local_(head.peer) || (access == Access::kOperator && BrowserBorne(head)))) {
    plan.reject = Json(std::string(kForbidden), 403);
    return plan;
  }
  if (row == nullptr) {
    plan.reject = Text(std::string(kNotFound), 404);
    return plan;
  }
  plan.on_worker = row->on_worker;
  plan.handler = [this, fn = row->handler](const Request& req) { return fn(*this, req); };
  return plan;
}

HttpApi::HttpApi(ApiDeps deps) : deps_(std::move(deps)), push_(deps_.sender, deps_.push_stats) {}

HttpApi::~HttpApi() { Stop(); }

void HttpApi::Stop() {
  if (deps_.relay != nullptr) deps_.relay->Stop();
  for (auto& s : servers_) s->Stop();
}

std::vector<std::string> HttpApi::Addresses() const {
  std::vector<std::string> out;
  for (const auto& [host, port] : addrs_) out.push_back(host + ":" + std::to_string(port));
  return out;
}

void HttpApi::StartHttp(
    const std::function<void(std::function<void(std::stop_token)>)>& /*start_task*/) {
  auto cfg = deps_.config.Get();
  if (!cfg->http.enabled) return;
  const int port = static_cast<int>(cfg->http.listen_port);
  addrs_ = {{cfg->ip, port}};
  // An agent whose own address is the loopback one already listens there: a second listener
  // on it could only fail and end the process.
  if (cfg->ip != "127.0.0.1") addrs_.push_back({"127.0.0.1", port});
  const Limits limits = ListenerLimits(*cfg);
  for (const auto& [host, p] : addrs_) {
    auto server = std::make_unique<HttpServer>(clock_, limits,
                                               [this](const Request& head) { return Route(head); });
    if (absl::Status s = server->Bind(host, p); !s.ok()) {
      stdlog::Fatalf("[ERROR][http][StartHttp] %s\n", s.message());
    }
    servers_.push_back(std::move(server));
  }
  const std::vector<std::string> listening = Addresses();
  if (listening.size() == 1) {
    stdlog::Println("[INFO][http][StartHttp] http listening", listening[0]);
  } else {
    stdlog::Println("[INFO][http][StartHttp] http listening", listening[0], listening[1]);
  }
  for (auto& server : servers_) {
    if (absl::Status s = server->Start(); !s.ok()) {
      stdlog::Fatalf("[ERROR][http][StartHttp] %s\n", s.message());
    }
  }
  if (deps_.relay == nullptr) return;
  // Either line names the agent's own address, not the relay's.
  if (absl::Status s = deps_.relay->startHttp4BareMetal(); !s.ok()) {
    log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", listening[0],
                s.message());
  } else {
    log::INFOF("[http][StartHttp] listening address: %s for BareMetal", listening[0]);
  }
}

}  // namespace agent::http
