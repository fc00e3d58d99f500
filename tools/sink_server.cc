/*
 * Holds the gRPC server shared by the test servers and applies the per-call switches. Start
 * records the bound port in port_, so Start(0) after Stop reopens that port. Handlers call Behave
 * first, and Behave reads atomics without taking server_mu_.
 */
#include "sink_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <thread>

namespace agent::tools {

SinkServer::SinkServer(std::string name, std::unique_ptr<grpc::Service> service,
                       int max_receive_bytes)
    : name_(std::move(name)), service_(std::move(service)), max_receive_bytes_(max_receive_bytes) {}

SinkServer::~SinkServer() { Stop(); }

std::string SinkServer::addr() const {
  // Host "::1" with port 8433 gives "[::1]:8433"; IPv4 hosts stay bare.
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return host + ":" + std::to_string(port_);
}

absl::Status SinkServer::Start(int port) {
  std::lock_guard lock(server_mu_);
  if (server_) return absl::OkStatus();
  // Before any Start, port_ is 0 too, so gRPC picks a free port.
  if (port == 0) port = port_;
  grpc::ServerBuilder builder;
  int bound = 0;
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  const std::string where = host + ":" + std::to_string(port);
  builder.AddListeningPort(where, grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(service_.get());
  if (max_receive_bytes_ > 0) builder.SetMaxReceiveMessageSize(max_receive_bytes_);
  // A second server on a port in use must fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  server_ = builder.BuildAndStart();
  // gRPC leaves bound at 0 when binding failed, so a returned server without a port still counts
  // as failure.
  if (!server_ || bound == 0) {
    server_.reset();
    return absl::UnavailableError(name_ + ": cannot listen on " + where);
  }
  port_ = bound;
  return absl::OkStatus();
}

void SinkServer::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(server_mu_);
    server.swap(server_);
  }
  // Shutdown and Wait run outside the lock, so running() does not wait on them.
  if (server) {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server->Wait();
  }
}

bool SinkServer::running() const {
  std::lock_guard lock(server_mu_);
  return server_ != nullptr;
}

grpc::Status SinkServer::Behave(grpc::ServerContext* ctx) {
  ++calls_;
  if (int64_t ms = stall_ms_; ms > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (stall_ms_ > 0 && std::chrono::steady_clock::now() < until && !ctx->IsCancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
  // When fail_next_ is positive, a call first tries to claim a unit of pass_first_ and passes if
  // it gets one; otherwise it claims a unit of fail_next_ and fails. compare_exchange_weak reloads
  // the value on contention, so each unit goes to exactly one call. FailNext(2, 1) gives pass,
  // fail, fail, pass.
  int64_t n = fail_next_.load();
  int64_t pass = n > 0 ? pass_first_.load() : 0;
  while (pass > 0 && !pass_first_.compare_exchange_weak(pass, pass - 1)) {
  }
  if (pass > 0) n = 0;
  while (n > 0 && !fail_next_.compare_exchange_weak(n, n - 1)) {
  }
  if (n > 0 || fail_all_) {
    ++failed_calls_;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, name_ + " told to fail");
  }
  return grpc::Status::OK;
}

}  // namespace agent::tools
