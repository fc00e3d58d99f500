// The control plane's HTTP listener (heartbeat_server -http ADDR), on the project's hardened
// front (http/server.h). Every route is GET (or HEAD) and open to any peer:
//   /metrics          the Prometheus text exposition below
//   /hosts            the remembered agents as JSON, in address order
//   /groups           the group files, the files left out and the served scripts, as JSON
//   /scripts/<name>   the bytes of a served script (script_dir.h); anything else under
//                     /scripts/ is 404, whatever the reason, so nothing about the disk leaks
//
// Per agent (label ip): kestrel3_agent_last_beat_timestamp_seconds (Unix time of its last beat
// here), kestrel3_agent_beats_total (beats this server received from it: a true counter, which
// rate() and increase() read across the agent's own count wrapping or restarting) and
// kestrel3_agent_version_info{version} 1. For the fleet: kestrel3_agents_alive (agents whose
// last beat is within three beat intervals), kestrel3_agents_remembered,
// kestrel3_agents_forgotten_total, kestrel3_heartbeat_calls_total{method,outcome},
// kestrel3_answer_group_files_refused, kestrel3_answer_entries_cut_total,
// kestrel3_scripts_served and kestrel3_script_requests_total{outcome}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "agent_registry.h"
#include "answer_book.h"
#include "call_counters.h"
#include "common/clock.h"

namespace agent::http {
class HttpServer;
struct Request;
struct Reply;
}  // namespace agent::http

namespace agent::tools {

struct ControlPlaneView {
  AnswerBook& book;
  AgentRegistry& agents;
  const CallCounters& calls;
  std::chrono::seconds beat_interval{60};
};

// An agent is alive while its last beat is at most this many beat intervals old.
inline constexpr int kAliveIntervals = 3;

// The exposition at wall time `now` (text format 0.0.4). `script_requests` are the served and
// refused "/scripts/" requests.
std::string RenderControlPlaneMetrics(const ControlPlaneView& view, common::WallTime now,
                                      int64_t scripts_served_requests = 0,
                                      int64_t scripts_refused_requests = 0);
// "/hosts": {"BeatIntervalSeconds":60,"Alive":1,"Agents":[{"Ip":"127.0.0.2","LastBeat":
// 1765891234.5,"Beats":12,"Count":12,"Version":"2.4.5","Alive":true}, ...]}; LastBeat is 0 for
// an agent that reported a version but never beat.
std::string RenderHostsJson(const AgentRegistry& agents, common::WallTime now,
                            std::chrono::seconds beat_interval);

class ControlPlaneHttp {
 public:
  ControlPlaneHttp(common::Clock& clock, ControlPlaneView view);
  ~ControlPlaneHttp();
  ControlPlaneHttp(const ControlPlaneHttp&) = delete;
  ControlPlaneHttp& operator=(const ControlPlaneHttp&) = delete;

  // Listens on host:port (an IP address; "0.0.0.0" or "::" for every address).
  absl::Status Start(const std::string& host, int port);
  void Stop();

  // The answer to a request whose method and path are given, as the listener gives it.
  http::Reply Answer(const http::Request& req);

 private:
  common::Clock& clock_;
  ControlPlaneView view_;
  std::unique_ptr<http::HttpServer> server_;
  std::atomic<int64_t> scripts_served_{0}, scripts_refused_{0};
};

}  // namespace agent::tools
