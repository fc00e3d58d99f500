/*
 * Wraps the ZooKeeper C client. ZkPool keeps one connection per connection string and reuses it
 * while its session is usable. Otherwise it opens a new handle and waits on its session events
 * until the handle connects or fails. ZkConn reads node data and child lists, switching to the
 * pool's current connection when its own is disconnected. It also sets child watches, whose
 * firings reach a ZkWatch that a thread waits on. The library's callback thread writes
 * SessionEvents and fires watches, and the library's log lines are routed to the agent's log once
 * per process.
 */
#include "discovery/zk_conn.h"

#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::discovery {

// Session events of one handle, written by the library's callback thread.
struct SessionEvents {
  std::mutex mu;
  std::condition_variable cv;
  int last_state = 0;
  // Counts every session event, so a waiter can tell a new event from an old one even when the
  // state is unchanged.
  uint64_t seq = 0;
};

namespace {

ZkState MapState(int s) {
  if (s == ZOO_CONNECTING_STATE || s == ZOO_ASSOCIATING_STATE) return ZkState::kConnecting;
  if (s == ZOO_CONNECTED_STATE) return ZkState::kConnected;
  if (s == ZOO_EXPIRED_SESSION_STATE) return ZkState::kExpired;
  if (s == ZOO_AUTH_FAILED_STATE || s == ZOO_READONLY_STATE) return ZkState::kOther;
  // A state of 0 counts as disconnected. Auth-failed and read-only map to kOther, which the pool
  // still hands out but which fails a new connection.
  if (s == 0 || s == ZOO_NOTCONNECTED_STATE) return ZkState::kDisconnected;
  return ZkState::kUnknown;
}

std::string StateName(int s) {
  if (s == ZOO_CONNECTING_STATE) return "connecting";
  if (s == ZOO_ASSOCIATING_STATE) return "associating";
  if (s == ZOO_CONNECTED_STATE) return "connected";
  if (s == ZOO_READONLY_STATE) return "read-only";
  if (s == ZOO_EXPIRED_SESSION_STATE) return "expired";
  if (s == ZOO_AUTH_FAILED_STATE) return "auth-failed";
  if (s == ZOO_NOTCONNECTED_STATE || s == 0) return "disconnected";
  return "unknown state";
}

std::string EventName(int t) {
  if (t == ZOO_CREATED_EVENT) return "created";
  if (t == ZOO_DELETED_EVENT) return "deleted";
  if (t == ZOO_CHANGED_EVENT) return "changed";
  if (t == ZOO_CHILD_EVENT) return "child";
  if (t == ZOO_SESSION_EVENT) return "session";
  if (t == ZOO_NOTWATCHING_EVENT) return "not-watching";
  if (t == 0) return "closed";
  return "unknown";
}

void SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  // Only session events are recorded; ctx is the SessionEvents passed to zookeeper_init.
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* ev = static_cast<SessionEvents*>(ctx);
  {
    std::lock_guard lock(ev->mu);
    ev->last_state = state;
    ++ev->seq;
  }
  ev->cv.notify_all();
}

// A child watch fires for a change of the node and for the end of the session. While the
// connection is lost and found again the library keeps the watch and sets it again on the
// server, so those session events are not a firing.
void ChildWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  if (ctx == nullptr) return;
  if (type == ZOO_SESSION_EVENT && state != ZOO_EXPIRED_SESSION_STATE &&
      state != ZOO_AUTH_FAILED_STATE) {
    return;
  }
  // A null path is passed on as an empty one.
  static_cast<ZkWatch*>(ctx)->Fire(ZkEvent{type, state, path != nullptr ? path : ""});
}

// The client library's own log lines go to the agent's log.
ssize_t LogWrite(void*, const char* buf, size_t size) {
  // Trailing line breaks are cut so each library line becomes one log line. The full size is
  // reported back, so the stream counts it all as written.
  std::string_view text(buf, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::WARN("[zookeeper]", text);
  return static_cast<ssize_t>(size);
}

void RouteLibraryLog() {
  static std::once_flag once;
  // Done once per process, by whichever pool is built first.
  std::call_once(once, [] {
    cookie_io_functions_t io{};
    io.write = LogWrite;
    FILE* f = fopencookie(nullptr, "w", io);
    if (f != nullptr) {
      // Line buffering hands each complete library line to LogWrite. If the stream can't be made,
      // the library keeps its default output, but the level is still set to warnings.
      setvbuf(f, nullptr, _IOLBF, 0);
      zoo_set_log_stream(f);
    }
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  });
}

absl::Status ZkError(int rc) { return absl::UnavailableError(zerror(rc)); }

}  // namespace

// Adds the default port 2181 to each comma-separated host that lacks one; a bracketed host counts
// as having a port only when "]:" follows. Example: "a,b:2182,[h]" gives "a:2181,b:2182,[h]:2181".
// Empty items are kept without a port, so "a,,b" gives "a:2181,,b:2181", and an empty string stays
// empty.
std::string NormalizeConnString(const std::string& connstr) {
  std::string out;
  size_t start = 0;
  while (start <= connstr.size()) {
    size_t comma = connstr.find(',', start);
    std::string item =
        connstr.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool has_port = !item.empty() && item.front() == '[' ? item.find("]:") != std::string::npos
                                                         : item.find(':') != std::string::npos;
    if (!item.empty() && !has_port) item += ":2181";
    if (!out.empty()) out.push_back(',');
    out += item;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string ZkEvent::ToString() const {
  return common::Sprintf("{Type:%s State:%s Path:%s}", EventName(type), StateName(state), path);
}

std::optional<ZkEvent> ZkWatch::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Waits until an event is stored or stop is requested. The event is kept, so a watch fires once
  // and later Waits return the same event at once.
  if (!cv_.wait(lock, stop, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

bool ZkWatch::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

void ZkWatch::Fire(ZkEvent ev) {
  // Notified under the lock: the waiter may free the watch as soon as it gets the lock, and
  // nothing here touches the watch after letting go of it.
  std::lock_guard lock(mu_);
  // Session events go to every active watch and leave it registered in the library; events of
  // the node itself remove it there.
  if (ev.type != ZOO_SESSION_EVENT && ev.type != 0) released_ = true;
  // Only the first event is stored and wakes the waiter; later ones can still set released_.
  if (event_) return;
  event_ = std::move(ev);
  cv_.notify_all();
}

// ---- ZkConn ----

ZkConn::~ZkConn() {
  if (zh_ != nullptr) zookeeper_close(zh_);
  // The library calls nothing after the close: wake whoever still waits on a watch.
  std::lock_guard lock(watches_mu_);
  // The close event has type 0, so released_ is left unchanged; it is dropped for any watch that
  // already fired.
  for (auto& w : watches_) w->Fire(ZkEvent{0, 0, ""});
}

ZkState ZkConn::State() const { return MapState(zoo_state(zh_)); }
std::string ZkConn::StateText() const { return StateName(zoo_state(zh_)); }

std::pair<int64_t, std::string> ZkConn::ClientId() const {
  const clientid_t* id = zoo_client_id(zh_);
  // The password is copied at the full size of the library's buffer, trailing bytes included.
  return {id->client_id, std::string(id->passwd, sizeof id->passwd)};
}

absl::StatusOr<std::string> ZkConn::ReadNode(const std::string& path) {
  // Starts with a 4096-byte buffer. When the node is larger, the buffer is resized to the reported
  // length and the read is repeated, up to three reads in all. Example: a 10000-byte node doesn't
  // fit in 4096, so the buffer grows to 10000 and the second read returns it.
  std::string buf(4096, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    int len = static_cast<int>(buf.size());
    struct Stat st {};
    int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &st);
    if (rc != ZOK) return ZkError(rc);
    if (st.dataLength <= static_cast<int>(buf.size())) {
      // A negative length, which the library gives for a node without data, yields an empty
      // string.
      buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
      return buf;
    }
    buf.assign(static_cast<size_t>(st.dataLength), '\0');  // larger than guessed: read again
  }
  return absl::UnavailableError("node data keeps growing: " + path);
}

namespace {
std::vector<std::string> TakeStrings(String_vector* v) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(v->count));
  for (int i = 0; i < v->count; ++i) out.emplace_back(v->data[i]);
  // The library's vector is freed after copying, so each filled String_vector must pass through
  // here exactly once.
  deallocate_String_vector(v);
  return out;
}
}  // namespace

absl::StatusOr<std::vector<std::string>> ZkConn::ReadChildren(const std::string& path) {
  String_vector v{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &v);
  if (rc != ZOK) return ZkError(rc);
  return TakeStrings(&v);
}

absl::StatusOr<std::shared_ptr<ZkConn>> ZkConn::Fresh() {
  // Fails when this connection is no longer the pool's entry for any string, e.g. after a
  // reconnect replaced it.
  auto connstr = pool_->getConnstrByConn(this);
  if (!connstr.ok()) return connstr.status();
  return pool_->GetZkInstance(*connstr);
}

absl::StatusOr<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  // Only a disconnected state switches to the pool's connection; connecting, expired and other
  // states still read through this handle.
  if (State() != ZkState::kDisconnected) return ReadNode(path);
  auto fresh = Fresh();
  if (!fresh.ok()) return fresh.status();
  return (*fresh)->ReadNode(path);
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  if (State() != ZkState::kDisconnected) return ReadChildren(path);
  auto fresh = Fresh();
  if (!fresh.ok()) return fresh.status();
  return (*fresh)->ReadChildren(path);
}

absl::StatusOr<std::pair<std::vector<std::string>, std::shared_ptr<ZkWatch>>>
ZkConn::GetChildrenWatcher(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  auto watch = std::make_shared<ZkWatch>();
  {
    std::lock_guard lock(watches_mu_);
    // Watches the library has released are pruned first. The list then holds only watches that may
    // still fire or that the destructor must wake.
    std::erase_if(watches_, [](const auto& w) { return w->released(); });
    // The list's shared pointer keeps the watch alive while the library holds its raw pointer as
    // the callback context.
    watches_.push_back(watch);
  }
  String_vector v{};
  int rc = zoo_wget_children(zh_, path.c_str(), ChildWatcher, watch.get(), &v);
  if (rc != ZOK) {
    // A failed call leaves no watch behind in the library.
    std::lock_guard lock(watches_mu_);
    std::erase(watches_, watch);
    return ZkError(rc);
  }
  return std::make_pair(TakeStrings(&v), std::move(watch));
}

// ---- ZkPool ----

ZkPool::ZkPool(ZkOptions opts) : opts_(opts) { RouteLibraryLog(); }

ZkPool::~ZkPool() = default;

absl::StatusOr<std::shared_ptr<ZkConn>> ZkPool::GetZkInstance(const std::string& connstr) {
  {
    std::lock_guard lock(ZkConnPoolMu);
    auto it = ZkConnPool.find(connstr);
    if (it != ZkConnPool.end()) {
      // A pooled connection is reused while connecting, connected or in another state. Only
      // disconnected, expired or unknown leads to a new connection, made after the pool lock is
      // let go.
      ZkState s = it->second->State();
      if (s != ZkState::kDisconnected && s != ZkState::kExpired && s != ZkState::kUnknown) {
        return it->second;
      }
    }
  }
  return initZkConn(connstr);
}

absl::StatusOr<std::string> ZkPool::getConnstrByConn(const ZkConn* conn) {
  std::lock_guard lock(ZkConnPoolMu);
  for (const auto& [connstr, c] : ZkConnPool) {
    if (c.get() == conn) return connstr;
  }
  return absl::NotFoundError("get connstr fail, conn is Invalid");
}

absl::StatusOr<std::shared_ptr<ZkConn>> ZkPool::initZkConn(const std::string& connstr) {
  if (connstr.empty()) {
    log::ERROR("connect zk server failed:connection string is empty");
    return absl::InvalidArgumentError("connection string is empty");
  }
  std::string servers = NormalizeConnString(connstr);
  auto events = std::make_shared<SessionEvents>();
  zhandle_t* zh = nullptr;
  int init_errno = 0;
  {
    // The client's two threads (network and callbacks) take this name.
    common::ScopedThreadName name("zk-client");
    // errno is cleared before zookeeper_init and saved right after, since leaving the thread-name
    // scope may change it; it is restored for the message below.
    errno = 0;
    zh = zookeeper_init(servers.c_str(), SessionWatcher,
                        static_cast<int>(opts_.session_timeout.count()), nullptr, events.get(), 0);
    init_errno = errno;
  }
  errno = init_errno;
  if (zh == nullptr) {
    std::string err = errno != 0 ? std::strerror(errno) : "invalid server list";
    log::ERRORF("connect zk server[\"%s\"] failed:%s", servers, err);
    return absl::UnavailableError(
        common::Sprintf("connect zk server[\"%s\"] failed:%s", servers, err));
  }
  // From here the handle belongs to a ZkConn, which closes it when it is dropped.
  std::shared_ptr<ZkConn> conn(new ZkConn(zh, events, this));
  int connecting = 0;
  // Each round waits up to connect_poll for a new session event whose state is past connecting,
  // then checks the handle's state. Rounds that end still connecting are counted, so giving up
  // takes about max_connecting_events × connect_poll; e.g. 5 rounds of 2 s end after about 10 s.
  for (;;) {
    {
      std::unique_lock lock(events->mu);
      uint64_t seen = events->seq;
      events->cv.wait_for(lock, opts_.connect_poll, [&] {
        return events->seq != seen && MapState(events->last_state) != ZkState::kConnecting;
      });
    }
    int state = zoo_state(zh);
    switch (MapState(state)) {
      case ZkState::kConnected: {
        std::lock_guard lock(ZkConnPoolMu);
        ZkConnPool[connstr] = conn;  // the replaced session closes once its users let go
        return conn;
      }
      case ZkState::kConnecting:
        if (++connecting < opts_.max_connecting_events) continue;
        log::ERRORF("connect zk server:[\"%s\"] timeout 10s", servers);
        return absl::DeadlineExceededError(
            common::Sprintf("connect zk server[\"%s\"] timeout 10s", servers));
      case ZkState::kDisconnected:
        log::ERRORF("connect zk server:[\"%s\"] failed:%s", servers, "session disconnected");
        return absl::UnavailableError(common::Sprintf("connect zk server[\"%s\"] failed", servers));
      // Expired, auth-failed, read-only and unknown states all fail here. The new conn is dropped
      // on return, which closes its handle.
      default: {
        std::string msg = common::Sprintf("connect zk server:[\"%s\"] failed, state [\"%s\"]",
                                          servers, StateName(state));
        log::ERROR(msg);
        return absl::UnavailableError(msg);
      }
    }
  }
}

}  // namespace agent::discovery
