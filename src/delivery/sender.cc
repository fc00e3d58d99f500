/*
 * Each TransferSender call goes straight to the transfer client under the agent's stop token, and
 * number values a stop cut short are handed to the receive queue's spools when one was given.
 */
#include "delivery/sender.h"

#include "delivery/receive.h"

namespace agent::delivery {

absl::Status TransferSender::Send(MetricValues* values) { return client_.Update(values, 0, stop_); }

absl::Status TransferSender::SendGray(MetricValues* values) {
  return client_.UpdateGary(values, stop_);
}

absl::Status TransferSender::SendText(StringMetricValues* values) {
  return client_.StringUpdate(values, stop_);
}

std::pair<absl::Status, ResultTable> TransferSender::SendRequest(kestrel3::TransferRequest* req) {
  return client_.ThirdPartUpload(req, 0, stop_);
}

std::pair<absl::Status, ResultTable> TransferSender::SendRequestGray(
    kestrel3::TransferRequest* req) {
  return client_.ThirdPartGaryUpload(req, 0, stop_);
}

// The config is read again on each call, so a reload that empties or fills `transfer.gray` takes
// effect at once.
bool TransferSender::GrayConfigured() const { return !config_.Get()->transfer.gray.empty(); }

size_t TransferSender::SpoolOnStop(const MetricValues& values, bool main, bool gray) {
  // Without spools the values are dropped and 0 samples are reported.
  return spools_ != nullptr ? spools_->SpoolValues(values, main, gray) : 0;
}

}  // namespace agent::delivery
