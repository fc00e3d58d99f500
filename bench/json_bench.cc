// JSON reading figures, with no server or network:
//  - BM_DecodeUpdateBody: one "/api/update" body of 100 values (13 kB), the same body as
//    http_bench's, decoded into records.
//  - BM_SpoolLineDecode: spool lines (one MetricValue each, as AppendJson writes them) decoded
//    one at a time, as the refill does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/push.h"
#include "model/records.h"
#include "push_bodies.h"

namespace {

using namespace agent;
using bench::HundredValues;

void BM_DecodeUpdateBody(benchmark::State& state) {
  const std::string body = HundredValues();
  for (auto _ : state) {
    http::UpdateBody decoded = http::DecodeUpdateBody(body);
    if (decoded.kind != http::UpdateBody::kNumbers) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeUpdateBody)->Unit(benchmark::kMicrosecond);

void BM_SpoolLineDecode(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    model::MetricValue mv;
    mv.set_metric("sys.host.cpu.usage");
    mv.set_endpoint("127.0.0.1");
    mv.set_tags("device=sda,mount=/,core=" + std::to_string(i % 16));
    mv.set_value(i * 0.37 + 0.1);
    mv.set_timestamp(1700000000 + i);
    mv.set_metrictype("gauge");
    mv.set_frequency(60);
    std::string line;
    (void)model::AppendJson(mv, &line);
    lines.push_back(std::move(line));
  }
  model::MetricValue mv;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      if (!model::MetricValueFromJson(line, &mv).ok()) state.SkipWithError("not decoded");
    }
    benchmark::DoNotOptimize(mv);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_SpoolLineDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
