// One hardened HTTP/1.1 listener, under every listener the agent opens (the local API on the
// agent's address and on 127.0.0.1, the bare-metal relay). One event thread reads every
// connection; it never waits on a handler: slow handlers run on worker threads while their
// connection is parked, and answer when done.
//
// Whatever a peer sends, the front guarantees:
//  - the request head is capped in bytes and in header lines (431);
//  - a body is capped while it is read, whatever its framing: a declared length above the cap is
//    refused before a byte of it is read (413); a chunked body that grows past it has its
//    connection closed; a POST or PUT without a length that is not chunked is refused (411); a
//    body with a Content-Encoding is refused rather than inflated (415);
//  - the number of connections is capped; a connection with no traffic for the read time-out is
//    closed, and so is one whose request head (then body) has not fully arrived within the read
//    time-out, however slowly it trickles in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "common/clock.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace agent::http {

class WorkerPool;

struct Limits {
  size_t max_head_bytes = 32 << 10;  // request line and header lines
  size_t max_header_lines = 100;
  uint64_t max_body_bytes = uint64_t{64} << 20;
  std::chrono::seconds read_timeout{10};
  unsigned max_connections = 4096;
  size_t max_workers = 32;  // threads for the handlers that may wait
};

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string peer;  // the peer's address as text
  int peer_port = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::string body;

  // The first header of that name (case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const {
    const std::string* v = FindHeader(name);
    return v != nullptr ? std::string_view(*v) : std::string_view();
  }
  bool HasHeader(std::string_view name) const { return FindHeader(name) != nullptr; }
  const std::string* FindHeader(std::string_view name) const;
  // The first query parameter of that name; empty when absent.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  bool close = false;  // close the connection after the answer (a body may follow unread)
};

// What the router makes of a request whose head has arrived.
struct Plan {
  std::optional<Response> reject;  // answer at once; a body is not read
  std::function<Response(const Request&)> handler;
  bool on_worker = false;  // the handler may wait (a remote call): run it off the event thread
};

class HttpServer {
 public:
  using Router = std::function<Plan(const Request& head)>;

  HttpServer(common::Clock& clock, Limits limits, Router router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (address reuse, no port sharing), or says why not: "listen tcp
  // 127.0.0.1:80: bind: Address already in use".
  absl::Status Bind(const std::string& host, int port);
  // Starts the event thread and the deadline sweep on the bound socket.
  absl::Status Start();
  // Stops accepting, lets running handlers finish and answer (for at most a second once the
  // last handler is done), then closes every connection.
  void Stop();

  // Connections open now, for tests and benchmarks.
  size_t Connections();

 private:
  struct Conn {
    int fd = -1;
    common::MonoTime deadline;
    bool busy = false;  // a handler runs or the answer is being sent: no arrival deadline
    bool cut = false;
    std::string peer;
  };
  struct Call;
  friend struct Callbacks;

  std::optional<Response> CheckHead(const Request& req, size_t head_bytes, size_t lines) const;
  std::optional<Response> CheckFraming(const Request& req) const;
  // The request's next part (the body, or the next request) must arrive within the read
  // time-out from now; `busy` lifts the deadline while a handler runs and its answer goes out.
  void SetPhase(MHD_Connection* c, bool busy);
  void Sweep();
  // Whether a handler runs or an answer is still being sent on some connection.
  bool Answering();

  common::Clock& clock_;
  const Limits limits_;
  Router router_;
  std::string address_;
  int listen_fd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<WorkerPool> workers_;
  std::jthread sweeper_;

  std::mutex mu_;
  std::condition_variable_any conns_added_;  // the first connection arrived
  std::map<MHD_Connection*, Conn> conns_;
};

}  // namespace agent::http
