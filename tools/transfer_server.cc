// A stand-alone transfer server for the demo and for trying the agent by hand:
//   transfer_server [-port N] [-record FILE] [-fail-all] [-fail-next N] [-stall-ms N]
//                   [-invalid K] [-stats-seconds N]
// It listens on 127.0.0.1 only. Lines on standard input change its behaviour while it runs:
// "fail-all on|off", "fail-next N", "stall-ms N", "invalid K", "stop", "start", "stats", "quit".
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "transfer_sink.h"

namespace {

std::atomic<bool> g_quit{false};

void OnSignal(int) { g_quit = true; }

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
    g_quit = true;
  } else if (!cmd.empty()) {
    std::fprintf(stderr, "unknown command: %s\n", cmd.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8433;
  int stats_seconds = 5;
  std::string record;
  agent::tools::TransferSink* sink_ptr = nullptr;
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
    else {
      std::fprintf(stderr, "unknown flag: %s\n", a.c_str());
      return 2;
    }
  }
  agent::tools::TransferSink sink(record);
  sink_ptr = &sink;
  sink.FailAll(fail_all);
  sink.FailNext(fail_next);
  sink.Stall(std::chrono::milliseconds(stall_ms));
  sink.ReportInvalid(invalid);
  if (auto st = sink.Start(port); !st.ok()) {
    std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
    return 1;
  }
  std::printf("transfer sink listening on %s\n", sink.addr().c_str());
  std::fflush(stdout);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  auto next_stats = std::chrono::steady_clock::now() + std::chrono::seconds(stats_seconds);
  int64_t last_samples = -1;
  std::string pending;
  bool stdin_open = true;
  while (!g_quit) {
    if (stdin_open) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[512];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
          // Standard input ended: keep serving. Descriptor 0 stays open, so no socket takes its
          // number and is read here by mistake.
          stdin_open = false;
        } else {
          pending.append(buf, static_cast<size_t>(n));
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;
               pending.erase(0, nl + 1)) {
            Command(*sink_ptr, pending.substr(0, nl));
          }
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (stats_seconds > 0 && std::chrono::steady_clock::now() >= next_stats) {
      if (sink.samples() != last_samples) PrintStats(sink);
      last_samples = sink.samples();
      next_stats += std::chrono::seconds(stats_seconds);
    }
  }
  PrintStats(sink);
  sink.Stop();
  return 0;
}
