// JSON reading figures, with no server or network:
//  - BM_DecodeUpdateBody: one "/api/update" body of 100 values (13 kB), the same body as
//    http_bench's, decoded into records.
//  - BM_DecodeUpdateReader/{document,streaming}/N: a body of N values (the 100-value body
//    repeated) through each reader, forced whatever its size: what the choice of the streaming
//    reader for large bodies costs in speed.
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

void BM_DecodeUpdateReader(benchmark::State& state, bool streaming) {
  const std::string hundred = HundredValues();
  std::string body = "[";
  for (int64_t i = 0; i < state.range(0) / 100; ++i) {
    body += (i ? "," : "") + hundred.substr(1, hundred.size() - 2);
  }
  body += "]";
  body.reserve(body.size() + 64);
  for (auto _ : state) {
    http::UpdateBody decoded =
        http::DecodeUpdateBody(body, {.max_values = 1'000'000,
                                      .readable = body.capacity(),
                                      .stream_from = streaming ? size_t{0} : SIZE_MAX});
    if (decoded.kind != http::UpdateBody::kNumbers) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK_CAPTURE(BM_DecodeUpdateReader, document, false)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeUpdateReader, streaming, true)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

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
