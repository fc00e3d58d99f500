// A stand-alone heartbeat server for the demo and for trying the agent without a back end:
//   heartbeat_server [-port N] [-answers FILE] [-record FILE] [-fail-all] [-fail-next N]
//                    [-stall-ms N] [-stats-seconds N] [-zk CONNSTR -ns PATH]
// It listens on 127.0.0.1 only and answers from FILE (see heartbeat_sink.h), read again when it
// changes. With -zk and -ns it announces itself in ZooKeeper as a child of PATH. Lines on
// standard input change its behaviour while it runs: "fail-all on|off", "fail-next N",
// "stall-ms N", "stop", "start", "stats", "quit".
#include <cstdio>
#include <string>

#include "heartbeat_sink.h"
#include "server_main.h"

namespace {

void PrintStats(const agent::tools::HeartbeatSink& sink) {
  auto beats = sink.Beats();
  std::printf(
      "heartbeat sink: %lld calls (%lld failed): %zu beats (last count %lld), %zu rule "
      "fetches, %zu item fetches, %zu version reports\n",
      static_cast<long long>(sink.calls()), static_cast<long long>(sink.failed_calls()),
      beats.size(), static_cast<long long>(beats.empty() ? 0 : beats.back().count()),
      sink.KlogRequests().size(), sink.ItemRequests().size(), sink.Versions().size());
  if (std::string err = sink.answers_error(); !err.empty()) {
    std::printf("  answer file refused, previous answers in force: %s\n", err.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  agent::tools::ServerMain server("heartbeat sink", 8434, 10);
  std::string answers;
  server.Flag("-answers", [&](const std::string& v) { answers = v; });
  if (!server.Parse(argc, argv)) return 2;
  agent::tools::HeartbeatSink sink(answers, server.record());
  return server.Serve(
      sink, [&] { PrintStats(sink); }, [&] { return sink.calls(); });
}
