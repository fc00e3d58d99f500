// Samples per second through the gateway into the real stores, beside the same samples written
// straight to each store's remote-write endpoint by a bare client (the store's own ceiling on
// this machine) and beside our transfer server, which only counts (the cost of serving the
// calls alone). Four callers send batches of 1000 values, as agents do; every caller has series
// of its own with timestamps one second apart, so no store refuses anything.
//
// Reports per run: samples/s, CPU-seconds per million samples of the gateway, of the store and
// of the transfer server, and the gateway's peak resident memory. With --soak-seconds S the
// gateway also runs S seconds at a steady rate into VictoriaMetrics and its resident memory is
// sampled every 10 seconds (flat or growing).
//
//   build-bench/bin/gateway_bench [--samples N] [--soak-seconds S]
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "free_port.h"
#include "gateway/mapping.h"
#include "gateway/remote_write.h"
#include "gateway_process.h"
#include "process_cpu.h"
#include "proto/kestrel3.grpc.pb.h"
#include "store_server.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCallers = 4;
constexpr int kBatch = 1000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory (kB) of `pid`: "VmRSS" now, or "VmHWM" the peak.
long MemoryKb(pid_t pid, const char* key) {
  auto text = common::ToString("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return 0;
  const size_t at = text->find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(text->c_str() + at + std::strlen(key) + 1, nullptr, 10);
}

// The batch `round` of caller `caller` of run `run`: kBatch series of its own, all at one
// timestamp, rounds one second apart ending now.
kestrel3::TransferRequest Batch(const std::string& run, int caller, int round, int rounds) {
  kestrel3::TransferRequest req;
  const int64_t ts = static_cast<int64_t>(std::time(nullptr)) - rounds + round;
  for (int i = 0; i < kBatch; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("bench.gateway.value");
    v->set_endpoint("127.0.0.1");
    v->set_tags("run=" + run + ",caller=" + std::to_string(caller) +
                ",series=" + std::to_string(i));
    v->set_value(round * 0.5 + i);
    v->set_timestamp(ts);
    v->set_metrictype("gauge");
    v->set_frequency(1);
  }
  return req;
}

struct Figures {
  double rate = 0;       // samples/s
  double own_cpu = 0;    // CPU-seconds per million samples of the process in front
  double store_cpu = 0;  // of the store
  long peak_kb = 0;      // of the process in front
  int64_t failed_calls = 0;
};

// Runs kCallers threads, each sending `rounds` batches with `send(caller, round)`.
double Drive(int rounds, const std::function<bool(int, int)>& send, int64_t* failed) {
  std::atomic<int64_t> fails{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      for (int r = 0; r < rounds; ++r) {
        if (!send(c, r)) ++fails;
      }
    });
  }
  for (auto& t : threads) t.join();
  *failed = fails;
  return static_cast<double>(kCallers) * rounds * kBatch / Seconds(Clock::now() - start);
}

// Transfer calls to `addr` from kCallers channels.
Figures ThroughTransferCalls(const std::string& addr, const std::string& run, int rounds,
                             pid_t front, pid_t store) {
  std::vector<std::unique_ptr<kestrel3::Transfer::Stub>> stubs;
  for (int c = 0; c < kCallers; ++c) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", c);  // a connection each, as separate agents have
    stubs.push_back(kestrel3::Transfer::NewStub(
        grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args)));
  }
  // The batches are built before the clock starts: the callers' own cost is not measured.
  std::vector<std::vector<kestrel3::TransferRequest>> batches(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    for (int r = 0; r < rounds; ++r) batches[c].push_back(Batch(run, c, r, rounds));
  }
  const double front0 = CpuMs(front), store0 = store > 0 ? CpuMs(store) : 0;
  Figures f;
  f.rate = Drive(
      rounds,
      [&](int c, int r) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        kestrel3::TransferResponse resp;
        return stubs[c]->Update(&ctx, batches[c][r], &resp).ok();
      },
      &f.failed_calls);
  const double million = static_cast<double>(kCallers) * rounds * kBatch / 1e6;
  f.own_cpu = (CpuMs(front) - front0) / 1000 / million;
  if (store > 0) f.store_cpu = (CpuMs(store) - store0) / 1000 / million;
  f.peak_kb = MemoryKb(front, "VmHWM:");
  return f;
}

// The same samples posted straight to the store by a bare remote-write client.
Figures Direct(testing::StoreServer& store, int rounds) {
  gateway::Mapper mapper({}, {});
  std::vector<std::vector<std::string>> bodies(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    for (int r = 0; r < rounds; ++r) {
      kestrel3::TransferRequest req = Batch("direct", c, r, rounds);
      std::vector<gateway::Series> series;
      gateway::MappingTally tally;
      for (const auto& v : req.metricvalues()) mapper.Map(v, &series, &tally);
      bodies[c].push_back(gateway::EncodeWrite(series));
    }
  }
  gateway::StoreOptions opts;
  opts.url = store.remote_write_url();
  std::vector<std::unique_ptr<gateway::StoreClient>> clients;
  for (int c = 0; c < kCallers; ++c)
    clients.push_back(std::make_unique<gateway::StoreClient>(opts));
  std::atomic<bool> never{false};
  const double store0 = CpuMs(store.pid());
  Figures f;
  f.rate = Drive(
      rounds,
      [&](int c, int r) {
        auto a = clients[c]->Post(bodies[c][r], Clock::now() + 30s, never);
        return a.status / 100 == 2;
      },
      &f.failed_calls);
  f.store_cpu = (CpuMs(store.pid()) - store0) / 1000 /
                (static_cast<double>(kCallers) * rounds * kBatch / 1e6);
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("| %-44s | %9.0f | %7.2f | %7.2f | %6.1f | %d |\n", what, f.rate, f.own_cpu,
              f.store_cpu, static_cast<double>(f.peak_kb) / 1024, static_cast<int>(f.failed_calls));
}

int Main(int argc, char** argv) {
  int64_t samples = 2'000'000;
  int soak_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) samples = std::atoll(argv[++i]);
    if (std::strcmp(argv[i], "--soak-seconds") == 0 && i + 1 < argc)
      soak_seconds = std::atoi(argv[++i]);
  }
  const int rounds = static_cast<int>(samples / (kCallers * kBatch));
  std::printf("%d callers, batches of %d, %lld samples per run\n\n", kCallers, kBatch,
              static_cast<long long>(static_cast<int64_t>(rounds) * kCallers * kBatch));
  std::printf(
      "| run | samples/s | front CPU-s/M | store CPU-s/M | front peak MB | failed calls |\n");
  std::printf("|---|---|---|---|---|---|\n");

  testing::TempDir dir;
  {
    // Our transfer server: the calls served and counted, nothing written.
    const int port = testing::FreeLoopbackPort();
    testing::Subprocess sink(
        {TRANSFER_SERVER, "-port", std::to_string(port), "-stats-seconds", "0"}, dir.path());
    std::this_thread::sleep_for(500ms);
    Print("transfer server (counts only)",
          ThroughTransferCalls("127.0.0.1:" + std::to_string(port), "sink", rounds, sink.pid(), 0));
    sink.Signal(SIGTERM);
    sink.Wait(10s);
  }
  for (int which = 0; which < 2; ++which) {
    std::unique_ptr<testing::StoreServer> store;
    if (which == 0) {
      store = std::make_unique<testing::VictoriaMetricsServer>();
    } else {
      store = std::make_unique<testing::PrometheusServer>();
    }
    const char* name = which == 0 ? "VictoriaMetrics" : "Prometheus";
    store->Start();
    Print((std::string(name) + ": bare client, straight").c_str(), Direct(*store, rounds));
    testing::GatewayProcess gw(dir, store->remote_write_url());
    gw.RemoteWrite("max_inflight", "8");
    if (!gw.Start()) {
      std::fprintf(stderr, "gateway did not start:\n%s\n", gw.Stderr().c_str());
      return 1;
    }
    Print((std::string(name) + ": through the gateway").c_str(),
          ThroughTransferCalls(gw.addr(), "gateway", rounds, gw.pid(), store->pid()));
    if (which == 0 && soak_seconds > 0) {
      // A steady 50 000 samples/s from the four callers for the whole soak.
      std::printf("\nsoak, %d s at 50 000 samples/s into %s: resident MB every 10 s:", soak_seconds,
                  name);
      const auto end = Clock::now() + std::chrono::seconds(soak_seconds);
      int round = 0;
      while (Clock::now() < end) {
        const auto tick = Clock::now();
        ThroughTransferCalls(gw.addr(), "soak" + std::to_string(round % 8), 125, gw.pid(), 0);
        std::printf(" %.1f", static_cast<double>(MemoryKb(gw.pid(), "VmRSS:")) / 1024);
        std::fflush(stdout);
        ++round;
        std::this_thread::sleep_until(tick + 10s);
      }
      std::printf("\n\n");
    }
    gw.Stop();
    store->Stop();
  }
  return 0;
}

}  // namespace
}  // namespace agent::bench

int main(int argc, char** argv) { return agent::bench::Main(argc, argv); }
