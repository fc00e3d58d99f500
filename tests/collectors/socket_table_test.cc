#include "collectors/socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collectors/sockets_top.h"
#include "host_view.h"
#include "metrics/gauges.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using testing::TempDir;

const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const char kTcp6Header[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One IPv4 row: local 127.0.0.1:port, remote 127.0.0.2:40000, state `st` (hex).
std::string Row4(int slot, uint16_t port, const char* st) {
  char line[200];
  std::snprintf(line, sizeof line,
                "%4d: 0100007F:%04X 0200007F:9C40 %s 00000000:00000000 00:00000000 00000000     "
                "0        0 %d 1 0000000000000000 100 0 0 10 0\n",
                slot, port, st, 1000 + slot);
  return line;
}
// One IPv6 row: local ::1 (or a mapped IPv4 address), remote ::.
std::string Row6(int slot, uint16_t port, const char* st) {
  char line[250];
  std::snprintf(line, sizeof line,
                "%4d: 00000000000000000000000001000000:%04X 00000000000000000000000000000000:0000 "
                "%s 00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000 "
                "100 0 0 10 0\n",
                slot, port, st, 2000 + slot);
  return line;
}

TEST(ParseProcNetSocketsTest, RowsAndWhatIsSkipped) {
  std::string text = kTcpHeader + Row4(0, 8080, "0A") + Row4(1, 8080, "01") + Row4(2, 443, "06");
  text += "   3: 0100007F:1F90 0200007F:9C40\n";         // cut short: no state
  text += "   4: 0100007F:1F9 0200007F:9C40 01 0 0\n";   // a three-digit port
  text += "   5: 0100007G:1F90 0200007F:9C40 01 0 0\n";  // not hexadecimal
  text += "  x6: 0100007F:1F90 0200007F:9C40 01 0 0\n";  // slot not a number
  text += "\n";                                          // blank
  text += "   7: 0100007F:1F90 0200007F:9C40 0C 0 0";    // no line end: still a row
  std::vector<SocketRow> rows;
  EXPECT_EQ(ParseProcNetSockets(text, rows), 5u);
  const std::vector<SocketRow> want{{10, 8080}, {1, 8080}, {6, 443}, {12, 8080}};
  EXPECT_EQ(rows, want);

  rows.clear();
  EXPECT_EQ(ParseProcNetSockets(kTcp6Header + Row6(0, 22, "0A") + Row6(1, 22, "08"), rows), 0u);
  EXPECT_EQ(rows, (std::vector<SocketRow>{{10, 22}, {8, 22}}));

  rows.clear();
  EXPECT_EQ(ParseProcNetSockets("", rows), 0u);
  EXPECT_EQ(ParseProcNetSockets(kTcpHeader, rows), 0u);
  EXPECT_TRUE(rows.empty());
}

// A host tree with every TCP state over IPv4 and IPv6, and UDP sockets.
struct SocketTree {
  TempDir dir;
  SocketTree() {
    std::string tcp = kTcpHeader, tcp6 = kTcp6Header;
    const char* states[] = {"01", "02", "03", "04", "05", "06", "07", "08", "09", "0A", "0B", "0C"};
    int slot = 0;
    for (const char* st : states) {
      tcp += Row4(slot++, 9000, st);
      tcp6 += Row6(slot++, 9001, st);
    }
    // More of the three counted states, split over the families.
    tcp += Row4(30, 9000, "01");
    tcp += Row4(31, 9002, "06");
    tcp += Row4(32, 9002, "06");
    tcp6 += Row6(33, 9000, "08");
    dir.Write("proc/net/tcp", tcp);
    dir.Write("proc/net/tcp6", tcp6);
    dir.Write("proc/net/udp", kTcpHeader + Row4(0, 9002, "07") + Row4(1, 53, "01"));
    dir.Write("proc/net/udp6", kTcp6Header + Row6(0, 9002, "07"));
  }
};

TEST(SocketTableTest, TextTablesUnderAHostRoot) {
  SocketTree tree;
  common::HostPaths paths(tree.dir.path());
  SocketTable table(paths);
  EXPECT_EQ(table.source(), SocketTable::Source::kProcText);

  auto all = table.TcpStates();
  ASSERT_TRUE(all.ok()) << all.status();
  EXPECT_EQ((*all)[kTcpEstablished], 3u);
  EXPECT_EQ((*all)[kTcpTimeWait], 4u);
  EXPECT_EQ((*all)[kTcpCloseWait], 3u);
  EXPECT_EQ((*all)[kTcpListen], 2u);
  EXPECT_EQ((*all)[kTcpNewSynRecv], 2u);

  auto three = table.TcpStates(1u << kTcpEstablished | 1u << kTcpCloseWait);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ((*three)[kTcpEstablished], 3u);
  EXPECT_EQ((*three)[kTcpCloseWait], 3u);
  EXPECT_EQ((*three)[kTcpListen], 0u) << "states outside the mask are not counted";

  // Every TCP state counts for the port probe, and UDP of both families.
  auto ports = table.PortCounts({9000, 9001, 9002, 53, 7});
  ASSERT_TRUE(ports.ok()) << ports.status();
  EXPECT_EQ(*ports, (std::map<uint32_t, uint64_t>{
                        {9000, 13 + 1}, {9001, 12}, {9002, 2 + 2}, {53, 1}, {7, 0}}));

  auto summary = SocketStatSummary(table);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, (SocketSummary{{"ESTAB", 3}, {"TIME-WAIT", 4}, {"CLOSE-WAIT", 3}}));
}

TEST(SocketTableTest, MissingTables) {
  TempDir dir;
  common::HostPaths paths(dir.path());
  SocketTable table(paths);
  EXPECT_FALSE(table.TcpStates().ok()) << "no IPv4 table is an error";
  EXPECT_FALSE(table.PortCounts({22}).ok());

  // IPv6 switched off: its tables are absent and count as empty.
  dir.Write("proc/net/tcp", kTcpHeader + Row4(0, 22, "01"));
  dir.Write("proc/net/udp", kTcpHeader);
  auto states = table.TcpStates();
  ASSERT_TRUE(states.ok()) << states.status();
  EXPECT_EQ((*states)[kTcpEstablished], 1u);
  auto ports = table.PortCounts({22});
  ASSERT_TRUE(ports.ok()) << ports.status();
  EXPECT_EQ(ports->at(22), 1u);
}

// Opens a listener on the loopback address of `family` (127.0.0.1 or ::1) and `n` connections
// to it; all closed on destruction.
struct LoopbackSockets {
  std::vector<int> fds;
  uint16_t port = 0;
  LoopbackSockets(int family, int n) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    int server = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(server, sa, len), 0);
    EXPECT_EQ(::listen(server, n + 1), 0);
    EXPECT_EQ(::getsockname(server, sa, &len), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    fds.push_back(server);
    for (int i = 0; i < n; ++i) {
      int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(c, sa, len), 0);
      fds.push_back(c);
      fds.push_back(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  ~LoopbackSockets() {
    for (int fd : fds) ::close(fd);
  }
};

uint64_t CommandCount(const std::string& cmd) {
  exec::CommandOutput r = exec::RealRunner().Run(cmd, std::chrono::seconds(5), 0);
  EXPECT_TRUE(r.err.ok()) << cmd << ": " << r.err;
  return std::stoull(std::string(r.out.empty() ? "0" : r.out));
}

// Both sources and the commands they stand in for agree on this host. Other programs may open
// or close sockets meanwhile, so a differing reading is taken again a few times.
TEST(SocketTableTest, SourcesAndCommandsAgreeOnThisHost) {
  LoopbackSockets sockets(AF_INET, 3);
  LoopbackSockets sockets6(AF_INET6, 2);
  common::HostPaths host("/");
  SocketTable netlink(host);
  ASSERT_EQ(netlink.source(), SocketTable::Source::kNetlink);
  // A view of this host whose proc leads to the real procfs shows the same tables.
  TempDir dir;
  common::HostPaths view(testing::HostView(dir.Join("host")));
  EXPECT_EQ(SocketTable(view).source(), SocketTable::Source::kNetlink);
  SocketTable text(host, SocketTable::Source::kProcText);

  // The listener and the three accepted ends have the port as their local port.
  for (const SocketTable* t : {&netlink, &text}) {
    auto ports = t->PortCounts({sockets.port});
    ASSERT_TRUE(ports.ok()) << ports.status();
    EXPECT_EQ(ports->at(sockets.port), 4u);
  }
  for (const SocketTable* t : {&netlink, &text}) {
    auto ports = t->PortCounts({sockets6.port});
    ASSERT_TRUE(ports.ok()) << ports.status();
    EXPECT_EQ(ports->at(sockets6.port), 3u) << "the IPv6 listener and its two accepted ends";
  }
  const std::string port_cmd =
      "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(sockets.port) + "$/'|wc -l";
  EXPECT_EQ(CommandCount(port_cmd), 4u);

  bool equal = false;
  SocketSummary by_netlink, by_text, by_command;
  for (int attempt = 0; attempt < 5 && !equal; ++attempt) {
    by_netlink = *SocketStatSummary(netlink);
    by_text = *SocketStatSummary(text);
    common::RealRandom random;
    by_command = *SocketStatSummary(exec::RealRunner(), random);
    equal = by_netlink == by_text && by_text == by_command;
  }
  EXPECT_TRUE(equal) << "netlink ESTAB " << by_netlink["ESTAB"] << ", text " << by_text["ESTAB"]
                     << ", ss " << by_command["ESTAB"];
  EXPECT_GE(by_netlink["ESTAB"], 10) << "both ends of the five connections, IPv4 and IPv6";
}

}  // namespace
}  // namespace agent::collectors
