// Host names that are not valid UTF-8 or that hold the tag separators reach the transfer server as
// tags it accepts, and the delivery keeps working.
#include <filesystem>
#include <fstream>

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
using testing::FixturePath;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The fixture host with two odd interfaces and a mount point whose name holds a space.
std::string OddHost(const TempDir& dir) {
  const fs::path root = dir.Join("host");
  fs::copy(FixturePath("host_basic"), root, fs::copy_options::recursive);
  WriteFile(root / "proc/net/dev",
            "Inter-|   Receive                            |  Transmit\n"
            " face |bytes packets errs drop fifo frame compressed multicast|bytes packets errs "
            "drop fifo colls carrier compressed\n"
            "e\xff\xfeth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
            "a,b=c: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n");
  WriteFile(root / "proc/mounts", "/dev/sdz1 /mnt/my\\040disk ext4 rw,relatime 0 0\n");
  fs::create_directories(root / "mnt/my disk");
  return root.string();
}

TEST(HostTextTest, OddNamesArriveAsValidTagsAndDeliveryGoesOn) {
  TempDir dir;
  tools::TransferSink sink(dir.Join("received.jsonl"));
  ASSERT_TRUE(sink.Start().ok());
  E2eAgent p(AgentConfig(dir)
                 .HostRoot(OddHost(dir))
                 .Set("transfer", R"({"enabled": true, "addr": ")" + sink.addr() +
                                      R"(", "interval": 1, "timeout": 5})")
                 .Set("interval", testing::kEveryGroupEachSecond)
                 .Set("collector", R"({"filesys": {"mountPoint": {"whitelist": ["^/mnt/"]}}})")
                 .Set("package", R"({"size": 1000, "frequency": 1, "queuelen": 10000})")
                 .Set("resend", R"({"enabled": true, "splittime": 300, "retentiontime": 86400,
                                   "datadir": ")" +
                                    dir.Join("spool") + R"("})"));
  // Each bad byte is one U+FFFD; "," and "=" in a value become "_"; "\040" is a space.
  const std::string bad_iface = R"("Tags":"iface=e)"
                                "\xEF\xBF\xBD\xEF\xBF\xBD"
                                R"(th0")";
  const std::string comma_iface = R"("Tags":"iface=a_b_c")";
  const std::string mount = R"("Tags":"device=/dev/sdz1,mount=/mnt/my disk")";
  const bool all = PollUntil(
      [&] {
        const std::string got = ReadFile(dir.Join("received.jsonl"));
        return got.find(bad_iface) != std::string::npos &&
               got.find(comma_iface) != std::string::npos && got.find(mount) != std::string::npos;
      },
      30s);
  const std::string got = ReadFile(dir.Join("received.jsonl"));
  ASSERT_TRUE(all) << "waiting for the three odd names at the sink; got:\n"
                   << got.substr(0, 3000) << "\nagent stderr:\n"
                   << p.Stderr();
  // Nothing was refused: the server took every batch, and none was spooled.
  EXPECT_EQ(sink.failed_calls(), 0);
  EXPECT_THAT(got, HasSubstr(R"("Metric":"sys.host.disk.df.used.percent")"));
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Stop(15s), 0);
}

}  // namespace
}  // namespace agent
