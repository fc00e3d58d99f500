// A stand-alone heartbeat server for the demo and for trying the agent without a back end:
//   heartbeat_server [-port N] [-answers FILE] [-record FILE] [-fail-all] [-fail-next N]
//                    [-stall-ms N] [-stats-seconds N] [-zk CONNSTR -ns PATH]
// It listens on 127.0.0.1 only and answers from FILE (see heartbeat_sink.h), read again when it
// changes. With -zk and -ns it announces itself in ZooKeeper as a child of PATH. Lines on
// standard input change its behaviour while it runs: "fail-all on|off", "fail-next N",
// "stall-ms N", "stop", "start", "stats", "quit".
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "heartbeat_sink.h"
#include "name_announce.h"
#include "serve_loop.h"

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

void Command(agent::tools::HeartbeatSink& sink, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  if (cmd == "fail-all") {
    sink.FailAll(arg == "on");
  } else if (cmd == "fail-next") {
    sink.FailNext(std::atoll(arg.c_str()));
  } else if (cmd == "stall-ms") {
    sink.Stall(std::chrono::milliseconds(std::atoll(arg.c_str())));
  } else if (cmd == "stop") {
    sink.Stop();
  } else if (cmd == "start") {
    if (auto st = sink.Start(); !st.ok())
      std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
  } else if (cmd == "stats") {
    PrintStats(sink);
  } else if (cmd == "quit") {
    agent::tools::QuitFlag() = true;
  } else if (!cmd.empty()) {
    std::fprintf(stderr, "unknown command: %s\n", cmd.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8434;
  int stats_seconds = 10;
  std::string answers, record, zk, ns;
  bool fail_all = false;
  int64_t fail_next = 0, stall_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-port")
      port = std::atoi(value().c_str());
    else if (a == "-answers")
      answers = value();
    else if (a == "-record")
      record = value();
    else if (a == "-fail-all")
      fail_all = true;
    else if (a == "-fail-next")
      fail_next = std::atoll(value().c_str());
    else if (a == "-stall-ms")
      stall_ms = std::atoll(value().c_str());
    else if (a == "-stats-seconds")
      stats_seconds = std::atoi(value().c_str());
    else if (a == "-zk")
      zk = value();
    else if (a == "-ns")
      ns = value();
    else {
      std::fprintf(stderr, "unknown flag: %s\n", a.c_str());
      return 2;
    }
  }
  if (zk.empty() != ns.empty()) {
    std::fprintf(stderr, "-zk and -ns go together\n");
    return 2;
  }
  agent::tools::HeartbeatSink sink(answers, record);
  sink.FailAll(fail_all);
  sink.FailNext(fail_next);
  sink.Stall(std::chrono::milliseconds(stall_ms));
  if (auto st = sink.Start(port); !st.ok()) {
    std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
    return 1;
  }
  std::printf("heartbeat sink listening on %s\n", sink.addr().c_str());
  agent::tools::NameAnnouncer announcer;
  if (!zk.empty()) {
    if (auto st = announcer.Announce(zk, ns, "127.0.0.1", static_cast<uint32_t>(sink.port()));
        !st.ok()) {
      std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
      return 1;
    }
    std::printf("heartbeat sink announced as %s\n", announcer.path().c_str());
  }
  std::fflush(stdout);

  int64_t last_calls = -1;
  agent::tools::ServeLoop([&](const std::string& line) { Command(sink, line); },
                          [&] {
                            if (sink.calls() != last_calls) PrintStats(sink);
                            last_calls = sink.calls();
                          },
                          stats_seconds);
  PrintStats(sink);
  sink.Stop();
  return 0;
}
