// A stand-alone transfer server for the demo and for trying the agent by hand:
//   transfer_server [-port N] [-record FILE] [-fail-all] [-fail-next N] [-stall-ms N]
//                   [-invalid K] [-stats-seconds N] [-zk CONNSTR -ns PATH]
// It listens on 127.0.0.1 only. With -zk and -ns it announces itself in ZooKeeper as a child of
// PATH. Lines on standard input change its behaviour while it runs: "fail-all on|off",
// "fail-next N", "stall-ms N", "invalid K", "stop", "start", "stats", "quit".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "server_main.h"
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

}  // namespace

int main(int argc, char** argv) {
  agent::tools::ServerMain server("transfer sink", 8433, 5);
  int64_t invalid = 0;
  server.Flag("-invalid", [&](const std::string& v) { invalid = std::atoll(v.c_str()); });
  std::unique_ptr<agent::tools::TransferSink> sink;
  server.Command("invalid",
                 [&](const std::string& v) { sink->ReportInvalid(std::atoll(v.c_str())); });
  if (!server.Parse(argc, argv)) return 2;
  sink = std::make_unique<agent::tools::TransferSink>(server.record());
  sink->ReportInvalid(invalid);
  return server.Serve(
      *sink, [&] { PrintStats(*sink); }, [&] { return sink->samples(); });
}
