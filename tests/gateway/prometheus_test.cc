// The writer against the real stores, Debian's Prometheus and VictoriaMetrics: samples a store
// refuses for good do not keep the good ones of the same call out, and what is written can be
// queried back, also after the store went away and came back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/stats.h"
#include "gateway/writer.h"
#include "make_series.h"
#include "store_server.h"
#include "subprocess.h"

namespace agent::gateway {
namespace {

using std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Counted(const GatewayStats& stats, const std::string& series) {
  const std::string text = "\n" + stats.Render();
  const std::string key = "\nkestrel3_gateway_" + series + " ";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
}

WriteOutcome WriteAll(Writer& writer, const std::vector<Series>& series) {
  auto lease = writer.TryAcquire();
  EXPECT_TRUE(lease);
  if (!lease) return {};
  return writer.Write(*lease, series, steady_clock::now() + std::chrono::seconds(30));
}

// Prometheus without an out-of-order window refuses a whole write for one sample older than its
// series' newest and for one before its writable range; the writer stores every other sample.
TEST(PrometheusStoreTest, BadSamplesAreRefusedAloneAndTheRestStored) {
  testing::PrometheusServer prometheus;
  prometheus.Start();
  GatewayStats stats;
  StoreOptions options;
  options.url = prometheus.remote_write_url();
  Writer writer(options, 1000, 1, stats);

  const int64_t now = NowMs();
  ASSERT_EQ(WriteAll(writer, {MakeSeries("gw_newest", {{"host", "x"}}, 1, now)}).stored, 1);

  std::vector<Series> batch;
  for (int i = 0; i < 10; ++i)
    batch.push_back(MakeSeries("gw_good", {{"i", std::to_string(i)}}, i, now));
  batch.insert(batch.begin() + 3, MakeSeries("gw_newest", {{"host", "x"}}, 99, now - 60'000));
  batch.insert(batch.begin() + 8, MakeSeries("gw_old", {{"host", "y"}}, 5, now - 86'400'000));
  const WriteOutcome out = WriteAll(writer, batch);

  EXPECT_FALSE(out.retry) << out.retry_reason;
  EXPECT_EQ(out.stored, 10);
  EXPECT_EQ(out.refused, 2);
  EXPECT_FALSE(out.first_refusal.empty());
  EXPECT_EQ(Counted(stats, "samples_refused_total{reason=\"out_of_order\"}"), 1);
  EXPECT_EQ(Counted(stats, "samples_refused_total{reason=\"out_of_bounds\"}"), 1);

  // What the store holds, asked of the store.
  std::vector<testing::StoreSample> good, newest;
  EXPECT_TRUE(testing::PollUntil([&] {
    auto r = prometheus.Query("gw_good[1h]", now);
    if (r.ok()) good = *r;
    return good.size() == 10;
  })) << "waited for the 10 good samples in Prometheus; it holds "
      << good.size();
  auto r = prometheus.Query("gw_newest[1h]", now);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().value, 1);
  auto old = prometheus.SeriesCount("gw_old");
  ASSERT_TRUE(old.ok()) << old.status();
  EXPECT_EQ(*old, 0u);
}

// What the writer sends, VictoriaMetrics keeps with its labels; while the store is down the call
// is to be retried, and once it is back the same writer goes on over a new connection.
TEST(VictoriaMetricsStoreTest, WrittenSamplesAreQueryableAcrossARestart) {
  testing::VictoriaMetricsServer vm;
  vm.Start();
  GatewayStats stats;
  StoreOptions options;
  options.url = vm.remote_write_url();
  Writer writer(options, 1000, 1, stats);
  const int64_t now = NowMs() / 1000 * 1000;

  std::vector<Series> series;
  for (const char* host : {"a", "b", "c"})
    series.push_back(MakeSeries("gw_vm", {{"host", host}, {"zone", "ü-1"}}, 1.5, now));
  ASSERT_EQ(WriteAll(writer, series).stored, 3);

  vm.Stop();
  const WriteOutcome down = WriteAll(writer, {MakeSeries("gw_vm", {{"host", "a"}}, 2, now)});
  EXPECT_TRUE(down.retry);
  EXPECT_EQ(Counted(stats, "store_answers_total{status=\"unreachable\"}"), 1);
  vm.Start();
  ASSERT_EQ(WriteAll(writer, {MakeSeries("gw_vm", {{"host", "a"}, {"zone", "ü-1"}}, 2, now + 1000)})
                .stored,
            1)
      << "after the store came back";

  std::vector<testing::StoreSample> got;
  EXPECT_TRUE(testing::PollUntil([&] {
    auto r = vm.Export("{__name__=\"gw_vm\"}");
    if (r.ok()) got = *r;
    return got.size() == 4;
  })) << "waited for 4 samples in VictoriaMetrics; it holds "
      << got.size();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
    return std::tie(a.labels, a.timestamp_ms) < std::tie(b.labels, b.timestamp_ms);
  });
  ASSERT_EQ(got.size(), 4u);
  const std::map<std::string, std::string> want_a = {
      {"__name__", "gw_vm"}, {"host", "a"}, {"zone", "ü-1"}};
  EXPECT_EQ(got[0].labels, want_a);
  EXPECT_EQ(got[0].value, 1.5);
  EXPECT_EQ(got[0].timestamp_ms, now);
  EXPECT_EQ(got[1].labels, want_a);
  EXPECT_EQ(got[1].value, 2);
  EXPECT_EQ(got[1].timestamp_ms, now + 1000);
  EXPECT_EQ(got[3].labels.at("host"), "c");
}

}  // namespace
}  // namespace agent::gateway
