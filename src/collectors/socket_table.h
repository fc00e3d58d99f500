// The host's TCP and UDP socket tables, read without starting a program: the TCP state counts
// behind the socket summary and the per-port socket counts behind the port probe. Two sources
// give the same tables: the text of /proc/net/{tcp,tcp6,udp,udp6} under the host root (pure
// parsers, so fixture trees work), and the kernel's socket-diagnostics netlink interface, which
// filters by state in the kernel and formats no text; on a host with 10 000 sockets it costs a
// fraction of the text (bench/native_readers_bench.cc), so a host root whose /proc is the real
// procfs uses it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/host_paths.h"

namespace agent::collectors {

// The kernel's TCP state numbers, as /proc/net/tcp's "st" column and the netlink records give
// them.
enum TcpState : uint8_t {
  kTcpEstablished = 1,
  kTcpSynSent = 2,
  kTcpSynRecv = 3,
  kTcpFinWait1 = 4,
  kTcpFinWait2 = 5,
  kTcpTimeWait = 6,
  kTcpClose = 7,
  kTcpCloseWait = 8,
  kTcpLastAck = 9,
  kTcpListen = 10,
  kTcpClosing = 11,
  kTcpNewSynRecv = 12,
};

// Socket count per kernel state number (index 0 and numbers past the known ones stay usable:
// a newer kernel's state is counted, not dropped).
using TcpStateCounts = std::array<uint64_t, 16>;

// One row of a /proc/net socket table: what the readers need of it.
struct SocketRow {
  uint8_t state = 0;
  uint16_t local_port = 0;

  bool operator==(const SocketRow&) const = default;
};

// Parses the text of /proc/net/tcp, tcp6, udp or udp6 (the header line and the rows "sl:
// local_address rem_address st ..." with hexadecimal addresses, ports and states), appending
// one row per socket to `out`. A line that does not have that shape is skipped; the return
// value is the number of lines skipped (the header is not counted).
size_t ParseProcNetSockets(std::string_view text, std::vector<SocketRow>& out);

class SocketTable {
 public:
  static constexpr uint32_t kAllStates = 0xffffffff;
  enum class Source { kProcText, kNetlink };

  // The netlink interface shows the sockets of the reader's own network namespace and cannot
  // be pointed at a tree: it is used when the root's /proc/net is a procfs (the real host, or a
  // view of it), the text otherwise (fixture trees).
  static Source DefaultSource(const common::HostPaths& paths);

  explicit SocketTable(const common::HostPaths& paths) : SocketTable(paths, DefaultSource(paths)) {}
  SocketTable(const common::HostPaths& paths, Source source) : paths_(paths), source_(source) {}

  // TCP sockets per state over IPv4 and IPv6, counting only the states whose bit (1 << state)
  // is in `state_mask` (the netlink source has the kernel skip the others). A missing IPv6
  // table (IPv6 switched off) counts as empty; a missing IPv4 table is an error. A netlink
  // failure falls back to the text.
  absl::StatusOr<TcpStateCounts> TcpStates(uint32_t state_mask = kAllStates) const;

  // For each port, the TCP sockets in any state and the UDP sockets, IPv4 and IPv6, whose local
  // port it is: the lines "ss -tlnua | awk '$(NF-1)~/:PORT$/'" gives ("-a" after "-l" widens
  // the listing to every state, so accepted connections and client sockets on that local port
  // count too). Every port asked for has an entry.
  absl::StatusOr<std::map<uint32_t, uint64_t>> PortCounts(const std::vector<uint32_t>& ports) const;

  Source source() const { return source_; }

 private:
  // All rows of one protocol's two tables.
  absl::Status ReadText(std::string_view proto, std::vector<SocketRow>& rows) const;

  const common::HostPaths& paths_;
  Source source_;
};

// Netlink dump of one protocol (IPPROTO_TCP or IPPROTO_UDP) over both families, keeping the
// sockets whose state bit is in `state_mask`. Exposed for the benchmark.
absl::Status NetlinkSockets(int protocol, uint32_t state_mask, std::vector<SocketRow>& rows);

}  // namespace agent::collectors
