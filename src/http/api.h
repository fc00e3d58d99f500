// The local HTTP API: two listeners (the agent's address and 127.0.0.1) on one route table,
// JSON and plain-text answers, the push endpoints, the Prometheus exposition and the cache views.
// Routes that change the agent or show its internals answer loopback peers only, and the two that
// steer it also refuse requests a web page could have sent. The limits on what a peer may send
// are the hardened front's (http/server.h).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "config/config.h"
#include "http/push.h"
#include "http/server.h"
#include "metrics/registry.h"

namespace agent::http {

class Relay;

// The front's limits for the agent's listeners, from the `http` settings and the open-file limit.
Limits ListenerLimits(const config::GlobalConfig& cfg);

// What the routes read and call, handed in by the agent.
struct ApiDeps {
  config::ConfigStore& config;
  // The listeners' time-outs and waits.
  common::Clock& clock;
  // The machine the agent runs on, for the files of its own process (the profiler's command
  // line), whatever host root the collectors read.
  const common::HostPaths& own_paths;
  metrics::Registry& registry;
  // The cache views as JSON; an empty function means the view does not exist.
  std::function<std::string()> proc_cache;
  std::function<std::string()> disk_cache;
  // Re-reads the configuration file, replaces the running record and re-initialises the
  // logger. An error carries the loader's message; the running record is kept then.
  std::function<absl::Status()> reload;
  // Where the push endpoints send their values.
  delivery::Sender& sender;
  PushStats& push_stats;
  // "/api/stats": the statistics rebuilt and rendered; unset, the route answers 404.
  std::function<std::string()> stats{};
  // Started after the listeners; its failure is logged and the API runs on.
  Relay* relay = nullptr;
  // The body budget, decoding turn and values cap, shared with the relay; none: the API's own,
  // from the configuration.
  std::shared_ptr<BodyGuards> guards = nullptr;
};

class HttpApi {
 public:
  explicit HttpApi(ApiDeps deps);
  ~HttpApi();

  // The listening line and both listeners; serves until Stop. A listener that cannot bind ends
  // the process (status 1). With http.enabled false nothing is opened. The listeners run
  // threads of their own; `start_task` is kept for callers that hand in the agent's tasks.
  void StartHttp(const std::function<void(std::function<void(std::stop_token)>)>& start_task);
  void Stop();

  // The listeners' addresses, for tests: "ip:port".
  std::vector<std::string> Addresses() const;

  // The peer check of the protected routes; IsLoopbackPeer unless a test replaces it (tests can
  // only connect from loopback addresses). Set before StartHttp.
  void SetPeerCheck(std::function<bool(std::string_view peer)> is_local) {
    is_local_ = std::move(is_local);
  }

  // The routing decision for a request whose head has arrived.
  Plan Route(const Request& head);

  // The routes served, with their protection; the protection tests iterate it.
  static std::span<const RouteRow<HttpApi>> Routes();

 private:
  ApiDeps deps_;
  Push push_;
  std::function<bool(std::string_view)> is_local_ = IsLoopbackPeer;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::pair<std::string, int>> addrs_;
};

}  // namespace agent::http
