// The real agent collecting this host's metrics and delivering them to our transfer server.
#include <signal.h>

#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host_view.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using testing::PollUntil;
using testing::ReadFile;
using testing::Subprocess;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kAgent = AGENT_BINARY;

// Every group on a one-second interval, batches sent every second, the caps off.
std::string CollectingConfig(const TempDir& dir, const std::string& transfer_addr) {
  return R"({"ip": "127.0.0.1", "zk": "", "hostroot": ")" + testing::HostView(dir.Join("host")) +
         R"(", "plugin": {}, "heartbeat": {},
    "transfer": {"enabled": true, "addr": ")" +
         transfer_addr + R"(", "interval": 1, "timeout": 5},
    "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1},
    "log": {"logdir": ")" +
         dir.Join("log") + R"(", "logprefix": "agent", "loglevel": "INFO"},
    "limit": {"cpu_disable": true, "memory_disable": true}, "collector": {}, "http": {},
    "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
    "resend": {"enabled": true, "splittime": 300, "retentiontime": 86400,
               "datadir": ")" +
         dir.Join("spool") + R"("}})";
}

const char* const kFamilies[] = {"sys.host.cpu.usage", "sys.host.memory.used",
                                 "sys.host.loadavg1min", "sys.host.open.file.used"};

TEST(CollectionTest, HostMetricsArriveAtTheTransferServerStamped) {
  TempDir dir;
  tools::TransferSink sink(dir.Join("received.jsonl"));
  ASSERT_TRUE(sink.Start().ok());
  std::string cfg = dir.Write("cfg.json", CollectingConfig(dir, sink.addr()));
  Subprocess p({kAgent, "-c", cfg}, dir.path(), dir.path());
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
  ASSERT_TRUE(
      PollUntil([&] { return p.Stdout().find("start agent success") != std::string::npos; }, 20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace agent
