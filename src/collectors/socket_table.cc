// Reading the socket tables from /proc/net text or from the socket-diagnostics netlink dump.
#include "collectors/socket_table.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include "absl/status/status.h"
#include "common/errors.h"
#include "common/file.h"

namespace agent::collectors {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A hexadecimal field of exactly `digits` digits.
bool ParseHex(std::string_view s, size_t digits, uint32_t& v) {
  if (s.size() != digits) return false;
  v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated word of `line` from `pos` on; empty at the end.
std::string_view NextWord(std::string_view line, size_t& pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  size_t start = pos;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

// "0100007F:0CEA" (IPv4) or 32 hex digits, ":" and the port (IPv6).
bool ParseEndpoint(std::string_view s, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
  uint32_t ignored = 0;
  for (size_t i = 0; i < colon; i += 8) {
    if (!ParseHex(s.substr(i, 8), 8, ignored)) return false;
  }
  uint32_t p = 0;
  if (!ParseHex(s.substr(colon + 1), 4, p)) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

bool ParseRow(std::string_view line, SocketRow& row) {
  size_t pos = 0;
  std::string_view slot = NextWord(line, pos);
  if (slot.size() < 2 || slot.back() != ':') return false;
  for (char c : slot.substr(0, slot.size() - 1)) {
    if (c < '0' || c > '9') return false;
  }
  uint16_t local_port = 0, remote_port = 0;
  if (!ParseEndpoint(NextWord(line, pos), local_port)) return false;
  if (!ParseEndpoint(NextWord(line, pos), remote_port)) return false;
  uint32_t state = 0;
  if (!ParseHex(NextWord(line, pos), 2, state)) return false;
  row = SocketRow{static_cast<uint8_t>(state), local_port};
  return true;
}

// Sends one dump request and collects the sockets of the answer.
template <typename Request>
absl::Status Dump(int fd, const Request& msg, std::vector<SocketRow>& rows) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel),
                         sizeof kernel);
    if (n >= 0) break;
    if (errno != EINTR) return common::ErrnoError("sock_diag send", errno);
  }
  // Aligned for the netlink headers; the kernel fills up to a page or so per read.
  alignas(nlmsghdr) static thread_local char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoError("sock_diag recv", errno);
    }
    if (n == 0) return absl::UnavailableError("sock_diag: the dump ended early");
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return absl::OkStatus();
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        return common::ErrnoError("sock_diag dump", err);
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      rows.push_back(SocketRow{m->idiag_state, ntohs(m->id.idiag_sport)});
    }
  }
}

// The request for one family and protocol.
absl::Status DumpFamily(int fd, uint8_t family, int protocol, uint32_t state_mask,
                        std::vector<SocketRow>& rows) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg;
  std::memset(&msg, 0, sizeof msg);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  msg.req.idiag_states = state_mask;
  return Dump(fd, msg, rows);
}

// The TCP request that predates the per-family one: the kernel answers it for IPv4 and IPv6
// together, in one walk of its tables.
absl::Status DumpTcpBothFamilies(int fd, uint32_t state_mask, std::vector<SocketRow>& rows) {
  struct {
    nlmsghdr nlh;
    inet_diag_req req;
  } msg;
  std::memset(&msg, 0, sizeof msg);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = TCPDIAG_GETSOCK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.idiag_family = AF_UNSPEC;
  msg.req.idiag_states = state_mask;
  return Dump(fd, msg, rows);
}

}  // namespace

size_t ParseProcNetSockets(std::string_view text, std::vector<SocketRow>& out) {
  size_t skipped = 0;
  bool header = true;
  common::ForEachLine(text, [&](std::string_view line) {
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      return;
    }
    SocketRow row;
    if (ParseRow(line, row)) {
      out.push_back(row);
    } else {
      ++skipped;
    }
  });
  return skipped;
}

absl::Status NetlinkSockets(int protocol, uint32_t state_mask, std::vector<SocketRow>& rows) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return common::ErrnoError("sock_diag socket", errno);
  // The kernel walks its whole established-socket hash for each dump, and on a host with much
  // memory (a large table) and few sockets that walk is most of the cost: for TCP one request
  // covers both families, the per-family ones are the fallback.
  const size_t before = rows.size();
  absl::Status st = protocol == IPPROTO_TCP ? DumpTcpBothFamilies(fd, state_mask, rows)
                                            : absl::UnimplementedError("");
  if (!st.ok()) {
    rows.resize(before);
    st = DumpFamily(fd, AF_INET, protocol, state_mask, rows);
    if (st.ok()) st = DumpFamily(fd, AF_INET6, protocol, state_mask, rows);
  }
  ::close(fd);
  return st;
}

SocketTable::Source SocketTable::DefaultSource(const common::HostPaths& paths) {
  // A procfs under the root shows the same tables as the dump (both the reader's own network
  // namespace, since /proc/net follows the reading process); anything else is a tree of files.
  struct statfs fs {};
  if (::statfs(paths.Proc("net").c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    return Source::kNetlink;
  }
  return Source::kProcText;
}

absl::Status SocketTable::ReadText(std::string_view proto, std::vector<SocketRow>& rows) const {
  const std::string v4 = paths_.Proc("net/" + std::string(proto));
  auto text = common::ToString(v4);
  if (!text.ok()) return text.status();
  ParseProcNetSockets(*text, rows);
  auto text6 = common::ToString(v4 + "6");
  if (text6.ok()) {
    ParseProcNetSockets(*text6, rows);
  } else if (!absl::IsNotFound(text6.status())) {
    return text6.status();
  }
  return absl::OkStatus();
}

absl::StatusOr<TcpStateCounts> SocketTable::TcpStates(uint32_t state_mask) const {
  std::vector<SocketRow> rows;
  bool have = false;
  if (source_ == Source::kNetlink) {
    have = NetlinkSockets(IPPROTO_TCP, state_mask, rows).ok();
    if (!have) rows.clear();
  }
  if (!have) {
    if (absl::Status st = ReadText("tcp", rows); !st.ok()) return st;
  }
  TcpStateCounts counts{};
  for (const SocketRow& r : rows) {
    if (r.state < counts.size() && (state_mask >> r.state & 1) != 0) ++counts[r.state];
  }
  return counts;
}

absl::StatusOr<std::map<uint32_t, uint64_t>> SocketTable::PortCounts(
    const std::vector<uint32_t>& ports) const {
  std::vector<SocketRow> rows;
  bool have = false;
  if (source_ == Source::kNetlink) {
    have = NetlinkSockets(IPPROTO_TCP, kAllStates, rows).ok() &&
           NetlinkSockets(IPPROTO_UDP, kAllStates, rows).ok();
    if (!have) rows.clear();
  }
  if (!have) {
    if (absl::Status st = ReadText("tcp", rows); !st.ok()) return st;
    if (absl::Status st = ReadText("udp", rows); !st.ok()) return st;
  }
  std::map<uint32_t, uint64_t> counts;
  for (uint32_t p : ports) counts[p] = 0;
  for (const SocketRow& r : rows) {
    auto it = counts.find(r.local_port);
    if (it != counts.end()) ++it->second;
  }
  return counts;
}

}  // namespace agent::collectors
