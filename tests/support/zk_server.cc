/*
 * Wraps a ZkProcess with one lazily opened admin session through which Create, Delete, Children
 * and DeleteTree all make synchronous client calls. Admin reopens that session whenever it is
 * missing or not connected. Shared hands out one process-wide server, started on its first call.
 * ExpireSession ends a session from outside by opening a second handle on its id and password and
 * then closing it. NameNode builds the serialized name-node record that tests store as node data.
 */
#include "zk_server.h"

#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proto/name_node.pb.h"

namespace agent::testing {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("zk test server: " + what);
}

}  // namespace

// Only ip and port are set; every other field keeps its default in the serialized bytes.
std::string NameNode(const std::string& ip, uint32_t port) {
  kestrel3::NameNodeContent nnc;
  nnc.set_ip(ip);
  nnc.set_port(port);
  return nnc.SerializeAsString();
}

ZkServer::ZkServer() = default;

ZkServer::~ZkServer() { Stop(); }

// The function-local static is initialized once, thread-safely, on the first call; the server is
// made with new and never deleted, so static destruction never stops it under a running test.
ZkServer& ZkServer::Shared() {
  static ZkServer* server = [] {
    auto* s = new ZkServer();
    s->Start();
    return s;
  }();
  return *server;
}

// The admin handle is closed while the server is still up, then the process is stopped.
void ZkServer::Stop() {
  if (admin_ != nullptr) {
    zookeeper_close(admin_);
    admin_ = nullptr;
  }
  process_.Stop();
}

// A handle that exists but is not connected is closed and replaced rather than waited on; the new
// one asks for a 10000 ms session and must connect within 10 s, polled every 10 ms.
zhandle_t* ZkServer::Admin() {
  if (admin_ != nullptr && zoo_state(admin_) == ZOO_CONNECTED_STATE) return admin_;
  if (admin_ != nullptr) zookeeper_close(admin_);
  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  admin_ = zookeeper_init(connstr().c_str(), nullptr, 10000, nullptr, nullptr, 0);
  if (admin_ == nullptr) Fail("admin session");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zoo_state(admin_) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() > deadline) Fail("admin session does not connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return admin_;
}

void ZkServer::Create(const std::string& path, const std::string& data) {
  zhandle_t* zh = Admin();
  // Creates each ancestor in turn, shortest first: for /a/b/c it creates /a, then /a/b, ignoring
  // each result so ancestors that already exist are fine.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    zoo_create(zh, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  }
  int rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  // An existing node is overwritten at any version (-1), so Create doubles as an update.
  if (rc == ZNODEEXISTS)
    rc = zoo_set(zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) Fail("create " + path + ": " + zerror(rc));
}

// A node that is already gone counts as success, so cleanup can run twice.
void ZkServer::Delete(const std::string& path) {
  int rc = zoo_delete(Admin(), path.c_str(), -1);
  if (rc != ZOK && rc != ZNONODE) Fail("delete " + path + ": " + zerror(rc));
}

// Any error, a missing node included, yields an empty list; the watch argument is 0, so no watch
// is left behind.
std::vector<std::string> ZkServer::Children(const std::string& path) {
  std::vector<std::string> out;
  String_vector v{};
  if (zoo_get_children(Admin(), path.c_str(), 0, &v) == ZOK) {
    for (int i = 0; i < v.count; ++i) out.emplace_back(v.data[i]);
    deallocate_String_vector(&v);
  }
  return out;
}

// Depth first: children go before their parent, because ZooKeeper refuses to delete a node that
// still has children; a failing child delete throws before the parent is tried.
void ZkServer::DeleteTree(const std::string& path) {
  String_vector v{};
  if (zoo_get_children(Admin(), path.c_str(), 0, &v) == ZOK) {
    for (int i = 0; i < v.count; ++i) DeleteTree(path + "/" + v.data[i]);
    deallocate_String_vector(&v);
  }
  Delete(path);
}

void ZkServer::ExpireSession(int64_t session_id, const std::string& password) {
  clientid_t id{};
  id.client_id = session_id;
  // A password longer than the client's passwd buffer is cut to that buffer's size.
  std::memcpy(id.passwd, password.data(), std::min(password.size(), sizeof id.passwd));
  zhandle_t* zh = zookeeper_init(connstr().c_str(), nullptr, 10000, &id, nullptr, 0);
  if (zh == nullptr) Fail("expire: init");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() > deadline) Fail("expire: no session");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waiting for the connection first matters: only a handle that has joined the session can end it
  // by closing.
  zookeeper_close(zh);  // closing the shared session ends it for its first owner too
}

}  // namespace agent::testing
