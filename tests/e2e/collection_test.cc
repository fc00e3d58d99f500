// The real agent collecting this host's metrics and delivering them to our transfer server.
#include "e2e_agent.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

const char* const kFamilies[] = {"sys.host.cpu.usage", "sys.host.memory.used",
                                 "sys.host.loadavg1min", "sys.host.open.file.used"};

TEST(CollectionTest, HostMetricsArriveAtTheTransferServerStamped) {
  TempDir dir;
  tools::TransferSink sink(dir.Join("received.jsonl"));
  ASSERT_TRUE(sink.Start().ok());
  // Every group on a one-second interval, batches sent every second.
  E2eAgent p(AgentConfig(dir)
                 .HostView()
                 .Set("transfer", R"({"enabled": true, "addr": ")" + sink.addr() +
                                      R"(", "interval": 1, "timeout": 5})")
                 .Set("interval", testing::kEveryGroupEachSecond)
                 .Set("package", R"({"size": 1000, "frequency": 1, "queuelen": 10000})")
                 .Set("resend", R"({"enabled": true, "splittime": 300, "retentiontime": 86400,
                                   "datadir": ")" +
                                    dir.Join("spool") + R"("})"));
  bool all = PollUntil(
      [&] {
        auto per = sink.PerMetric();
        for (const char* m : kFamilies) {
          if (per.count(m) == 0) return false;
        }
        return true;
      },
      20s);
  std::string received = ReadFile(dir.Join("received.jsonl"));
  ASSERT_TRUE(all) << "waiting for every family at the sink; got:\n" << received.substr(0, 2000);
  // The whole-host cpu line with its tags, stamped by the scheduler.
  EXPECT_THAT(received, HasSubstr(R"("Metric":"sys.host.cpu.usage","Endpoint":"127.0.0.1",)"
                                  R"("Tags":"cpu=cpu",)"));
  EXPECT_THAT(received, HasSubstr(R"("MetricType":"gauge","Frequency":1})"));
  // Signals are the agent's own once it has started.
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
