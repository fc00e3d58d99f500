#include "heartbeat_sink.h"

#include <grpcpp/grpcpp.h>

#include <fstream>

#include "common/file.h"
#include "common/parse.h"
#include "model/json.h"
#include "model/records.h"
#include "proto/kestrel3.grpc.pb.h"

namespace agent::tools {
namespace {

constexpr std::string_view kKlogKeys[] = {"KlogConfs"};
constexpr std::string_view kItemKeys[] = {"MonitorItems", "MonitorProcesses", "MonitorPorts"};

template <typename T>
void Keep(std::deque<T>& kept, const T& req) {
  if (kept.size() == HeartbeatSink::kKeptRequests) kept.pop_front();
  kept.push_back(req);
}

template <typename T>
std::vector<T> Copy(const std::deque<T>& kept) {
  return {kept.begin(), kept.end()};
}

}  // namespace

absl::StatusOr<HeartbeatAnswers> ParseHeartbeatAnswers(std::string_view text) {
  model::JsonDocument doc;
  if (absl::Status st = doc.Parse(text); !st.ok()) return st;
  if (!doc.root().IsObject()) {
    return absl::InvalidArgumentError("answers: want an object, got " + doc.root().Describe());
  }
  for (const auto& m : doc.root().members()) {
    bool known = false;
    for (auto k : kKlogKeys) known |= common::EqualFold(m.key, k);
    for (auto k : kItemKeys) known |= common::EqualFold(m.key, k);
    if (!known) {
      return absl::InvalidArgumentError("answers: unknown member \"" + std::string(m.key) +
                                        "\" (want KlogConfs, MonitorItems, MonitorProcesses, "
                                        "MonitorPorts)");
    }
  }
  // Each answer record takes its own members and ignores the others'.
  HeartbeatAnswers out;
  if (absl::Status st = model::FromJson(text, &out.klog); !st.ok()) return st;
  if (absl::Status st = model::FromJson(text, &out.items); !st.ok()) return st;
  return out;
}

class HeartbeatSink::Service final : public kestrel3::HeartBeater::Service {
 public:
  explicit Service(HeartbeatSink* sink) : sink_(sink) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const kestrel3::HeartbeatAliveRequest* req,
                              kestrel3::HeartbeatAliveResponse* resp) override {
    sink_->Record("HeartbeatAlive", *req);
    {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->beats_, *req);
    }
    if (grpc::Status st = sink_->Behave(ctx); !st.ok()) return st;
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const kestrel3::KernelLogConfRequest* req,
                             kestrel3::KernelLogConfResponse* resp) override {
    sink_->Record("KernelLogConf", *req);
    {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->klog_requests_, *req);
    }
    if (grpc::Status st = sink_->Behave(ctx); !st.ok()) return st;
    *resp = sink_->CurrentAnswers().klog;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status MonitorItems(grpc::ServerContext* ctx, const kestrel3::MonitorItemsRequest* req,
                            kestrel3::MonitorItemsResponse* resp) override {
    sink_->Record("MonitorItems", *req);
    {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->item_requests_, *req);
    }
    if (grpc::Status st = sink_->Behave(ctx); !st.ok()) return st;
    *resp = sink_->CurrentAnswers().items;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status ReportVersion(grpc::ServerContext* ctx, const kestrel3::ReportVersionRequest* req,
                             kestrel3::ReportVersionResponse* resp) override {
    sink_->Record("ReportVersion", *req);
    {
      std::lock_guard lock(sink_->mu_);
      Keep(sink_->versions_, *req);
    }
    if (grpc::Status st = sink_->Behave(ctx); !st.ok()) return st;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  HeartbeatSink* sink_;
};

HeartbeatSink::HeartbeatSink(std::string answers_file, std::string record_file)
    : SinkServer("heartbeat sink", std::make_unique<Service>(this)),
      answers_file_(std::move(answers_file)),
      record_file_(std::move(record_file)) {}

HeartbeatSink::~HeartbeatSink() { Stop(); }

HeartbeatAnswers HeartbeatSink::CurrentAnswers() {
  // The file is small: reading it for every answer is cheaper than being wrong about a change
  // that kept its size and modification time.
  std::string text;
  if (!answers_file_.empty()) {
    if (auto read = common::ToString(answers_file_); read.ok()) text = *std::move(read);
  }
  std::lock_guard lock(mu_);
  if (text != answers_text_) {
    answers_text_ = text;
    if (text.empty()) {
      answers_ = HeartbeatAnswers{};
      answers_error_.clear();
    } else if (auto parsed = ParseHeartbeatAnswers(text); parsed.ok()) {
      answers_ = *std::move(parsed);
      answers_error_.clear();
    } else {
      answers_error_ = std::string(parsed.status().message());
    }
  }
  return answers_;
}

void HeartbeatSink::Record(const char* method, const google::protobuf::Message& req) {
  if (record_file_.empty()) return;
  auto json = model::ToJson(req);
  if (!json.ok()) return;
  std::string line = std::string("{\"Method\":\"") + method + "\",\"Request\":" + *json + "}\n";
  std::lock_guard lock(mu_);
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

std::string HeartbeatSink::answers_error() const {
  std::lock_guard lock(mu_);
  return answers_error_;
}

}  // namespace agent::tools
