/*
 * Serves the HeartBeater gRPC service for SinkServer. Each of the four handlers first appends the
 * request to the optional record file. When no AgentRegistry is set, it also keeps the request in
 * that method's bounded deque. Only then does it ask Answer whether to fail or stall, so refused
 * and failed calls are still recorded. KernelLogConf and MonitorItems replies come from the
 * AnswerBook entry for the request's ip, and beats and versions update the registry when one is
 * set. mu_ guards the four deques and the record-file appends, and the accessors return copies
 * taken under it.
 */
#include "heartbeat_sink.h"

#include <grpcpp/grpcpp.h>

#include <fstream>

#include "model/records.h"
#include "proto/kestrel3.grpc.pb.h"

namespace agent::tools {
namespace {

template <typename T>
void Keep(std::deque<T>& kept, const T& req) {
  // Only Keep adds to a deque, so its size never passes kKeptRequests: the 10001st request drops
  // the first one.
  if (kept.size() == HeartbeatSink::kKeptRequests) kept.pop_front();
  kept.push_back(req);
}

template <typename T>
std::vector<T> Copy(const std::deque<T>& kept) {
  // A snapshot taken by the callers under mu_, which they can read after the lock is released.
  return {kept.begin(), kept.end()};
}

common::Clock& SinkClock() {
  // A function-local static, built on first use and shared by every sink made with the file-name
  // constructor.
  static common::RealClock clock;
  return clock;
}

AnswerBook::Options AnswerFileOnly(std::string file) {
  AnswerBook::Options o;
  o.answers_file = std::move(file);
  return o;
}

grpc::Status NotAnAddress() {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Ip is not an IP address");
}

}  // namespace

class HeartbeatSink::Service final : public kestrel3::HeartBeater::Service {
 public:
  // Only stores the pointer, so it may be built with the sink's this before the sink's own members
  // exist.
  explicit Service(HeartbeatSink* sink) : sink_(sink) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const kestrel3::HeartbeatAliveRequest* req,
                              kestrel3::HeartbeatAliveResponse* resp) override {
    // Recorded before Answer, so a call made to fail or stall is still in the record file.
    sink_->Record("HeartbeatAlive", *req);
    // With a registry the deques stay empty and the registry is what is remembered.
    if (sink_->agents_ == nullptr) {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->beats_, *req);
    }
    // A failed or cancelled call returns here, already counted, before touching the registry or
    // the reply.
    if (grpc::Status st = sink_->Answer(ctx, CallCounters::kHeartbeatAlive); !st.ok()) return st;
    // Beat returning false refuses the call and counts it as invalid, leaving the reply unset.
    if (sink_->agents_ != nullptr && !sink_->agents_->Beat(req->ip(), req->count())) {
      sink_->Count(CallCounters::kHeartbeatAlive, CallCounters::kInvalid);
      return NotAnAddress();
    }
    sink_->Count(CallCounters::kHeartbeatAlive, CallCounters::kOk);
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    // Whole seconds since the Unix epoch from the wall clock, alongside the echoed ip and count.
    resp->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const kestrel3::KernelLogConfRequest* req,
                             kestrel3::KernelLogConfResponse* resp) override {
    sink_->Record("KernelLogConf", *req);
    if (sink_->agents_ == nullptr) {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->klog_requests_, *req);
    }
    if (grpc::Status st = sink_->Answer(ctx, CallCounters::kKernelLogConf); !st.ok()) return st;
    sink_->Count(CallCounters::kKernelLogConf, CallCounters::kOk);
    *resp = sink_->book_->For(req->ip())->klog;
    // Set after copying the answer, so the answer's own session id is always replaced by the
    // request's.
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status MonitorItems(grpc::ServerContext* ctx, const kestrel3::MonitorItemsRequest* req,
                            kestrel3::MonitorItemsResponse* resp) override {
    sink_->Record("MonitorItems", *req);
    if (sink_->agents_ == nullptr) {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->item_requests_, *req);
    }
    if (grpc::Status st = sink_->Answer(ctx, CallCounters::kMonitorItems); !st.ok()) return st;
    sink_->Count(CallCounters::kMonitorItems, CallCounters::kOk);
    *resp = sink_->book_->For(req->ip())->items;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status ReportVersion(grpc::ServerContext* ctx, const kestrel3::ReportVersionRequest* req,
                             kestrel3::ReportVersionResponse* resp) override {
    sink_->Record("ReportVersion", *req);
    if (sink_->agents_ == nullptr) {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->versions_, *req);
    }
    if (grpc::Status st = sink_->Answer(ctx, CallCounters::kReportVersion); !st.ok()) return st;
    // A report the registry refuses gets INVALID_ARGUMENT; otherwise the reply carries nothing but
    // the session id.
    if (sink_->agents_ != nullptr && !sink_->agents_->Version(req->ip(), req->version())) {
      sink_->Count(CallCounters::kReportVersion, CallCounters::kInvalid);
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "Ip is not an IP address, or Version is not 1 to 64 printable "
                          "ASCII characters");
    }
    sink_->Count(CallCounters::kReportVersion, CallCounters::kOk);
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  HeartbeatSink* sink_;
};

// Delegates to the book constructor with an AnswerBook that has only the answers file set, no
// registry and no counters.
HeartbeatSink::HeartbeatSink(std::string answers_file, std::string record_file)
    : HeartbeatSink(
          std::make_shared<AnswerBook>(AnswerFileOnly(std::move(answers_file)), SinkClock()),
          std::move(record_file)) {}

HeartbeatSink::HeartbeatSink(std::shared_ptr<AnswerBook> book, std::string record_file,
                             AgentRegistry* agents, CallCounters* calls)
    : SinkServer("heartbeat sink", std::make_unique<Service>(this), kMaxRequestBytes),
      book_(std::move(book)),
      record_file_(std::move(record_file)),
      agents_(agents),
      calls_(calls) {}

// Stopping here, in the derived destructor, ends the calls before mu_, the deques and book_ are
// destroyed; the base destructor runs only after them.
HeartbeatSink::~HeartbeatSink() { Stop(); }

// Only non-OK outcomes are counted here: CANCELLED as cancelled, any other error as failed. The
// handlers count OK and invalid themselves, so each call is counted once.
grpc::Status HeartbeatSink::Answer(grpc::ServerContext* ctx, CallCounters::Method method) {
  grpc::Status st = Behave(ctx);
  if (!st.ok()) {
    Count(method, st.error_code() == grpc::StatusCode::CANCELLED ? CallCounters::kCancelled
                                                                 : CallCounters::kFailed);
  }
  return st;
}

void HeartbeatSink::Record(const char* method, const google::protobuf::Message& req) {
  // No file configured, or a request that does not convert to JSON, writes nothing.
  if (record_file_.empty()) return;
  auto json = model::ToJson(req);
  if (!json.ok()) return;
  // A beat becomes {"Method":"HeartbeatAlive","Request":{...}} and a newline; the line is built
  // before taking the lock.
  std::string line = std::string("{\"Method\":\"") + method + "\",\"Request\":" + *json + "}\n";
  std::lock_guard lock(mu_);
  // The file is opened in append mode for each request and written under mu_, so lines from
  // concurrent calls do not interleave.
  std::ofstream(record_file_, std::ios::app) << line;
}

std::vector<kestrel3::HeartbeatAliveRequest> HeartbeatSink::Beats() const {
  std::lock_guard lock(mu_);
  return Copy(beats_);
}
std::vector<kestrel3::KernelLogConfRequest> HeartbeatSink::KlogRequests() const {
  std::lock_guard lock(mu_);
  return Copy(klog_requests_);
}
std::vector<kestrel3::MonitorItemsRequest> HeartbeatSink::ItemRequests() const {
  std::lock_guard lock(mu_);
  return Copy(item_requests_);
}
std::vector<kestrel3::ReportVersionRequest> HeartbeatSink::Versions() const {
  std::lock_guard lock(mu_);
  return Copy(versions_);
}

std::string HeartbeatSink::answers_error() const { return book_->answers_error(); }

}  // namespace agent::tools
