// Delivery figures. The transfer server runs as a process of its own on 127.0.0.1, so this
// process's CPU time is the client's alone.
//  - BM_BareClient: a plain gRPC client sending ready-made batches of 1000: the raw limit.
//  - BM_Road: samples put on the receive queue until our server acknowledged them, package.size
//    1000, through the consumer, the batch sender, the transfer call and the pool.
//  - BM_SpoolAppend / BM_SpoolRead: samples appended to a spool file, and read back and decoded
//    by the refill (pauses excluded).
//  - BM_LargeBatchMemory/0 and /1: the peak resident growth of sending 64 MiB of values (16 of
//    about 4 MiB) to our server: /0 in one request of the whole batch, as the client sent it
//    before it sent pieces, /1 through TransferClient::Update, which sends pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "delivery/receive.h"
#include "delivery/spool.h"
#include "delivery/transfer.h"
#include "free_port.h"
#include "log/logger.h"
#include "proto/kestrel3.grpc.pb.h"

extern char** environ;

namespace {

using namespace agent;
using namespace std::chrono_literals;

const int kPort = agent::testing::FreeLoopbackPort();
const std::string kAddr = "127.0.0.1:" + std::to_string(kPort);

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Server {
  Server() {
    std::string port = std::to_string(kPort);
    std::vector<char*> argv = {
        const_cast<char*>(TRANSFER_SERVER),  const_cast<char*>("-port"), port.data(),
        const_cast<char*>("-stats-seconds"), const_cast<char*>("0"),     nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, TRANSFER_SERVER, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(500ms);
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

Server& TheServer() {
  static Server s;  // stopped when the benchmark ends
  return s;
}

delivery::MetricValues Batch(int n) {
  delivery::MetricValues v;
  for (int i = 0; i < n; ++i) {
    auto* mv = v.Add();
    mv->set_metric("sys.host.cpu.usage");
    mv->set_endpoint("127.0.0.1");
    mv->set_tags("core=" + std::to_string(i % 16));
    mv->set_value(12.3 + i);
    mv->set_timestamp(1700000000);
    mv->set_metrictype("gauge");
    mv->set_frequency(60);
  }
  return v;
}

void BM_BareClient(benchmark::State& state) {
  TheServer();
  auto stub =
      kestrel3::Transfer::NewStub(grpc::CreateChannel(kAddr, grpc::InsecureChannelCredentials()));
  kestrel3::TransferRequest req;
  *req.mutable_metricvalues() = Batch(1000);
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    kestrel3::TransferResponse resp;
    if (!stub->Update(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["cpu_s_per_M"] =
      (CpuSeconds() - cpu0) / (static_cast<double>(state.iterations()) * 1000 / 1e6);
}
BENCHMARK(BM_BareClient)->UseRealTime()->Unit(benchmark::kMillisecond);

class NoPauses final : public common::Random {
 public:
  int64_t Intn(int64_t) override { return 0; }
  std::string Uuid4() override { return real_.Uuid4(); }
  common::RealRandom real_;
};

void BM_Road(benchmark::State& state) {
  TheServer();
  config::ConfigStore config;
  config::GlobalConfig cfg;
  cfg.ip = "127.0.0.1";
  cfg.transfer.addr = kAddr;
  cfg.transfer.timeout = 10;
  cfg.package.size = 1000;
  cfg.package.frequency = 1;
  config.Replace(cfg);
  common::RealClock clock;
  NoPauses random;
  delivery::TransferStats stats;
  delivery::GrpcCache pool(
      clock, [](const std::string&) { return absl::StatusOr<std::set<std::string>>(); });
  delivery::TransferClient client(
      config, pool, [](const std::string&) { return std::nullopt; }, random, stats);
  delivery::Spool spool(
      config, clock, random, stats,
      [](delivery::MetricValues*, bool, int, std::stop_token) { return absl::OkStatus(); });
  delivery::ReceiveData rd(
      config, clock, random, stats, spool,
      delivery::BatchSenders{
          [&](delivery::MetricValues* v, int r, std::stop_token st) {
            return client.Update(v, r, st);
          },
          [&](delivery::MetricValues* v, std::stop_token st) { return client.UpdateGary(v, st); }},
      100000);
  std::jthread consumer([&](std::stop_token st) { rd.StoreMetricValue(st); });
  const delivery::MetricValues proto = Batch(1000);
  constexpr int64_t kPerIteration = 200000;
  double cpu = 0;
  for (auto _ : state) {
    // The samples are made outside the measurement, as the collectors make them.
    state.PauseTiming();
    std::vector<std::unique_ptr<model::MetricValue>> samples;
    samples.reserve(kPerIteration);
    for (int64_t i = 0; i < kPerIteration; ++i) {
      samples.push_back(std::make_unique<model::MetricValue>(proto[static_cast<int>(i % 1000)]));
    }
    int64_t target = stats.TransferSuccessNum + kPerIteration;
    state.ResumeTiming();
    double cpu0 = CpuSeconds();
    // Collector groups put their lists of samples; a list here is 100 samples.
    std::vector<std::unique_ptr<model::MetricValue>> list;
    for (size_t k = 0; k < samples.size(); k += 100) {
      list.assign(std::make_move_iterator(samples.begin() + static_cast<std::ptrdiff_t>(k)),
                  std::make_move_iterator(samples.begin() + static_cast<std::ptrdiff_t>(k + 100)));
      rd.PutAll(list);
    }
    while (stats.TransferSuccessNum < target) std::this_thread::sleep_for(100us);
    cpu += CpuSeconds() - cpu0;
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  state.counters["cpu_s_per_M"] =
      cpu / (static_cast<double>(state.iterations() * kPerIteration) / 1e6);
  rd.Stop();
}
BENCHMARK(BM_Road)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

struct SpoolFixture {
  SpoolFixture() {
    dir = std::filesystem::temp_directory_path().string() + "/agent_spool_bench";
    std::filesystem::remove_all(dir);
    config::GlobalConfig cfg;
    cfg.resend.splittime = 0;
    cfg.resend.retentiontime = 1LL << 40;
    cfg.resend.datadir = dir;
    config.Replace(cfg);
  }
  ~SpoolFixture() { std::filesystem::remove_all(dir); }
  std::string dir;
  config::ConfigStore config;
  common::RealClock clock;
  NoPauses random;
  delivery::TransferStats stats;
};

void BM_SpoolAppend(benchmark::State& state) {
  SpoolFixture f;
  delivery::Spool spool(
      f.config, f.clock, f.random, f.stats,
      [](delivery::MetricValues*, bool, int, std::stop_token) { return absl::OkStatus(); });
  const delivery::MetricValues batch = Batch(1000);
  std::filesystem::create_directories(f.dir);
  const std::string path = f.dir + "/1700000000";
  for (auto _ : state) spool.StoreThroughBuff(path, batch);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpoolAppend)->Unit(benchmark::kMillisecond);

void BM_SpoolRead(benchmark::State& state) {
  SpoolFixture f;
  int64_t delivered = 0;
  delivery::Spool spool(f.config, f.clock, f.random, f.stats,
                        [&](delivery::MetricValues* v, bool, int, std::stop_token) {
                          delivered += v->size();
                          return absl::OkStatus();
                        });
  const delivery::MetricValues batch = Batch(1000);
  std::filesystem::create_directories(f.dir);
  const std::string path = f.dir + "/1700000000";
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 200; ++i) spool.StoreThroughBuff(path, batch);
    state.ResumeTiming();
    spool.ReadThroughBuff(path, {});
  }
  state.SetItemsProcessed(state.iterations() * 200000);
  if (delivered != state.iterations() * 200000) state.SkipWithError("lines lost");
}
BENCHMARK(BM_SpoolRead)->Unit(benchmark::kMillisecond);

// A figure of /proc/self/status, in bytes.
int64_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

void BM_LargeBatchMemory(benchmark::State& state) {
  TheServer();
  const bool pieces = state.range(0) == 1;
  config::ConfigStore config;
  config::GlobalConfig cfg;
  cfg.ip = "127.0.0.1";
  cfg.transfer.addr = kAddr;
  cfg.transfer.timeout = 60;
  cfg.transfer.token = "0123456789";
  config.Replace(cfg);
  common::RealClock clock;
  NoPauses random;
  delivery::TransferStats stats;
  delivery::GrpcCache pool(
      clock, [](const std::string&) { return absl::StatusOr<std::set<std::string>>(); });
  delivery::TransferClient client(
      config, pool, [](const std::string&) { return std::nullopt; }, random, stats);
  auto channel = grpc::CreateChannel(kAddr, grpc::InsecureChannelCredentials());
  auto stub = kestrel3::Transfer::NewStub(channel);
  auto send = [&](delivery::MetricValues* values) {
    if (pieces) return client.Update(values, 0).ok();
    // The whole batch in one request, its values lent as the client lent them.
    kestrel3::TransferRequest req;
    req.set_sessionid(random.Uuid4());
    req.set_ip(cfg.ip);
    req.set_token(cfg.transfer.token);
    req.mutable_metricvalues()->Swap(values);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    kestrel3::TransferResponse resp;
    const bool ok = stub->Update(&ctx, req, &resp).ok();
    req.mutable_metricvalues()->Swap(values);
    return ok;
  };
  delivery::MetricValues warm = Batch(10);  // connections made outside the measurement
  if (!send(&warm)) state.SkipWithError("warm-up call failed");
  // 16 values just under 4 MiB each, so the whole stays within the server's 64 MiB cap.
  delivery::MetricValues values = Batch(16);
  for (auto& mv : values) mv.set_tags("k=" + std::string((size_t{4} << 20) - 4096, 'v'));
  int64_t growth = 0;
  for (auto _ : state) {
    // Freed memory the allocator kept would hide what the call touches: give it back first.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const int64_t before = StatusBytes("VmRSS");
    if (!send(&values)) state.SkipWithError("call failed");
    growth = std::max(growth, StatusBytes("VmHWM") - before);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * 64 * (int64_t{1} << 20));
}
BENCHMARK(BM_LargeBatchMemory)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  agent::log::InitLogger("/tmp/agent_delivery_bench_log", "agent", ".log", 50, "ERROR");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
