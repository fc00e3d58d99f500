// The ZooKeeper session layer: one pooled session per connection string, reads, and one-shot
// child watches. Callbacks of the client library only record events and wake waiters; nothing
// blocks in them and no session is closed from them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

typedef struct _zhandle zhandle_t;

namespace agent::discovery {

enum class ZkState { kConnecting, kConnected, kDisconnected, kExpired, kUnknown, kOther };

struct ZkOptions {
  std::chrono::milliseconds session_timeout{3000};
  // How long one "connecting" event stands for while a session is being opened; a session that
  // is still connecting after `max_connecting_events` of them is given up.
  std::chrono::milliseconds connect_poll{1000};
  int max_connecting_events = 10;
};

// "zk1,zk2:2182" -> "zk1:2181,zk2:2182": servers without a port use 2181.
std::string NormalizeConnString(const std::string& connstr);

// One event of a watch: a change of the watched node, the end of its session, or the closing
// of the session by the agent (type 0).
struct ZkEvent {
  int type = 0;
  int state = 0;
  std::string path;
  std::string ToString() const;
};

// A one-shot watch: it fires once.
class ZkWatch {
 public:
  // Waits for the event; absent when `stop` was requested first.
  std::optional<ZkEvent> Wait(std::stop_token stop);
  void Fire(ZkEvent ev);
  // True once the client library has dropped the watch (it fired for a change of the node), so
  // it will never be called again.
  bool released() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<ZkEvent> event_;
  bool released_ = false;
};

class ZkPool;
struct SessionEvents;

// One ZooKeeper session. Closed when the last user lets go of it.
class ZkConn {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  ZkState State() const;
  std::string StateText() const;
  absl::StatusOr<std::string> GetNode(const std::string& path);
  absl::StatusOr<std::vector<std::string>> ListChildren(const std::string& path);
  // The children of `path` and a watch that fires once when they change or the session ends.
  absl::StatusOr<std::pair<std::vector<std::string>, std::shared_ptr<ZkWatch>>> GetChildrenWatcher(
      const std::string& path);
  // The session's identity (id and password), as the server knows it.
  std::pair<int64_t, std::string> ClientId() const;

 private:
  friend class ZkPool;
  ZkConn(zhandle_t* zh, std::shared_ptr<SessionEvents> events, ZkPool* pool)
      : zh_(zh), events_(std::move(events)), pool_(pool) {}
  absl::StatusOr<std::string> ReadNode(const std::string& path);
  absl::StatusOr<std::vector<std::string>> ReadChildren(const std::string& path);
  // When the session is found disconnected: a fresh session of the same connection string.
  absl::StatusOr<std::shared_ptr<ZkConn>> Fresh();

  zhandle_t* zh_;
  std::shared_ptr<SessionEvents> events_;
  ZkPool* pool_;
  std::mutex watches_mu_;
  std::vector<std::shared_ptr<ZkWatch>> watches_;  // kept alive while the library may call them
};

class ZkPool {
 public:
  explicit ZkPool(ZkOptions opts = {});
  ~ZkPool();

  // The pooled session of `connstr` unless it is disconnected, expired or unknown (a session
  // still connecting is returned); else a new one, which replaces the pooled one.
  absl::StatusOr<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connstr);
  // Opens a session and pools it.
  absl::StatusOr<std::shared_ptr<ZkConn>> initZkConn(const std::string& connstr);
  absl::StatusOr<std::string> getConnstrByConn(const ZkConn* conn);

  const ZkOptions& options() const { return opts_; }

 private:
  ZkOptions opts_;
  std::mutex ZkConnPoolMu;
  std::map<std::string, std::shared_ptr<ZkConn>> ZkConnPool;
};

}  // namespace agent::discovery
