// The bare-metal relay: on a host whose small guest hosts ("mini hosts") sit on a private network
// behind it, the agent listens on the host's address in that network (`http.relay_addr`, port
// `http.listen_port`) and turns five routes into its own calls to the transfer and heartbeat
// servers, under identities derived from its own address.
//
// The listener faces the guests' network, so it runs on the same hardened front as the main API,
// with limits of its own (RelayLimits) and the API's guards on bodies (one budget for the bodies
// held, the decoding turn, the values cap), and its routes come from a route table of the API's
// kind; it serves no profiling routes, and outside text reaches the log only as bounded excerpts.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "common/clock.h"
#include "config/config.h"
#include "delivery/sender.h"
#include "delivery/transfer.h"
#include "heartbeat/calls.h"
#include "http/push.h"
#include "http/server.h"

namespace agent::http {

struct RelayDeps {
  config::ConfigStore& config;
  // The listener's time-outs and waits.
  common::Clock& clock;
  // The guests' requests go to the main servers only, and the heartbeat calls run under the
  // sender's stop token.
  delivery::Sender& sender;
  heartbeat::HeartbeatCalls& hbs;
  PushStats& stats;  // ThirdPartFailedNum is shared with "/api/upload"
  // The body budget, decoding turn and values cap shared with the local API; none: the relay's
  // own, from the configuration.
  std::shared_ptr<BodyGuards> guards = nullptr;
};

// The front's limits for the relay's listener: the local API's read time-out and connection
// cap, and a body cap of its own (`http.relay_max_body_mb`), since guests send small bodies.
Limits RelayLimits(const config::GlobalConfig& cfg);

class Relay {
 public:
  explicit Relay(RelayDeps deps);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Opens the listener and serves it on threads of its own until Stop. An error when
  // http.enabled is false ("http server is unavailable") or the address cannot be bound (a host
  // without it); either way the caller goes on without the relay.
  absl::Status startHttp4BareMetal();
  void Stop();
  // "relay_addr:port" as taken at start.
  std::string Address() const { return address_; }

  // The routing decision for a request whose head has arrived.
  Plan router4BareMetal(const Request& head);

  // The handlers, on the request body.
  Reply Upload4MiniHost(std::string_view body);
  Reply Heartbeat4MiniHost(std::string_view body);
  Reply ProcessCollectTask4MiniHost(std::string_view body);
  Reply KLogConfMiniHost(std::string_view body);

 private:
  static std::span<const RouteRow<Relay>> Routes();
  // Decodes a body under the shared guards: its turn, the values cap.
  absl::Status Decode(std::string_view body, google::protobuf::Message* msg);

  RelayDeps deps_;
  std::string address_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace agent::http
