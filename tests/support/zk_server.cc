#include "zk_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "free_port.h"
#include "proto/name_node.pb.h"
#include "spawn_server.h"

extern char** environ;

namespace agent::testing {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("zk test server: " + what);
}

}  // namespace

std::string NameNode(const std::string& ip, uint32_t port) {
  kestrel3::NameNodeContent nnc;
  nnc.set_ip(ip);
  nnc.set_port(port);
  return nnc.SerializeAsString();
}

ZkServer::ZkServer() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/agent_zk_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
  dir_ = tmpl;
  port_ = FreeLoopbackPort();
  std::filesystem::create_directories(dir_ + "/data");
  std::ofstream(dir_ + "/zoo.cfg") << "tickTime=500\n"
                                   << "dataDir=" << dir_ << "/data\n"
                                   << "clientPort=" << port_ << "\n"
                                   << "clientPortAddress=127.0.0.1\n"
                                   << "admin.enableServer=false\n"
                                   << "4lw.commands.whitelist=*\n"
                                   << "minSessionTimeout=1000\n"
                                   << "maxSessionTimeout=30000\n";
}

ZkServer::~ZkServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

ZkServer& ZkServer::Shared() {
  static ZkServer* server = [] {
    auto* s = new ZkServer();
    s->Start();
    return s;
  }();
  return *server;
}

std::string ZkServer::FourLetter(const std::string& cmd) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  std::string out;
  // A server that is still starting may accept and not answer yet: never wait long for it.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::write(fd, cmd.data(), cmd.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void ZkServer::Start() {
  if (running()) return;
  std::string log = dir_ + "/server.log";
  std::vector<std::string> argv = {"/usr/bin/java",
                                   "-Xms64m",
                                   "-Xmx256m",
                                   "-cp",
                                   "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar",
                                   "-Dzookeeper.log.dir=" + dir_,
                                   "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                   dir_ + "/zoo.cfg"};
  pid_ = SpawnServer(std::move(argv), log);
  if (pid_ < 0) Fail("cannot fork");
  // "imok" comes a little before the server serves requests; "srvr" reports a mode only then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FourLetter("srvr").find("Mode:") == std::string::npos) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      Fail("server exited; see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) Fail("no answer to srvr within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ZkServer::Stop() {
  if (admin_ != nullptr) {
    zookeeper_close(admin_);
    admin_ = nullptr;
  }
  if (!running()) return;
  StopServer(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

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
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    zoo_create(zh, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  }
  int rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  if (rc == ZNODEEXISTS)
    rc = zoo_set(zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) Fail("create " + path + ": " + zerror(rc));
}

void ZkServer::Delete(const std::string& path) {
  int rc = zoo_delete(Admin(), path.c_str(), -1);
  if (rc != ZOK && rc != ZNONODE) Fail("delete " + path + ": " + zerror(rc));
}

std::vector<std::string> ZkServer::Children(const std::string& path) {
  std::vector<std::string> out;
  String_vector v{};
  if (zoo_get_children(Admin(), path.c_str(), 0, &v) == ZOK) {
    for (int i = 0; i < v.count; ++i) out.emplace_back(v.data[i]);
    deallocate_String_vector(&v);
  }
  return out;
}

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
  std::memcpy(id.passwd, password.data(), std::min(password.size(), sizeof id.passwd));
  zhandle_t* zh = zookeeper_init(connstr().c_str(), nullptr, 10000, &id, nullptr, 0);
  if (zh == nullptr) Fail("expire: init");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() > deadline) Fail("expire: no session");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  zookeeper_close(zh);  // closing the shared session ends it for its first owner too
}

}  // namespace agent::testing
