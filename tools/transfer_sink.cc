/*
 * Implements the Transfer gRPC service behind TransferSink. Both handlers go through Behave, count
 * samples per metric under the sink's mu_, and fill the reply through Answer. Only Update checks
 * strings for UTF-8, keeps requests when asked and appends samples to the record file.
 */
#include "transfer_sink.h"

#include <grpcpp/grpcpp.h>

#include <fstream>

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
    grpc::Status st = sink_->Behave(ctx);
    if (st.ok()) st = StrictStrings(*req);
    // A kept request is recorded even when Behave or StrictStrings refused it, with delivered set
    // to false.
    if (sink_->keep_requests_) {
      Received r;
      for (const auto& mv : req->metricvalues()) {
        std::string line;
        (void)model::AppendJson(mv, &line);
        r.lines.push_back(std::move(line));
      }
      r.delivered = st.ok();
      r.ip = req->ip();
      r.session = req->sessionid();
      r.bytes = req->ByteSizeLong();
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
      // The file is opened per call in append mode and written while mu_ is held, so lines from
      // concurrent calls do not interleave.
      if (!lines.empty()) std::ofstream(sink_->record_file_, std::ios::app) << lines;
    }
    Answer(req->sessionid(), req->metricvalues_size(), start, resp);
    return grpc::Status::OK;
  }

  // Applies the switches but skips the UTF-8 check, the record file and KeepRequests; it only
  // counts samples and answers.
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const kestrel3::TransferStringRequest* req,
                            kestrel3::TransferStringResponse* resp) override {
    auto start = std::chrono::steady_clock::now();
    if (grpc::Status st = sink_->Behave(ctx); !st.ok()) return st;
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
        // Returning at the first bad string keeps the count at one failure per refused request.
        sink_->CountFailure();
        return grpc::Status(
            grpc::StatusCode::INTERNAL,
            "grpc: error unmarshalling request: string field contains invalid UTF-8");
      }
    }
    return grpc::Status::OK;
  }

  template <typename Resp>
  void Answer(const std::string& session, int64_t total,
              std::chrono::steady_clock::time_point start, Resp* resp) {
    // Answer runs only on the OK paths, so refused or failed requests never add to samples_.
    sink_->samples_ += total;
    resp->set_total(total);
    // Invalid is capped at the request's size: after ReportInvalid(5), a 3-sample request is
    // answered with invalid 3 and a 10-sample request with 5.
    resp->set_invalid(std::min<int64_t>(sink_->invalid_, total));
    resp->set_latency(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    resp->set_message("ok");
    resp->set_sessionid(session);
  }

  TransferSink* sink_;
};

// Allows received messages up to 64 MiB (64 << 20 bytes).
TransferSink::TransferSink(std::string record_file)
    : SinkServer("transfer sink", std::make_unique<Service>(this), 64 << 20),
      record_file_(std::move(record_file)) {}

// Stop runs here, before the members the handlers use are destroyed; the base destructor's Stop
// then finds server_ empty.
TransferSink::~TransferSink() { Stop(); }

std::vector<TransferSink::Received> TransferSink::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::map<std::string, int64_t> TransferSink::PerMetric() const {
  std::lock_guard lock(mu_);
  return per_metric_;
}

}  // namespace agent::tools
