// The one road out for samples that do not go through the receive queue: plugins, the push
// endpoints and the relay hand their values to a Sender. It sends to the main transfer servers
// and, when the gray copy is configured, to the gray ones, under the agent's stop token, so a
// termination signal cancels a call under way and nothing leaves after it.
#pragma once

#include <cstddef>
#include <stop_token>
#include <utility>

#include "absl/status/status.h"
#include "config/config.h"
#include "delivery/transfer.h"

namespace agent::delivery {

class ReceiveData;

class Sender {
 public:
  virtual ~Sender() = default;

  // Number values to the main servers, as a first try. The values are lent and given back, so
  // the caller may send the same list to the gray servers or spool it.
  virtual absl::Status Send(MetricValues* values) = 0;
  // The gray copy of number values; callers send it only when GrayConfigured().
  virtual absl::Status SendGray(MetricValues* values) = 0;
  // Text values, which have no gray copy.
  virtual absl::Status SendText(StringMetricValues* values) = 0;
  // A whole request built by another program, with the result table for its answer.
  virtual std::pair<absl::Status, ResultTable> SendRequest(kestrel3::TransferRequest* req) = 0;
  virtual std::pair<absl::Status, ResultTable> SendRequestGray(kestrel3::TransferRequest* req) = 0;

  // True while `transfer.gray` names gray servers.
  virtual bool GrayConfigured() const = 0;
  // The agent's stop: requested once it is stopping; a call it cut short fails as cancelled.
  virtual std::stop_token StopToken() const = 0;
  // Writes number values whose call the stop cut short to the main spool (`main`) and the gray
  // spool (`gray`), as the batch sender does with its batch. Returns the samples written (to the
  // main spool when `main`); 0 where there is no spool, and the values are lost.
  virtual size_t SpoolOnStop(const MetricValues& values, bool main, bool gray) = 0;

  // A failed call that the stop cut short.
  bool CutByStop(const absl::Status& s) const {
    return absl::IsCancelled(s) && StopToken().stop_requested();
  }
};

// The production sender: the transfer client's calls, first try, under `stop`; stopped values go
// to the receive queue's spools when one is given.
class TransferSender final : public Sender {
 public:
  TransferSender(config::ConfigStore& config, TransferClient& client, std::stop_token stop,
                 ReceiveData* spools = nullptr)
      : config_(config), client_(client), stop_(std::move(stop)), spools_(spools) {}

  absl::Status Send(MetricValues* values) override;
  absl::Status SendGray(MetricValues* values) override;
  absl::Status SendText(StringMetricValues* values) override;
  std::pair<absl::Status, ResultTable> SendRequest(kestrel3::TransferRequest* req) override;
  std::pair<absl::Status, ResultTable> SendRequestGray(kestrel3::TransferRequest* req) override;
  bool GrayConfigured() const override;
  std::stop_token StopToken() const override { return stop_; }
  size_t SpoolOnStop(const MetricValues& values, bool main, bool gray) override;

 private:
  config::ConfigStore& config_;
  TransferClient& client_;
  std::stop_token stop_;
  ReceiveData* spools_;
};

}  // namespace agent::delivery
