/*
 * Tests how the agent finds its own address. checkAddr accepts only private IPv4 addresses,
 * including the IPv4-mapped form, and getSSHAddr reads an sshd listen address from host fixture
 * files. LocalIpResolver prefers that address; otherwise it dials each zk server in turn and
 * stores the local end of the first connection that succeeds in the ConfigStore. A fake clock
 * records the pauses between tries instead of sleeping.
 */
#include "config/local_ip.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_clock.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "temp_dir.h"

namespace agent::config {
namespace {

using ::testing::HasSubstr;

// The table probes the edges of the private ranges (172.15 and 172.32 fall just outside 172.16 to
// 172.31), then loopback, link-local, multicast, unspecified, IPv6 unique-local, an address with a
// port and plain text.
TEST(AddressTest, CheckAddrTable) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.5", true},
      {"::ffff:10.0.0.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"169.254.3.4", false},
      {"224.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"fd00::1", false},
      {"10.2.3.4:22", false},
      {"not-an-address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAddr(c.addr), c.want) << c.addr;
}

TEST(SshAddrTest, Fixtures) {
  struct Case {
    const char* fixture;
    std::optional<std::string> want;
  } cases[] = {
      {"sshd_private", "192.168.1.5"},       {"sshd_public", std::nullopt},
      {"sshd_rejected_forms", std::nullopt}, {"sshd_first_usable_wins", "172.16.0.9"},
      {"sshd_missing", std::nullopt},
  };
  for (const auto& c : cases) {
    // HostPaths is rooted at the fixture directory, so getSSHAddr reads that fixture's files
    // rather than the host's.
    common::HostPaths paths(testing::FixturePath(c.fixture));
    EXPECT_EQ(getSSHAddr(paths), c.want) << c.fixture;
  }
}

// A listening socket on 127.0.0.1 and a port on which nothing listens.
class ZkDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zeroed sockaddr leaves port 0, so the kernel picks a free port, and getsockname reads it
    // back into open_.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    open_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    closed_ = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());  // refuses connections
    // With auto-advance each recorded pause returns at once, so ten 6-second pauses cost no real
    // time.
    clock_.set_auto_advance(true);
  }
  void TearDown() override { ::close(listen_fd_); }

  void UseZk(const std::string& zk, const std::string& ip = "") {
    GlobalConfig cfg;
    cfg.zk = zk;
    cfg.ip = ip;
    store_.Replace(cfg);
  }

  int listen_fd_ = -1;
  std::string open_, closed_;
  testing::FakeClock clock_;
  ConfigStore store_;
  common::HostPaths no_ssh_{testing::FixturePath("sshd_missing")};
};

TEST_F(ZkDialTest, TakesTheLocalAddressOfTheFirstServerThatAnswers) {
  // The closed server comes first, so the resolver must give it up before it reaches the open one.
  UseZk(closed_ + "," + open_);
  LocalIpResolver r(store_, no_ssh_, clock_);
  ::testing::internal::CaptureStderr();
  absl::Status st = r.Resolve(true);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(store_.Get()->ip, "127.0.0.1");
  // Ten refused tries of the first server, each followed by a 6-second pause, then the second.
  EXPECT_THAT(err,
              HasSubstr("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + closed_));
  EXPECT_THAT(err, HasSubstr("dial count: 9\n"));
  EXPECT_THAT(err, HasSubstr("get local addr failed after 60s,zk= " + closed_ + "\n"));
  EXPECT_THAT(err, HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
  // Ten pauses of 6 seconds add up to the 60 seconds named in the give-up message.
  EXPECT_EQ(clock_.sleeps(), std::vector<common::Duration>(10, std::chrono::seconds(6)));
}

TEST_F(ZkDialTest, SshListenAddressComesFirst) {
  UseZk(open_);
  common::HostPaths ssh(testing::FixturePath("sshd_private"));
  LocalIpResolver r(store_, ssh, clock_);
  ASSERT_TRUE(r.Resolve(true).ok());
  // The sshd fixture's private address wins even though the zk server would answer.
  EXPECT_EQ(store_.Get()->ip, "192.168.1.5");
}

TEST_F(ZkDialTest, LaterResolutionKeepsTheAddressWhenEveryServerFails) {
  UseZk(closed_, "127.0.0.9");
  LocalIpResolver r(store_, no_ssh_, clock_);
  ::testing::internal::CaptureStderr();
  // false marks a later resolution: when every server fails it logs and keeps the stored address.
  r.InitLocalIp(false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store_.Get()->ip, "127.0.0.9");
  EXPECT_THAT(err, HasSubstr("get local addr failed from all zk in ZkList, keeping the current "
                             "address 127.0.0.9"));
}

TEST_F(ZkDialTest, StartUpResolutionEndsTheProcessWhenEveryServerFails) {
  UseZk("");  // one empty item, which fails like any other
  LocalIpResolver r(store_, no_ssh_, clock_);
  // With true, a total failure ends the process with code 1, so EXPECT_EXIT runs it in a child
  // process.
  EXPECT_EXIT(r.InitLocalIp(true), ::testing::ExitedWithCode(1),
              "get local addr failed from all zk in ZkList");
}

}  // namespace
}  // namespace agent::config
