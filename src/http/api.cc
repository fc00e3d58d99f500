#include "http/api.h"

#include <sys/resource.h>

#include <algorithm>

#include "agent_version.h"
#include "common/file.h"
#include "common/parse.h"
#include "http/relay.h"
#include "log/logger.h"
#include "log/stderr_log.h"
#include "model/catalogue.h"
#include "model/json_writer.h"
#include "model/records.h"

namespace agent::http {
namespace {

namespace stdlog = log::stderr_log;

// Returns s as a quoted, escaped JSON string, so query values and plain messages are echoed as
// valid JSON bodies.
std::string JsonString(std::string_view s) {
  std::string out;
  model::AppendJsonString(s, &out);
  return out;
}

// The route list, members sorted by key.
std::string RouteList() {
  // Static and constexpr, so it is built once; only the "/api" listing reads it, and the router
  // uses Routes() instead.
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
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [path, text] : kRoutes) w.Key(path).String(text);
  w.EndObject();
  return out;
}

// Fixed status and version fields plus the build's commit number, rebuilt on every "/api/version"
// request.
std::string VersionJson() {
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject()
      .Key("commitNo")
      .String(kAgentCommitNo)
      .Key("status")
      .String("running")
      .Key("version")
      .String("2.4.5")
      .EndObject();
  return out;
}

// The process's own command line, arguments separated by NUL as the profiler index shows it.
std::string CommandLine(const common::HostPaths& own) {
  // Reads /proc/self/cmdline under the paths of the agent's own machine; a read error gives an
  // empty body rather than an error reply.
  auto text = common::ToString(own.Proc("self/cmdline"));
  if (!text.ok()) return "";
  std::string s = *text;
  // The kernel ends each argument with NUL and only the last one is dropped, so
  // "agent\0-c\0a.json\0" becomes "agent\0-c\0a.json" and the inner separators stay.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

Limits ListenerLimits(const config::GlobalConfig& cfg) {
  Limits limits;
  // Megabytes to bytes: a max_body_mb of 4 gives 4 << 20 = 4194304.
  limits.max_body_bytes = static_cast<uint64_t>(cfg.http.max_body_mb) << 20;
  limits.read_timeout = std::chrono::seconds(cfg.http.read_timeout);
  // Each connection holds a descriptor: leave room for everything else the agent opens, on
  // hosts whose open-file limit could not be raised.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // Limits over 512 keep 256 descriptors aside and give a third of the rest to connections, so
    // 1024 gives (1024 - 256) / 3 = 256; a limit of 512 or less gets a flat 64. The min can only
    // lower the front's default, never raise it.
    const rlim_t room = lim.rlim_cur > 512 ? (lim.rlim_cur - 256) / 3 : 64;
    limits.max_connections = static_cast<unsigned>(std::min<rlim_t>(limits.max_connections, room));
  }
  return limits;
}

std::span<const RouteRow<HttpApi>> HttpApi::Routes() {
  using A = Access;
  // Built on the first call and shared by every instance and listener, because each handler works
  // only on the HttpApi passed to it.
  static const RouteRow<HttpApi> kRows[] = {
      {"GET", "/api", A::kOpen, false,
       [](HttpApi&, const Request&) { return JsonReply(200, RouteList()); }},
      {"GET", "/debug/transfer", A::kLoopbackOnly, false,
       [](HttpApi& api, const Request& req) {
         std::string addr = req.Query("addr");
         // Changes the running configuration in place through the store's Update, and the reply
         // echoes the address as a JSON string.
         api.deps_.config.Update([&addr](config::GlobalConfig& c) { c.transfer.ns = addr; });
         return JsonReply(200, JsonString(addr));
       }},
      {"GET", "/debug/zk", A::kOperator, false,
       [](HttpApi& api, const Request& req) {
         std::string addr = req.Query("addr");
         api.deps_.config.Update([&addr](config::GlobalConfig& c) { c.zk = addr; });
         return JsonReply(200, JsonString(addr));
       }},
      {"GET", "/api/config", A::kOpen, false,
       [](HttpApi& api, const Request&) {
         return JsonReply(200, config::ToJson(*api.deps_.config.Get()));
       }},
      {"GET", "/api/collect", A::kOpen, false,
       [](HttpApi&, const Request&) {
         return JsonReply(200, model::catalogue::MetricOverviewJson());
       }},
      {"GET", "/api/version", A::kOpen, false,
       [](HttpApi&, const Request&) { return JsonReply(200, VersionJson()); }},
      {"GET", "/api/stats", A::kOpen, false,
       [](HttpApi& api, const Request&) {
         // An unset stats function answers 404 rather than an empty body.
         if (!api.deps_.stats) return NotFoundReply();
         return JsonReply(200, api.deps_.stats());
       }},
      {"GET", "/api/reload", A::kOperator, true,
       [](HttpApi& api, const Request&) {
         absl::Status s = api.deps_.reload();
         if (!s.ok()) return TextReply(500, std::string(s.message()));
         return TextReply(200, "ok");
       }},
      {"GET", "/api/metrics", A::kOpen, false,
       [](HttpApi& api, const Request&) {
         return Reply{200, std::string(metrics::Registry::kContentType),
                      api.deps_.registry.Render()};
       }},
      {"GET", "/api/cache", A::kOpen, false,
       [](HttpApi& api, const Request& req) {
         std::string type = req.Query("type");
         // Only "proc" and "disk" are known, and each also needs its view function; any other
         // type, or a missing view, still answers 200 with a JSON string.
         if (type == "proc" && api.deps_.proc_cache) return JsonReply(200, api.deps_.proc_cache());
         if (type == "disk" && api.deps_.disk_cache) return JsonReply(200, api.deps_.disk_cache());
         return JsonReply(200, JsonString("No this Map"));
       }},
      {"POST", "/api/update", A::kOpen, true,
       [](HttpApi& api, const Request& req) {
         // The buffer's capacity, not the body's size, tells the decoder how far past the body's
         // start it may read.
         return api.push_.Update(req.body, req.body.capacity());
       }},
      {"POST", "/api/upload", A::kOpen, true,
       [](HttpApi& api, const Request& req) {
         return api.push_.Upload(req.body, req.body.capacity());
       }},
      // Profiling: an index and the command line; the agent has no sampling profiler built in.
      {"GET", "/debug/pprof/", A::kLoopbackOnly, false,
       [](HttpApi&, const Request&) {
         return TextReply(200,
                          "/debug/pprof/\n\nprofiles served by this agent:\n"
                          "cmdline: the command line of the running agent\n");
       }},
      {"GET", "/debug/pprof/cmdline", A::kLoopbackOnly, false,
       [](HttpApi& api, const Request&) {
         return TextReply(200, CommandLine(api.deps_.own_paths));
       }},
  };
  return kRows;
}

Plan HttpApi::Route(const Request& head) {
  // Everything under the profiler's prefix is protected, served or not.
  const Access least =
      head.path.starts_with("/debug/pprof/") ? Access::kLoopbackOnly : Access::kOpen;
  return RoutePlan(Routes(), *this, head, is_local_, least);
}

namespace {
ApiDeps WithGuards(ApiDeps deps) {
  // Missing guards are built from the configuration as it is now, so the push handler and the
  // listeners' body budget share this one object.
  if (deps.guards == nullptr) deps.guards = BodyGuards::FromConfig(*deps.config.Get());
  return deps;
}
}  // namespace

// push_ is built from deps_, not from the parameter: deps has already been moved from by then, and
// deps_ is declared before push_, so it is initialised first.
HttpApi::HttpApi(ApiDeps deps)
    : deps_(WithGuards(std::move(deps))), push_(deps_.sender, deps_.push_stats, deps_.guards) {}

// Stops before the members are destroyed, because the listeners' handlers call back into this
// object through Route.
HttpApi::~HttpApi() { Stop(); }

void HttpApi::Stop() {
  if (deps_.relay != nullptr) deps_.relay->Stop();
  for (auto& s : servers_) s->Stop();
}

std::vector<std::string> HttpApi::Addresses() const {
  std::vector<std::string> out;
  // One "host:port" per listener in binding order, with the agent's own address first.
  for (const auto& [host, port] : addrs_) out.push_back(host + ":" + std::to_string(port));
  return out;
}

void HttpApi::StartHttp(
    const std::function<void(std::function<void(std::stop_token)>)>& /*start_task*/) {
  auto cfg = deps_.config.Get();
  if (!cfg->http.enabled) return;
  const int port = static_cast<int>(cfg->http.listen_port);
  // Reset on each call; the agent's own address comes first, and it is the one the log lines name.
  addrs_ = {{cfg->ip, port}};
  // An agent whose own address is the loopback one already listens there: a second listener
  // on it could only fail and end the process.
  if (cfg->ip != "127.0.0.1") addrs_.push_back({"127.0.0.1", port});
  Limits limits = ListenerLimits(*cfg);
  // Every listener draws on the guards' shared budget for bodies being received.
  limits.body_budget = deps_.guards->budget;
  for (const auto& [host, p] : addrs_) {
    auto server = std::make_unique<HttpServer>(deps_.clock, limits,
                                               [this](const Request& head) { return Route(head); });
    // All listeners are bound before any is started, so a bind failure ends the process before
    // anything is served.
    if (absl::Status s = server->Bind(host, p); !s.ok()) {
      stdlog::Fatalf("[ERROR][http][StartHttp] %s\n", s.message());
    }
    servers_.push_back(std::move(server));
  }
  const std::vector<std::string> listening = Addresses();
  // addrs_ holds one entry when the agent's address is loopback and two otherwise, so listening[1]
  // exists in the else branch.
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
