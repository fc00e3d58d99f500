// Name-service figures against a real ZooKeeper server on 127.0.0.1: how long a child added or
// removed in ZooKeeper takes to show in GetAllInstance (the watch at work), and what a
// GetInstance call costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "discovery/name_service.h"
#include "log/logger.h"
#include "zk_server.h"

namespace {

using agent::discovery::NameService;

struct Fixture {
  Fixture() {
    agent::log::InitLogger("/tmp/agent_name_service_bench_log", "agent", ".log", 50, "ERROR");
    server.Start();
    for (int i = 1; i <= 3; ++i) {
      server.Create("/bench/transfer/t" + std::to_string(i),
                    agent::testing::NameNode("127.0.0.1", 8000 + i));
    }
    agent::config::GlobalConfig cfg;
    cfg.zk = server.connstr();
    cfg.transfer.ns = "/bench/transfer";
    cfg.heartbeat.ns = "/bench/heartbeat";
    server.Create("/bench/heartbeat");
    store.Replace(cfg);
    ns = std::make_unique<NameService>(store, clock, random);
    ns->InitNameService();
  }
  size_t Count() {
    auto all = ns->GetAllInstance(agent::discovery::kTransferNs);
    return all.ok() ? all->size() : 0;
  }
  agent::testing::ZkServer server;
  agent::common::RealClock clock;
  agent::common::RealRandom random;
  agent::config::ConfigStore store;
  std::unique_ptr<NameService> ns;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_GetInstance(benchmark::State& state) {
  NameService& ns = *F().ns;
  for (auto _ : state) benchmark::DoNotOptimize(ns.GetInstance(agent::discovery::kTransferNs));
}
BENCHMARK(BM_GetInstance)->Threads(1)->Threads(2);

// One iteration: add a child (or remove it again) and wait until the cache shows it.
void BM_WatchDelay(benchmark::State& state) {
  Fixture& f = F();
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    bool add = n++ % 2 == 0;
    size_t want = add ? 4 : 3;
    auto t0 = std::chrono::steady_clock::now();
    if (add) {
      f.server.Create("/bench/transfer/extra", agent::testing::NameNode("127.0.0.1", 9000));
    } else {
      f.server.Delete("/bench/transfer/extra");
    }
    while (f.Count() != want) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(d.count());
    ms.push_back(d.count() * 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_WatchDelay)->UseManualTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
