/*
 * Resolves "host:port" and tries each resolved address in turn with a non-blocking connect. All
 * attempts share one deadline and one stop token. For the first attempt that succeeds it reports
 * the local address and port the kernel chose. The socket is closed on every path, success
 * included, so only that address text leaves DialLocalAddr. SplitHostPort is the parser it runs
 * first.
 */
#include "common/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace agent::common {

absl::Status SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  // rfind takes the last colon, so the colons inside a bracketed IPv6 host stay in the host part.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError("address " + hostport + ": missing port in address");
  }
  std::string h = hostport.substr(0, colon);
  // Brackets are removed only when both are present: "[::1]" becomes "::1". An input like ":80"
  // gives an empty host.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h;
  *port = hostport.substr(colon + 1);
  return absl::OkStatus();
}

namespace {

std::string SockAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// One non-blocking connect, waited for in short slices so a stop request is seen promptly.
absl::StatusOr<std::string> ConnectOne(const addrinfo* ai, const std::string& hostport,
                                       std::chrono::steady_clock::time_point deadline,
                                       const std::stop_token& stop) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS at once, so the loop below can honor both the
  // deadline and the stop token. SOCK_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return ErrnoError("dial tcp " + hostport, errno);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return ErrnoError("dial tcp " + hostport + ": connect", e);
  }
  // rc stays non-zero until poll reports the socket writable and SO_ERROR is zero. Each pass
  // checks the deadline before the stop token.
  while (rc != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return absl::DeadlineExceededError("dial tcp " + hostport + ": i/o timeout");
    }
    if (stop.stop_requested()) {
      ::close(fd);
      return absl::CancelledError("dial tcp " + hostport + ": cancelled");
    }
    pollfd p{fd, POLLOUT, 0};
    // Each wait lasts at most 100 ms, or less when the deadline is nearer; with 40 ms left it
    // polls for 40 ms. An EINTR failure just loops again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return ErrnoError("dial tcp " + hostport + ": poll", e);
    }
    if (n > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ::close(fd);
        return ErrnoError("dial tcp " + hostport + ": connect", err);
      }
      rc = 0;
    }
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // After the connect, getsockname gives the source address and ephemeral port the kernel picked
  // for this route.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("getsockname", e);
  }
  ::close(fd);
  return SockAddrText(local);
}

}  // namespace

absl::StatusOr<std::string> DialLocalAddr(const std::string& hostport,
                                          std::chrono::milliseconds timeout, std::stop_token stop) {
  // The deadline is fixed once, so all resolved addresses share one timeout budget rather than
  // each getting the full timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string host, port;
  if (absl::Status st = SplitHostPort(hostport, &host, &port); !st.ok()) {
    // SplitHostPort's message already begins with "address ...", so the result reads "dial tcp
    // address ...".
    return absl::InvalidArgumentError("dial tcp " + std::string(st.message()));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", passes nullptr. Without AI_PASSIVE in the hints, getaddrinfo then
  // resolves to a loopback address.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return absl::UnavailableError("dial tcp " + hostport + ": lookup " + host + ": " +
                                  gai_strerror(gai));
  }
  // This placeholder stays only if the lookup yields no entries. Otherwise each attempt overwrites
  // it, so the last failure is the one returned.
  absl::StatusOr<std::string> result =
      absl::UnavailableError("dial tcp " + hostport + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    result = ConnectOne(ai, hostport, deadline, stop);
    // A stop request ends the loop after the current attempt instead of trying the later
    // addresses.
    if (result.ok() || stop.stop_requested()) break;
  }
  ::freeaddrinfo(res);
  return result;
}

}  // namespace agent::common
