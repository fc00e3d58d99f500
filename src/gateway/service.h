// The transfer calls, served: the token checked, the call's size checked, a write slot taken or
// the call failed at once, every value mapped and written, and the agent told the outcome only
// once the store has answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "gateway/config.h"
#include "gateway/stats.h"
#include "gateway/string_log.h"
#include "gateway/writer.h"
#include "proto/kestrel3.grpc.pb.h"

namespace agent::gateway {

class TransferService final : public kestrel3::Transfer::Service {
 public:
  TransferService(const GatewayConfig& cfg, Writer& writer, StringLog& strings,
                  GatewayStats& stats);

  grpc::Status Update(grpc::ServerContext* ctx, const kestrel3::TransferRequest* req,
                      kestrel3::TransferResponse* resp) override;
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const kestrel3::TransferStringRequest* req,
                            kestrel3::TransferStringResponse* resp) override;

  // Calls from now on fail at once ("gateway stopping"); the agent spools them.
  void Stop() { stopping_ = true; }

 private:
  // The refusal of a call with the wrong token, or OK.
  grpc::Status CheckToken(const grpc::ServerContext& ctx, const std::string& token,
                          const char* method);
  // Stopping, the token, the count of values: the refusal of a call, counted, or OK.
  grpc::Status Admit(const grpc::ServerContext& ctx, const std::string& token, int values,
                     const char* method);

  const GatewayConfig& cfg_;
  Mapper mapper_;
  Writer& writer_;
  StringLog& strings_;
  GatewayStats& stats_;
  std::atomic<bool> stopping_{false};
};

}  // namespace agent::gateway
