// The local HTTP API: two listeners (the agent's address and 127.0.0.1) on one route table,
// JSON and plain-text answers, the push endpoints, the Prometheus exposition and the cache views.
// Routes that change the agent or show its internals answer loopback peers only; bodies above a
// cap are refused before they are read, and a request that has not arrived within the read
// time-out has its connection closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "common/clock.h"
#include "config/config.h"
#include "http/push.h"
#include "metrics/registry.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace agent::http {

// True for a peer address (as text) in 127.0.0.0/8, ::1 or an IPv4-mapped 127.0.0.0/8.
bool IsLoopbackPeer(std::string_view addr);

// What the routes read and call, handed in by the agent.
struct ApiDeps {
  config::ConfigStore& config;
  metrics::Registry& registry;
  // The cache views as JSON; an empty function means the view does not exist.
  std::function<std::string()> proc_cache;
  std::function<std::string()> disk_cache;
  // Re-reads the configuration file, replaces the running record and re-initialises the
  // logger. An error carries the loader's message; the running record is kept then.
  std::function<absl::Status()> reload;
  PushSenders push;
  PushStats& push_stats;
};

// Cuts connections whose request has not fully arrived in time. Connections are found by
// sweeping the process's socket descriptors whose local address is one of the listeners';
// the routes tell the guard when a request is being handled, so slow handlers are never cut.
class ConnectionGuard {
 public:
  ConnectionGuard(std::vector<std::pair<std::string, int>> listeners,
                  std::chrono::seconds read_timeout);
  void RequestArrived(const std::string& peer);
  void HandlerStarted(const std::string& peer);
  void ResponseSent(const std::string& peer);
  // One sweep; returns how many connections were cut.
  int Sweep();

 private:
  struct Conn {
    uint64_t inode = 0;
    std::chrono::steady_clock::time_point deadline;
    bool busy = false;
    bool seen = false;
  };
  std::vector<std::pair<std::string, int>> listeners_;
  std::chrono::seconds read_timeout_;
  std::mutex mu_;
  std::map<std::string, Conn> conns_;  // by peer "ip:port"
};

class HttpApi {
 public:
  explicit HttpApi(ApiDeps deps);
  ~HttpApi();

  // The listening line and both listeners; serves until Stop. A listener that cannot bind or
  // stops on its own ends the process (status 1) unless the agent is stopping. With
  // http.enabled false nothing is opened. `start_task` runs a function in a task of the agent.
  void StartHttp(const std::function<void(std::function<void(std::stop_token)>)>& start_task);
  void Stop();

  // The listeners' addresses, for tests: "ip:port".
  std::vector<std::string> Addresses() const;

 private:
  void Route(httplib::Server& server);
  void Serve(httplib::Server& server, const std::string& host, int port);

  ApiDeps deps_;
  Push push_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ConnectionGuard> guard_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::pair<std::string, int>> addrs_;
};

}  // namespace agent::http
