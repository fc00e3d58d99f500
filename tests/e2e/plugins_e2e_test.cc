// The real agent given a plugin by our heartbeat server: it fetches the script, runs it and its
// values reach our transfer server.
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "e2e_agent.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "httplib.h"
#include "plugins/script.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "transfer_sink.h"
#include "zk_server.h"

namespace agent {
namespace {

using testing::AgentConfig;
using testing::E2eAgent;
using ::testing::HasSubstr;
using testing::PollUntil;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(PluginsE2eTest, AnAssignedPluginIsFetchedRunAndItsValuesDelivered) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  TempDir dir;
  const std::string script = "#!/bin/sh\necho '[{\"Tags\": \"disk=sda\", \"Value\": 42}]'\n";
  httplib::Server files;
  std::atomic<int> fetched{0};
  files.Get("/e2e.sh", [&](const httplib::Request&, httplib::Response& res) {
    ++fetched;
    res.set_content(script, "text/plain");
  });
  const int files_port = files.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { files.listen_after_bind(); });
  struct StopFiles {
    httplib::Server& s;
    ~StopFiles() { s.stop(); }  // before `serving` joins, also when an assertion ends the test
  } stop_files{files};
  ASSERT_TRUE(PollUntil([&] { return files.is_running(); }, 10s));  // so that stop is not lost

  dir.Write("answers.json", R"({"MonitorItems": [{"Id": 1, "Frequency": 1, "ScriptName": "e2e.sh",
      "ScriptMD5": ")" + plugins::Md5Hex(script) +
                                R"(", "MetricName": "e2e.plugin", "ReportType": 0,
      "ScriptTimeout": 5, "DownloadDomainName": "http://127.0.0.1:)" +
                                std::to_string(files_port) + R"(/"}]})");
  tools::HeartbeatSink hbs(dir.Join("answers.json"));
  ASSERT_TRUE(hbs.Start().ok());
  tools::TransferSink transfer;
  transfer.KeepRequests(true);
  ASSERT_TRUE(transfer.Start().ok());
  testing::ZkServer& zk = testing::ZkServer::Shared();
  zk.Create("/e2e-plugins/heartbeat/h1", testing::NameNode("127.0.0.1", hbs.port()));
  // The directory is missing (the sync makes it) and named without a final "/", as shipped.
  E2eAgent p(AgentConfig(dir)
                 .Ip("127.0.0.2")
                 .Zk(zk.connstr())
                 .Set("plugin", R"({"dir": ")" + dir.Join("plugins") + R"("})")
                 .Set("heartbeat", R"({"ns": "/e2e-plugins/heartbeat", "timeout": 5,
                                      "interval": 1})")
                 .Set("transfer", R"({"enabled": true, "addr": ")" + transfer.addr() +
                                      R"(", "interval": 1, "timeout": 5})"));
  auto plugin_lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : transfer.Requests()) {
      for (const auto& line : r.lines) {
        if (line.find("e2e.plugin") != std::string::npos) out.push_back(line);
      }
    }
    return out;
  };
  ASSERT_TRUE(PollUntil([&] { return plugin_lines().size() >= 2; }, 30s))
      << "agent said:\n"
      << p.Stderr() << "\nits log:\n"
      << p.Logs();
  std::vector<std::string> lines = plugin_lines();
  EXPECT_THAT(lines[0], HasSubstr("disk=sda"));
  EXPECT_THAT(lines[0], HasSubstr("127.0.0.2"));
  EXPECT_THAT(lines[1], HasSubstr("sys.host.plugin.timeout"));
  EXPECT_THAT(lines[1], HasSubstr("plugin=e2e.plugin"));
  EXPECT_EQ(fetched.load(), 1);  // verified, not fetched again, at later runs
  EXPECT_TRUE(std::filesystem::exists(dir.Join("plugins/e2e.sh")));

  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
