// The delivery road against our real transfer server on 127.0.0.1: the server goes away while
// samples flow, batches are spooled, it comes back, and every sample arrives.
#include <filesystem>
#include <map>
#include <thread>

#include "common/file.h"
#include "delivery/receive.h"
#include "delivery/spool.h"
#include "delivery/transfer.h"
#include "gtest/gtest.h"
#include "model/records.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"

namespace agent::delivery {
namespace {

using namespace std::chrono_literals;

// No random pauses: the road runs in real time as in production, only without waiting.
class QuickRandom final : public common::Random {
 public:
  int64_t Intn(int64_t) override { return 0; }
  std::string Uuid4() override { return real_.Uuid4(); }

 private:
  common::RealRandom real_;
};

// How often each value of the recorded samples arrived.
std::map<double, int> Arrivals(const std::string& record_file) {
  std::map<double, int> out;
  auto text = common::ToString(record_file);
  if (!text.ok()) return out;
  common::ForEachLine(*text, [&](std::string_view line) {
    model::MetricValue mv;
    if (model::MetricValueFromJson(line, &mv).ok()) ++out[mv.value()];
  });
  return out;
}

TEST(DeliveryIntegrationTest, AServerOutageLosesNoSample) {
  testing::TempDir dir;
  tools::TransferSink sink(dir.Join("received"));
  ASSERT_TRUE(sink.Start().ok());
  config::ConfigStore config;
  config::GlobalConfig cfg;
  cfg.ip = "127.0.0.1";
  cfg.transfer.addr = sink.addr();
  cfg.transfer.timeout = 2;
  cfg.package.size = 50;
  cfg.resend.enabled = true;
  cfg.resend.splittime = 1;
  cfg.resend.retentiontime = 3600;
  cfg.resend.datadir = dir.Join("spool");
  config.Replace(cfg);

  common::RealClock clock;
  QuickRandom random;
  TransferStats stats;
  GrpcCache pool(clock, [](const std::string&) { return absl::StatusOr<std::set<std::string>>(); });
  TransferClient client(
      config, pool, [](const std::string&) { return std::nullopt; }, random, stats);
  Spool spool(config, clock, random, stats,
              [&](MetricValues* v, bool gray, int retry, std::stop_token st) {
                return gray ? client.UpdateGary(v, st) : client.Update(v, retry, st);
              });
  ReceiveData rd(
      config, clock, random, stats, spool,
      BatchSenders{[&](MetricValues* v, int retry, std::stop_token st) {
                     return client.Update(v, retry, st);
                   },
                   [&](MetricValues* v, std::stop_token st) { return client.UpdateGary(v, st); }},
      10000);
  std::jthread consumer([&](std::stop_token st) { rd.StoreMetricValue(st); });
  std::jthread timer([&](std::stop_token st) { rd.PackageDataTimer(1, st); });
  std::jthread refill([&](std::stop_token st) { spool.FillPointTimmer(cfg.resend.datadir, st); });

  constexpr int kSamples = 3000;
  for (int i = 0; i < kSamples; ++i) {
    if (i == 1000) sink.Stop();  // the server goes away while samples flow
    if (i == 2000) {
      ASSERT_TRUE(sink.Start().ok());  // and comes back on the same port
    }
    model::MetricValue mv;
    mv.set_metric("sys.host.test");
    mv.set_value(i);
    ASSERT_TRUE(rd.Put(std::move(mv)));
    if (i % 100 == 0) std::this_thread::sleep_for(20ms);
  }
  std::map<double, int> arrived;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        arrived = Arrivals(dir.Join("received"));
        return arrived.size() >= static_cast<size_t>(kSamples);
      },
      60s))
      << "distinct values arrived: " << arrived.size() << " of " << kSamples;
  int extra = 0;
  for (int i = 0; i < kSamples; ++i) {
    ASSERT_GE(arrived[i], 1) << "value " << i << " never arrived";
    extra += arrived[i] - 1;
  }
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kSamples)) << "values that were never produced";
  // A second copy comes only from a call the server answered as the outage began: at most one
  // chunk's worth, never a spool file sent again from its start.
  EXPECT_LE(extra, static_cast<int>(Spool::kChunk));
  EXPECT_GT(stats.TransferRetryNum, 0);  // the outage was met, and batches were spooled
  EXPECT_TRUE(testing::PollUntil([&] {
    return !std::filesystem::exists(cfg.resend.datadir) ||
           std::filesystem::is_empty(cfg.resend.datadir);
  })) << "the spool should be delivered and empty";
  rd.Stop();
}

}  // namespace
}  // namespace agent::delivery
