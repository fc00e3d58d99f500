// The heartbeat server, from trying the agent without a back end to the fleet's control plane:
//   heartbeat_server [-listen HOST] [-port N] [-answers FILE] [-answers-dir DIR]
//                    [-scripts DIR] [-http HOST:PORT] [-scripts-url URL] [-max-agents N]
//                    [-beat-interval SECONDS] [-record FILE] [-fail-all] [-fail-next N]
//                    [-stall-ms N] [-stats-seconds N] [-zk CONNSTR -ns PATH [-announce-ip IP]]
// It listens on HOST (127.0.0.1 unless given) and answers every host from FILE and each host
// from the group files of DIR it falls in (answer_book.h); both may be given, FILE then comes
// first, as a group for every host. With -http it serves "/metrics", "/hosts", "/groups" and,
// with -scripts, "/scripts/<name>" (control_plane.h), remembers each agent's beats and version
// (at most -max-agents, 200000 by default) and counts an agent alive while its last beat is
// within three -beat-interval (60 seconds). Items naming scripts of the -scripts directory get
// their digests and -scripts-url (default "http://<-http>/scripts/"): give every server of a
// fleet the same URL, and they give the same answers byte for byte. With -zk and -ns it
// announces itself in ZooKeeper as a child of PATH (at -announce-ip, default HOST). Lines on
// standard input change its behaviour while it runs: "fail-all on|off", "fail-next N",
// "stall-ms N", "stop", "start", "stats", "quit".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_registry.h"
#include "answer_book.h"
#include "call_counters.h"
#include "common/clock.h"
#include "common/net.h"
#include "control_plane.h"
#include "heartbeat_sink.h"
#include "log/logger.h"
#include "server_main.h"

namespace {

using agent::tools::HeartbeatSink;

void PrintStats(HeartbeatSink& sink, const agent::tools::AgentRegistry* agents) {
  if (agents != nullptr) {
    std::printf(
        "heartbeat sink: %lld calls (%lld failed): %zu agents remembered (%lld forgotten), %zu "
        "group files refused, %zu scripts served\n",
        static_cast<long long>(sink.calls()), static_cast<long long>(sink.failed_calls()),
        agents->size(), static_cast<long long>(agents->forgotten()), sink.book().groups_refused(),
        sink.book().scripts_served());
  } else {
    auto beats = sink.Beats();
    std::printf(
        "heartbeat sink: %lld calls (%lld failed): %zu beats (last count %lld), %zu rule "
        "fetches, %zu item fetches, %zu version reports\n",
        static_cast<long long>(sink.calls()), static_cast<long long>(sink.failed_calls()),
        beats.size(), static_cast<long long>(beats.empty() ? 0 : beats.back().count()),
        sink.KlogRequests().size(), sink.ItemRequests().size(), sink.Versions().size());
  }
  if (std::string err = sink.answers_error(); !err.empty()) {
    std::printf("  answer file refused, previous answers in force: %s\n", err.c_str());
  }
  std::fflush(stdout);
}

// A whole number in [low, high] from a flag's text; false otherwise.
bool ParseCount(const std::string& text, long long low, long long high, long long* out) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  agent::tools::ServerMain server("heartbeat sink", 8434, 10);
  agent::tools::AnswerBook::Options options;
  std::string http, scripts_url, bad;
  long long max_agents = 200000, beat_interval = 60;
  server.Flag("-answers", [&](const std::string& v) { options.answers_file = v; });
  server.Flag("-answers-dir", [&](const std::string& v) { options.groups_dir = v; });
  server.Flag("-scripts", [&](const std::string& v) { options.scripts_dir = v; });
  server.Flag("-http", [&](const std::string& v) { http = v; });
  server.Flag("-scripts-url", [&](const std::string& v) { scripts_url = v; });
  server.Flag("-max-agents", [&](const std::string& v) {
    if (!ParseCount(v, 1, 100000000, &max_agents)) bad = "-max-agents wants 1 to 100000000";
  });
  server.Flag("-beat-interval", [&](const std::string& v) {
    if (!ParseCount(v, 1, 86400, &beat_interval)) bad = "-beat-interval wants 1 to 86400 seconds";
  });
  if (!server.Parse(argc, argv)) return 2;
  std::string http_host, http_port;
  if (bad.empty() && !http.empty()) {
    long long port = 0;
    if (!agent::common::SplitHostPort(http, &http_host, &http_port).ok() ||
        !ParseCount(http_port, 1, 65535, &port)) {
      bad = "-http wants HOST:PORT, e.g. 127.0.0.1:8435";
    }
  }
  if (bad.empty() && !options.scripts_dir.empty()) {
    if (http.empty()) {
      bad = "-scripts needs -http: the scripts are served there";
    } else if (scripts_url.empty() && (http_host == "0.0.0.0" || http_host == "::")) {
      bad = "-http " + http +
            " listens on every address: give -scripts-url, the address agents "
            "fetch scripts from";
    }
  }
  // A misspelt directory would leave every host without answers, silently.
  for (const std::string* dir : {&options.groups_dir, &options.scripts_dir}) {
    std::error_code ec;
    if (bad.empty() && !dir->empty() && !std::filesystem::is_directory(*dir, ec)) {
      bad = *dir + ": not a directory";
    }
  }
  if (bad.empty() && !scripts_url.empty() && !scripts_url.starts_with("http://") &&
      !scripts_url.starts_with("https://")) {
    bad = "-scripts-url wants an http:// or https:// URL";
  }
  if (!bad.empty()) {
    std::fprintf(stderr, "%s\n", bad.c_str());
    return 2;
  }
  if (scripts_url.empty() && !http.empty()) scripts_url = "http://" + http + "/scripts/";
  if (!scripts_url.empty() && !scripts_url.ends_with("/")) scripts_url += "/";
  options.download_base = scripts_url;

  auto logger = agent::log::Logger::New(2, "", agent::log::kStdFlags);
  logger->SetOutputLevel(agent::log::kLevelInfo);
  agent::log::ReplaceGlogger(logger);

  agent::common::RealClock clock;
  auto book = std::make_shared<agent::tools::AnswerBook>(options, clock);
  book->Refresh();
  // The control plane remembers agents; without -http nothing would show them, and the sink
  // keeps the requests it received instead, as it always did.
  std::unique_ptr<agent::tools::AgentRegistry> agents;
  agent::tools::CallCounters calls;
  if (!http.empty()) {
    agents = std::make_unique<agent::tools::AgentRegistry>(clock, static_cast<size_t>(max_agents));
  }
  HeartbeatSink sink(book, server.record(), agents.get(), &calls);
  std::unique_ptr<agent::tools::ControlPlaneHttp> front;
  if (!http.empty()) {
    front = std::make_unique<agent::tools::ControlPlaneHttp>(
        clock,
        agent::tools::ControlPlaneView{*book, *agents, calls, std::chrono::seconds(beat_interval)});
    if (absl::Status st = front->Start(http_host, std::atoi(http_port.c_str())); !st.ok()) {
      std::fprintf(stderr, "heartbeat sink: -http: %s\n", std::string(st.message()).c_str());
      agent::log::ShutdownLogger();
      return 1;
    }
    std::printf("heartbeat sink: control plane on http://%s/ (metrics, hosts, groups%s)\n",
                http.c_str(), options.scripts_dir.empty() ? "" : ", scripts");
  }
  const int status = server.Serve(
      sink, [&] { PrintStats(sink, agents.get()); }, [&] { return sink.calls(); });
  if (front) front->Stop();
  agent::log::ShutdownLogger();
  return status;
}
