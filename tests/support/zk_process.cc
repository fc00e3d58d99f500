/*
 * Runs a ZooKeeper server as a child Java process for tests. The constructor makes a private
 * temporary directory, picks a free loopback port and writes zoo.cfg there. Start spawns the
 * server on that config and polls it with the "srvr" four-letter command until it reports a mode.
 * Stop ends it through StopServer, and the destructor also removes the directory. FourLetter is
 * both the readiness probe and a way for tests to query the running server. pid_ is the only
 * running flag, so Start and Stop do nothing when it already says so.
 */
#include "zk_process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "free_port.h"
#include "spawn_server.h"

namespace agent::testing {
namespace {

// Every setup failure surfaces as a runtime_error carrying the same prefix.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("zk test server: " + what);
}

}  // namespace

ZkProcess::ZkProcess(ZkProcessOptions opts) : opts_(opts) {
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl itself becomes the new directory's
  // name; data() gives a writable buffer for that.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/agent_zk_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
  dir_ = tmpl;
  // The port is fixed here and written into the config, so connstr() is known before Start.
  port_ = FreeLoopbackPort();
  std::filesystem::create_directories(dir_ + "/data");
  // tickTime=500 keeps server timing short, the session timeout bounds allow 1 s to 30 s, and the
  // wildcard four-letter whitelist is what lets Start probe with "srvr".
  std::ofstream(dir_ + "/zoo.cfg") << "tickTime=500\n"
                                   << "dataDir=" << dir_ << "/data\n"
                                   << "clientPort=" << port_ << "\n"
                                   << "clientPortAddress=127.0.0.1\n"
                                   << "admin.enableServer=false\n"
                                   << "4lw.commands.whitelist=*\n"
                                   << "minSessionTimeout=1000\n"
                                   << "maxSessionTimeout=30000\n";
  // The limit goes in as a separate appended write, so the base config stays complete when this
  // branch is skipped.
  if (opts_.max_client_cnxns >= 0) {
    std::ofstream(dir_ + "/zoo.cfg", std::ios::app)
        << "maxClientCnxns=" << opts_.max_client_cnxns << "\n";
  }
}

// Stop comes first so the server is gone before its directory is removed; the error_code overload
// keeps a failed removal from throwing out of the destructor.
ZkProcess::~ZkProcess() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Sends cmd on a fresh connection and collects everything until the server closes it; a failed
// connect leaves out empty.
std::string ZkProcess::FourLetter(const std::string& cmd) const {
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
    // The read loop ends at EOF, or when the 1 s receive timeout makes read return -1, so a silent
    // server costs about a second per call.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void ZkProcess::Start() {
  // A second Start on a running server returns at once.
  if (running()) return;
  std::string log = dir_ + "/server.log";
  // The server runs in the foreground under QuorumPeerMain with the generated zoo.cfg, and its own
  // log files go under dir_.
  std::vector<std::string> argv = {"/usr/bin/java",
                                   "-Xms64m",
                                   "-Xmx" + std::to_string(opts_.heap_mb) + "m",
                                   "-cp",
                                   "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar",
                                   "-Dzookeeper.log.dir=" + dir_,
                                   "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                   dir_ + "/zoo.cfg"};
  pid_ = SpawnServer(std::move(argv), log);
  if (pid_ < 0) Fail("cannot fork");
  // "imok" comes a little before the server serves requests; "srvr" reports a mode only then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 50 ms; each round also checks with WNOHANG whether the child has exited, so a
  // server that dies at startup is reported at once rather than after the 60 s deadline.
  while (FourLetter("srvr").find("Mode:") == std::string::npos) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is already reaped here, so pid_ is cleared before throwing: running() turns
      // false and the destructor's Stop does nothing.
      pid_ = -1;
      Fail("server exited; see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) Fail("no answer to srvr within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// StopServer is given 10 s for the process to end; clearing pid_ afterwards makes a later Stop or
// the destructor a no-op.
void ZkProcess::Stop() {
  if (!running()) return;
  StopServer(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

}  // namespace agent::testing
