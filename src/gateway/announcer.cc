/*
 * Keeps an ephemeral ZooKeeper entry announcing this gateway alive from a thread of its own. Start
 * checks the parent path, starts Loop and waits for the first attempt's outcome. Loop calls
 * Establish, which opens a session, waits until it connects, creates each ancestor node and then
 * the entry, and only then publishes the handle. The library's callback writes the session state
 * into a SessionWatch sharing mu_ and cv_, so one condition variable wakes the loop on connection,
 * expiry or Stop. Stop joins the thread before it deletes the entry and closes the handle.
 */
#include "gateway/announcer.h"

#include <zookeeper/zookeeper.h>

#include <utility>

#include "log/logger.h"
#include "proto/name_node.pb.h"

namespace agent::gateway {

// The session's state changes, seen by the client library's thread; the announcer's loop reads
// them. Nothing blocks in the callback.
struct SessionWatch {
  std::mutex* mu;
  std::condition_variable* cv;
  int state = 0;
};

namespace {

// Runs on the client library's thread; only session events are recorded, and every other event
// type is dropped.
void OnSessionEvent(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* w = static_cast<SessionWatch*>(ctx);
  {
    std::lock_guard lock(*w->mu);
    w->state = state;
  }
  // Notifies after the lock is released, so a woken waiter does not at once block on mu_.
  w->cv->notify_all();
}

}  // namespace

Announcer::Announcer(std::string connstr, std::string parent, std::string ip, uint32_t port,
                     std::chrono::milliseconds session_timeout)
    : connstr_(std::move(connstr)),
      parent_(std::move(parent)),
      ip_(std::move(ip)),
      port_(port),
      session_timeout_(session_timeout) {}

Announcer::~Announcer() { Stop(); }

absl::Status Announcer::Start(std::chrono::milliseconds wait) {
  // Refuses "", "a/b" and "/a/" before any thread exists; "/" alone fails because it also ends
  // with '/'.
  if (parent_.empty() || parent_[0] != '/' || parent_.back() == '/') {
    return absl::InvalidArgumentError("announce: want a node path like /a/b, got \"" + parent_ +
                                      "\"");
  }
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  thread_ = std::thread([this] { Loop(); });
  std::unique_lock lock(mu_);
  // On a time-out the thread keeps retrying, so Stop (or the destructor) is still needed to end
  // it.
  if (!cv_.wait_for(lock, wait, [this] { return first_done_ || stop_; })) {
    return absl::UnavailableError("announce: no ZooKeeper session with " + connstr_ +
                                  " yet; still trying");
  }
  // An empty first_error_ means the first Establish succeeded.
  if (!first_error_.empty()) return absl::UnavailableError(first_error_ + "; still trying");
  return absl::OkStatus();
}

int64_t Announcer::announcements() const {
  std::lock_guard lock(mu_);
  return announcements_;
}

bool Announcer::Establish(std::string* error) {
  // The session's own watch lives as long as the handle; it is kept by the loop.
  auto watch = std::make_unique<SessionWatch>(SessionWatch{&mu_, &cv_});
  // The watch is the handle's callback context, so it must outlive the handle: on success it moves
  // into watch_, and on each failure it is destroyed only after zookeeper_close.
  zhandle_t* zh =
      zookeeper_init(connstr_.c_str(), OnSessionEvent, static_cast<int>(session_timeout_.count()),
                     nullptr, watch.get(), 0);
  if (zh == nullptr) {
    *error = "announce: cannot start a ZooKeeper session with " + connstr_;
    return false;
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, session_timeout_,
                 [&] { return stop_ || watch->state == ZOO_CONNECTED_STATE; });
    if (stop_ || watch->state != ZOO_CONNECTED_STATE) {
      // mu_ is released before closing, so OnSessionEvent, which takes mu_, is not blocked while
      // the handle shuts down.
      lock.unlock();
      zookeeper_close(zh);
      *error = "announce: no ZooKeeper session with " + connstr_;
      return false;
    }
  }
  auto fail = [&](const std::string& what, int rc) {
    zookeeper_close(zh);
    *error = "announce: " + what + ": " + zerror(rc);
    return false;
  };
  // For "/a/b/c" this creates "/a", then "/a/b", then substr(0, npos) = "/a/b/c"; ZNODEEXISTS is
  // accepted so reruns pass.
  for (size_t slash = parent_.find('/', 1);; slash = parent_.find('/', slash + 1)) {
    const std::string node = parent_.substr(0, slash);
    int rc = zoo_create(zh, node.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return fail("create " + node, rc);
    if (slash == std::string::npos) break;
  }
  kestrel3::NameNodeContent nnc;
  nnc.set_ip(ip_);
  nnc.set_port(port_);
  const std::string data = nnc.SerializeAsString();
  const std::string child = path();
  // An entry left by an earlier run lives until its session times out: replace it now.
  zoo_delete(zh, child.c_str(), -1);
  int rc = zoo_create(zh, child.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
  if (rc != ZOK) return fail("create " + child, rc);
  // zh_ and watch_ are set together under mu_ only once the entry exists, so a non-null zh_ means
  // announced.
  std::lock_guard lock(mu_);
  zh_ = zh;
  watch_ = std::move(watch);
  ++announcements_;
  return true;
}

void Announcer::Loop() {
  std::string error, last_logged;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    if (Establish(&error)) {
      log::INFOF("[gateway] announced as %s in ZooKeeper %s", path(), connstr_);
      last_logged.clear();
    } else if (error != last_logged) {
      log::ERRORF("[gateway] %s", error);  // said once until it changes
      last_logged = error;
    }
    // Only the first pass signals Start, whatever its outcome.
    std::unique_lock lock(mu_);
    if (!first_done_) {
      first_done_ = true;
      first_error_ = zh_ == nullptr ? error : "";
      cv_.notify_all();
    }
    if (zh_ == nullptr) {
      // Retries once a second; Stop wakes the wait early.
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
      continue;
    }
    // Announced: wait for the end of the session (the entry went with it) or for Stop.
    cv_.wait(lock, [this] { return stop_ || watch_->state == ZOO_EXPIRED_SESSION_STATE; });
    if (stop_) return;  // Stop takes the entry away
    // Clearing zh_ first means Stop finds no handle to delete from; watch_ is reset only after the
    // close, so the callback's context stays valid.
    zhandle_t* old = std::exchange(zh_, nullptr);
    lock.unlock();
    log::WARNF("[gateway] ZooKeeper session expired; announcing %s again", path());
    zookeeper_close(old);
    lock.lock();
    watch_.reset();
  }
}

void Announcer::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second Stop, such as the destructor's after an explicit one, returns here.
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Joining first guarantees the loop no longer touches zh_ or watch_.
  if (thread_.joinable()) thread_.join();
  zhandle_t* zh = nullptr;
  {
    std::lock_guard lock(mu_);
    zh = std::exchange(zh_, nullptr);
  }
  if (zh != nullptr) {
    // Deleting first makes the agents' lists drop this gateway at once rather than after the
    // session time-out.
    zoo_delete(zh, path().c_str(), -1);
    zookeeper_close(zh);
  }
  // Reset after the close, so the callback's context outlives the handle.
  watch_.reset();
}

}  // namespace agent::gateway
