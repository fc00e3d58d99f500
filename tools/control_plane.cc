/*
 * Renders the control plane's Prometheus exposition and its hosts JSON from the shared agent
 * registry, answer book and call counters, and serves them over HTTP together with script bytes.
 * Start builds the server with a planner that refuses any method other than GET and HEAD and runs
 * Answer on a worker thread. Answer refreshes the book for /metrics and /groups, then routes by
 * exact path or the /scripts/ prefix. Script request outcomes are tallied in two atomics that are
 * passed into the metrics render.
 */
#include "control_plane.h"

#include <cstdio>
#include <string_view>

#include "http/server.h"
#include "model/json_writer.h"

namespace agent::tools {
namespace {

constexpr std::string_view kScriptsPrefix = "/scripts/";
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// Fractional seconds since the epoch, so sub-second beat times survive into the exposition and the
// JSON.
double Seconds(common::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Each family gets its HELP and TYPE lines even when no samples follow, for example the per-agent
// families before any agent has beaten.
void Family(std::string* out, std::string_view name, std::string_view type, std::string_view help) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A label value in the exposition's escaping.
void AppendLabelValue(std::string* out, std::string_view v) {
  // Backslash becomes \\, a double quote becomes \", and a newline becomes \n; every other byte
  // passes through. A version a"b is written as a\"b.
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

void AppendNumber(std::string* out, double v, bool millis) {
  char buf[64];
  // Timestamps get three decimals (12.3456 gives "12.346"); counts are rounded to whole numbers
  // (12 gives "12").
  const int n = std::snprintf(buf, sizeof buf, millis ? "%.3f" : "%.0f", v);
  out->append(buf, static_cast<size_t>(n));
}

void Line(std::string* out, std::string_view name, std::string_view labels, double v,
          bool millis = false) {
  out->append(name).append(labels).push_back(' ');
  AppendNumber(out, v, millis);
  out->push_back('\n');
}

}  // namespace

std::string RenderControlPlaneMetrics(const ControlPlaneView& view, common::WallTime now,
                                      int64_t scripts_served_requests,
                                      int64_t scripts_refused_requests) {
  std::string beats, counts, versions;
  // A single snapshot feeds all three per-agent families, so they describe the same set of agents.
  const auto agents = view.agents.Snapshot();
  beats.reserve(agents.size() * 80);
  // Each per-agent family goes into its own buffer so that its samples stay together under its one
  // header. The families are then written out in name order.
  for (const auto& [addr, a] : agents) {
    // The label is left unclosed so the version line can append its version label before the
    // closing brace.
    std::string label = "{ip=\"" + HostAddressText(addr) + "\"";
    // An agent that reported a version but never beat gets only a version_info line.
    if (a.beats > 0) {
      Line(&beats, "kestrel3_agent_last_beat_timestamp_seconds", label + "}", Seconds(a.last_beat),
           true);
      Line(&counts, "kestrel3_agent_beats_total", label + "}", static_cast<double>(a.beats));
    }
    if (!a.version.empty()) {
      versions.append("kestrel3_agent_version_info").append(label).append(",version=\"");
      AppendLabelValue(&versions, a.version);
      versions.append("\"} 1\n");
    }
  }

  std::string out;
  out.reserve(beats.size() + counts.size() + versions.size() + 4096);
  Family(&out, "kestrel3_agent_beats_total", "counter",
         "Liveness beats this server received from the agent since it began remembering it.");
  out += counts;
  Family(&out, "kestrel3_agent_last_beat_timestamp_seconds", "gauge",
         "Unix time of the agent's last liveness beat received by this server.");
  out += beats;
  Family(&out, "kestrel3_agent_version_info", "gauge", "The version the agent last reported.");
  out += versions;
  Family(&out, "kestrel3_agents_alive", "gauge",
         "Agents whose last beat came within three beat intervals.");
  Line(&out, "kestrel3_agents_alive", "",
       static_cast<double>(view.agents.AliveSince(now - kAliveIntervals * view.beat_interval)));
  Family(&out, "kestrel3_agents_forgotten_total", "counter",
         "Agents forgotten to stay within the bound on remembered agents.");
  Line(&out, "kestrel3_agents_forgotten_total", "", static_cast<double>(view.agents.forgotten()));
  Family(&out, "kestrel3_agents_remembered", "gauge", "Agents remembered now.");
  Line(&out, "kestrel3_agents_remembered", "", static_cast<double>(view.agents.size()));
  Family(&out, "kestrel3_answer_entries_cut_total", "counter",
         "Entries left out of composed answers to stay within the agent's limits.");
  Line(&out, "kestrel3_answer_entries_cut_total", "", static_cast<double>(view.book.entries_cut()));
  Family(&out, "kestrel3_answer_group_files_refused", "gauge",
         "Group files whose current text is refused (their previous answers stay in force).");
  Line(&out, "kestrel3_answer_group_files_refused", "",
       static_cast<double>(view.book.groups_refused()));
  Family(&out, "kestrel3_heartbeat_calls_total", "counter",
         "Heartbeat calls answered, by method and outcome.");
  // Every method and outcome pair is written, zeros included: 4 × 4 = 16 lines.
  for (int m = 0; m < CallCounters::kMethods; ++m) {
    for (int o = 0; o < CallCounters::kOutcomes; ++o) {
      const std::string labels = std::string("{method=\"") + CallCounters::MethodName(m) +
                                 "\",outcome=\"" + CallCounters::OutcomeName(o) + "\"}";
      Line(&out, "kestrel3_heartbeat_calls_total", labels,
           static_cast<double>(view.calls.Get(static_cast<CallCounters::Method>(m),
                                              static_cast<CallCounters::Outcome>(o))));
    }
  }
  Family(&out, "kestrel3_script_requests_total", "counter",
         "Requests under /scripts/, served or refused.");
  Line(&out, "kestrel3_script_requests_total", "{outcome=\"refused\"}",
       static_cast<double>(scripts_refused_requests));
  Line(&out, "kestrel3_script_requests_total", "{outcome=\"served\"}",
       static_cast<double>(scripts_served_requests));
  Family(&out, "kestrel3_scripts_served", "gauge", "Scripts served, with their digests.");
  Line(&out, "kestrel3_scripts_served", "", static_cast<double>(view.book.scripts_served()));
  return out;
}

std::string RenderHostsJson(const AgentRegistry& agents, common::WallTime now,
                            std::chrono::seconds beat_interval) {
  // The cutoff is the same as for the metrics. Here an agent is alive only if it has beaten at
  // least once and its last beat is at or after `since`.
  const common::WallTime since = now - kAliveIntervals * beat_interval;
  std::string list;
  // The agent list is built in a separate buffer because the alive count must be written before
  // it. The list is then spliced in with Raw.
  model::JsonWriter w(&list);
  size_t alive = 0;
  w.BeginArray();
  for (const auto& [addr, a] : agents.Snapshot()) {
    const bool is_alive = a.beats > 0 && a.last_beat >= since;
    alive += is_alive ? 1 : 0;
    w.BeginObject().Key("Ip").String(HostAddressText(addr));
    // An agent that never beat shows LastBeat 0 instead of a timestamp.
    w.Key("LastBeat").Double(a.beats > 0 ? Seconds(a.last_beat) : 0);
    w.Key("Beats").Int(a.beats).Key("Count").Int(a.count).Key("Version").String(a.version);
    w.Key("Alive").Bool(is_alive).EndObject();
  }
  w.EndArray();
  std::string out;
  model::JsonWriter o(&out);
  o.BeginObject().Key("BeatIntervalSeconds").Int(beat_interval.count());
  o.Key("Alive").Uint(alive).Key("Agents").Raw(list).EndObject();
  return out;
}

ControlPlaneHttp::ControlPlaneHttp(common::Clock& clock, ControlPlaneView view)
    : clock_(clock), view_(view) {}

ControlPlaneHttp::~ControlPlaneHttp() { Stop(); }

http::Reply ControlPlaneHttp::Answer(const http::Request& req) {
  const std::string_view path = req.path;
  // Only /metrics and /groups refresh the book; /hosts and /scripts/ read it as it stands.
  if (path == "/metrics" || path == "/groups") view_.book.Refresh();
  if (path == "/metrics") {
    http::Reply r = http::TextReply(
        200, RenderControlPlaneMetrics(view_, clock_.Now(), scripts_served_, scripts_refused_));
    r.content_type = std::string(kExpositionType);
    return r;
  }
  if (path == "/hosts") {
    return http::JsonReply(200, RenderHostsJson(view_.agents, clock_.Now(), view_.beat_interval));
  }
  if (path == "/groups") return http::JsonReply(200, view_.book.StatusJson());
  // Without a scripts directory, /scripts/ paths fall through to 404 uncounted. Any failed read is
  // counted as refused and answered with the same 404.
  if (path.starts_with(kScriptsPrefix) && view_.book.scripts() != nullptr) {
    auto bytes = view_.book.scripts()->Read(path.substr(kScriptsPrefix.size()));
    if (bytes.ok()) {
      ++scripts_served_;
      return {200, "application/octet-stream", *std::move(bytes)};
    }
    ++scripts_refused_;
  }
  return http::NotFoundReply();
}

absl::Status ControlPlaneHttp::Start(const std::string& host, int port) {
  http::Limits limits;
  limits.max_body_bytes = 0;  // nothing here takes a body
  limits.max_connections = 1024;
  limits.max_workers = 8;
  server_ = std::make_unique<http::HttpServer>(clock_, limits, [this](const http::Request& head) {
    http::Plan plan;
    // Other methods get the 404 reply at planning time, before any handler runs.
    if (head.method != "GET" && head.method != "HEAD") {
      plan.reject = http::NotFoundReply();
      return plan;
    }
    // Rendering for many agents and reading scripts take time: off the event thread.
    plan.on_worker = true;
    plan.handler = [this](const http::Request& req) { return Answer(req); };
    return plan;
  });
  // Bind must succeed before Start. On any failure server_ is reset, so Stop and the destructor
  // find nothing to stop.
  absl::Status st = server_->Bind(host, port);
  if (st.ok()) st = server_->Start();
  if (!st.ok()) server_.reset();
  return st;
}

void ControlPlaneHttp::Stop() {
  // Stop runs both when called directly and from the destructor; after the first call server_ is
  // null and the second does nothing.
  if (server_) server_->Stop();
  server_.reset();
}

}  // namespace agent::tools
