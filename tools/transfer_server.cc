// A stand-alone transfer server for the demo and for trying the agent by hand:
//   transfer_server [-port N] [-record FILE] [-fail-all] [-fail-next N] [-stall-ms N]
//                   [-invalid K] [-stats-seconds N] [-zk CONNSTR -ns PATH]
// It listens on 127.0.0.1 only. With -zk and -ns it announces itself in ZooKeeper as a child of
// PATH. Lines on standard input change its behaviour while it runs: "fail-all on|off",
// "fail-next N", "stall-ms N", "invalid K", "stop", "start", "stats", "quit".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "name_announce.h"
#include "serve_loop.h"
#include "transfer_sink.h"

namespace {

void PrintStats(const agent::tools::TransferSink& sink) {
  std::printf("transfer sink: %lld samples in %lld calls (%lld failed)\n",
              static_cast<long long>(sink.samples()), static_cast<long long>(sink.calls()),
              static_cast<long long>(sink.failed_calls()));
  for (const auto& [metric, n] : sink.PerMetric()) {
    std::printf("  %-40s %lld\n", metric.c_str(), static_cast<long long>(n));
  }
  std::fflush(stdout);
}

void Command(agent::tools::TransferSink& sink, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  if (cmd == "fail-all") {
    sink.FailAll(arg == "on");
  } else if (cmd == "fail-next") {
    sink.FailNext(std::atoll(arg.c_str()));
  } else if (cmd == "stall-ms") {
    sink.Stall(std::chrono::milliseconds(std::atoll(arg.c_str())));
  } else if (cmd == "invalid") {
    sink.ReportInvalid(std::atoll(arg.c_str()));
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
  int port = 8433;
  int stats_seconds = 5;
  std::string record, zk, ns;
  bool fail_all = false;
  int64_t fail_next = 0, stall_ms = 0, invalid = 0;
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
    else if (a == "-record")
      record = value();
    else if (a == "-fail-all")
      fail_all = true;
    else if (a == "-fail-next")
      fail_next = std::atoll(value().c_str());
    else if (a == "-stall-ms")
      stall_ms = std::atoll(value().c_str());
    else if (a == "-invalid")
      invalid = std::atoll(value().c_str());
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
  agent::tools::TransferSink sink(record);
  sink.FailAll(fail_all);
  sink.FailNext(fail_next);
  sink.Stall(std::chrono::milliseconds(stall_ms));
  sink.ReportInvalid(invalid);
  if (auto st = sink.Start(port); !st.ok()) {
    std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
    return 1;
  }
  std::printf("transfer sink listening on %s\n", sink.addr().c_str());
  agent::tools::NameAnnouncer announcer;
  if (!zk.empty()) {
    if (auto st = announcer.Announce(zk, ns, "127.0.0.1", static_cast<uint32_t>(sink.port()));
        !st.ok()) {
      std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
      return 1;
    }
    std::printf("transfer sink announced as %s\n", announcer.path().c_str());
  }
  std::fflush(stdout);

  int64_t last_samples = -1;
  agent::tools::ServeLoop([&](const std::string& line) { Command(sink, line); },
                          [&] {
                            if (sink.samples() != last_samples) PrintStats(sink);
                            last_samples = sink.samples();
                          },
                          stats_seconds);
  PrintStats(sink);
  sink.Stop();
  return 0;
}
