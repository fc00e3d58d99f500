#include "transfer_sink.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <thread>

#include "common/utf8.h"
#include "model/records.h"
#include "proto/kestrel3.grpc.pb.h"

namespace agent::tools {

class TransferSink::Service final : public kestrel3::Transfer::Service {
 public:
  explicit Service(TransferSink* sink) : sink_(sink) {}

  grpc::Status Update(grpc::ServerContext* ctx, const kestrel3::TransferRequest* req,
                      kestrel3::TransferResponse* resp) override {
    auto start = std::chrono::steady_clock::now();
    grpc::Status st = Behave(ctx);
    if (st.ok()) st = StrictStrings(*req);
    if (sink_->keep_requests_) {
      Received r;
      for (const auto& mv : req->metricvalues()) {
        std::string line;
        (void)model::AppendJson(mv, &line);
        r.lines.push_back(std::move(line));
      }
      r.delivered = st.ok();
      std::lock_guard lock(sink_->mu_);
      sink_->requests_.push_back(std::move(r));
    }
    if (!st.ok()) return st;
    std::string lines;
    {
      std::lock_guard lock(sink_->mu_);
      for (const auto& mv : req->metricvalues()) {
        ++sink_->per_metric_[mv.metric()];
        if (!sink_->record_file_.empty()) {
          (void)model::AppendJson(mv, &lines);
          lines.push_back('\n');
        }
      }
      if (!lines.empty()) std::ofstream(sink_->record_file_, std::ios::app) << lines;
    }
    Answer(req->sessionid(), req->metricvalues_size(), start, resp);
    return grpc::Status::OK;
  }

  grpc::Status StringUpdate(grpc::ServerContext* ctx, const kestrel3::TransferStringRequest* req,
                            kestrel3::TransferStringResponse* resp) override {
    auto start = std::chrono::steady_clock::now();
    if (grpc::Status st = Behave(ctx); !st.ok()) return st;
    {
      std::lock_guard lock(sink_->mu_);
      for (const auto& mv : req->metricvalues()) ++sink_->per_metric_[mv.metric()];
    }
    Answer(req->sessionid(), req->metricvalues_size(), start, resp);
    return grpc::Status::OK;
  }

 private:
  // proto3 strings must be UTF-8: a server in a language whose decoder checks that refuses the
  // whole request, and so does this one, so tests meet what the agent meets in the field.
  grpc::Status StrictStrings(const kestrel3::TransferRequest& req) {
    for (const auto& mv : req.metricvalues()) {
      for (const std::string* s : {&mv.metric(), &mv.endpoint(), &mv.tags(), &mv.metrictype()}) {
        if (common::IsValidUtf8(*s)) continue;
        ++sink_->failed_calls_;
        return grpc::Status(
            grpc::StatusCode::INTERNAL,
            "grpc: error unmarshalling request: string field contains invalid UTF-8");
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status Behave(grpc::ServerContext* ctx) {
    ++sink_->calls_;
    // A stall ends early when it is switched off, so a test can stop the server promptly, or
    // when the caller gives up.
    if (int64_t ms = sink_->stall_ms_; ms > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (sink_->stall_ms_ > 0 && std::chrono::steady_clock::now() < until &&
             !ctx->IsCancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The caller is gone: it counts the call as failed, so nothing is received.
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
    int64_t n = sink_->fail_next_.load();
    while (n > 0 && !sink_->fail_next_.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0 || sink_->fail_all_) {
      ++sink_->failed_calls_;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transfer sink told to fail");
    }
    return grpc::Status::OK;
  }

  template <typename Resp>
  void Answer(const std::string& session, int64_t total,
              std::chrono::steady_clock::time_point start, Resp* resp) {
    sink_->samples_ += total;
    resp->set_total(total);
    resp->set_invalid(std::min<int64_t>(sink_->invalid_, total));
    resp->set_latency(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    resp->set_message("ok");
    resp->set_sessionid(session);
  }

  TransferSink* sink_;
};

TransferSink::TransferSink(std::string record_file)
    : record_file_(std::move(record_file)), service_(std::make_unique<Service>(this)) {}

TransferSink::~TransferSink() { Stop(); }

absl::Status TransferSink::Start(int port) {
  std::lock_guard lock(mu_);
  if (server_) return absl::OkStatus();
  if (port == 0) port = port_;
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &bound);
  builder.RegisterService(service_.get());
  builder.SetMaxReceiveMessageSize(64 << 20);
  // A second server on a port in use must fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    return absl::UnavailableError("transfer sink: cannot listen on 127.0.0.1:" +
                                  std::to_string(port));
  }
  port_ = bound;
  return absl::OkStatus();
}

void TransferSink::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mu_);
    server.swap(server_);
  }
  if (server) {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server->Wait();
  }
}

bool TransferSink::running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::vector<TransferSink::Received> TransferSink::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::map<std::string, int64_t> TransferSink::PerMetric() const {
  std::lock_guard lock(mu_);
  return per_metric_;
}

}  // namespace agent::tools
