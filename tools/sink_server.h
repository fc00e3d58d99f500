// What our test servers share: a gRPC server (on 127.0.0.1 unless told otherwise) that can be
// stopped and started again on the same port, and the behaviour switches every call goes
// through (fail, fail the next N, stall).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "absl/status/status.h"

namespace grpc {
class Server;
class ServerContext;
class Service;
class Status;
}  // namespace grpc

namespace agent::tools {

class SinkServer {
 public:
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  // The address Start listens on: an IP address, "0.0.0.0" or "::" for every address. Before
  // Start; 127.0.0.1 unless set.
  void Listen(std::string host) { host_ = std::move(host); }
  // Listens on the host's `port` (0: a free port, kept across Stop and Start).
  absl::Status Start(int port = 0);
  void Stop();
  bool running() const;
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "host:port", an IPv6 host in brackets.
  std::string addr() const;

  // Behaviour of the calls that follow. A stall ends early when it is switched off (so a test can
  // stop the server promptly) or when the caller gives up on the call.
  void FailAll(bool on) { fail_all_ = on; }
  // Fails the next `n` calls, once the `after` calls that come first have gone their way.
  void FailNext(int64_t n, int64_t after = 0) {
    pass_first_ = after;
    fail_next_ = n;
  }
  void Stall(std::chrono::milliseconds d) { stall_ms_ = d.count(); }

  int64_t calls() const { return calls_; }
  int64_t failed_calls() const { return failed_calls_; }

 protected:
  // `name` starts the error texts ("transfer sink"); `service` is the derived server's handler
  // object. Its handlers reach into the derived server, so the derived destructor calls Stop.
  SinkServer(std::string name, std::unique_ptr<grpc::Service> service, int max_receive_bytes = 0);

  // Counts the call and applies the behaviour switches: OK, UNAVAILABLE when told to fail, or
  // CANCELLED when the caller gave up during a stall (which counts as neither success nor
  // failure: the caller has already counted it as failed).
  grpc::Status Behave(grpc::ServerContext* ctx);
  void CountFailure() { ++failed_calls_; }

 private:
  const std::string name_;
  const std::unique_ptr<grpc::Service> service_;
  const int max_receive_bytes_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  mutable std::mutex server_mu_;  // guards server_
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> fail_all_{false};
  std::atomic<int64_t> fail_next_{0};
  std::atomic<int64_t> pass_first_{0};
  std::atomic<int64_t> stall_ms_{0};
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> failed_calls_{0};
};

}  // namespace agent::tools
