// A sender for tests: every call goes to a hook the test sets (by default it succeeds and sends
// nothing), and the gray copy is on while the given configuration names gray servers.
#pragma once

#include <functional>
#include <stop_token>
#include <utility>

#include "config/config.h"
#include "delivery/sender.h"

namespace agent::testing {

// Each Sender call goes to the matching hook when the test has set it. An unset hook means success
// with nothing sent, an empty result table, or zero spooled. The hooks are plain public fields
// read without a lock, so a test sets them before the code under test can call in.
class FakeSender final : public delivery::Sender {
 public:
  using Table = delivery::ResultTable;
  FakeSender() = default;
  // With no ConfigStore, as after the default constructor, GrayConfigured is false. A default stop
  // token has no stop state, so StopToken then never reports a stop request.
  explicit FakeSender(config::ConfigStore* config, std::stop_token stop = {})
      : config_(config), stop_(std::move(stop)) {}

  std::function<absl::Status(delivery::MetricValues*)> on_send;
  std::function<absl::Status(delivery::MetricValues*)> on_send_gray;
  std::function<absl::Status(delivery::StringMetricValues*)> on_send_text;
  std::function<std::pair<absl::Status, Table>(kestrel3::TransferRequest*)> on_request;
  std::function<std::pair<absl::Status, Table>(kestrel3::TransferRequest*)> on_request_gray;
  // Gets the same values and main/gray flags that SpoolOnStop receives, and its return is the
  // count that SpoolOnStop reports.
  std::function<size_t(const delivery::MetricValues&, bool main, bool gray)> on_spool;

  absl::Status Send(delivery::MetricValues* v) override {
    return on_send ? on_send(v) : absl::OkStatus();
  }
  absl::Status SendGray(delivery::MetricValues* v) override {
    return on_send_gray ? on_send_gray(v) : absl::OkStatus();
  }
  absl::Status SendText(delivery::StringMetricValues* v) override {
    return on_send_text ? on_send_text(v) : absl::OkStatus();
  }
  std::pair<absl::Status, Table> SendRequest(kestrel3::TransferRequest* r) override {
    return on_request ? on_request(r) : std::make_pair(absl::OkStatus(), Table{});
  }
  std::pair<absl::Status, Table> SendRequestGray(kestrel3::TransferRequest* r) override {
    return on_request_gray ? on_request_gray(r) : std::make_pair(absl::OkStatus(), Table{});
  }
  bool GrayConfigured() const override {
    // Reads the store's current configuration on each call, so changing its gray list switches the
    // gray copy without a new sender.
    return config_ != nullptr && !config_->Get()->transfer.gray.empty();
  }
  std::stop_token StopToken() const override { return stop_; }
  size_t SpoolOnStop(const delivery::MetricValues& v, bool main, bool gray) override {
    return on_spool ? on_spool(v, main, gray) : 0;
  }

 private:
  config::ConfigStore* config_ = nullptr;
  std::stop_token stop_;
};

}  // namespace agent::testing
