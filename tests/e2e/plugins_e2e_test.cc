// The real agent given a plugin by our heartbeat server: it fetches the script, runs it and its
// values reach our transfer server.
#include <stdlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/md5.h"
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

// The threads of process `pid`, from its status file; -1 when it cannot be read.
int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The sum of one statistics table, e.g. "kestrel3.collect.plugin.skipped.num", in an
// "/api/stats" answer: {"name{tags}": {"plugin": n, ...}}; with `entries`, how many entries.
int64_t TableSum(const std::string& stats, const std::string& key, bool entries = false) {
  const size_t at = stats.find("\"" + key + "{");
  if (at == std::string::npos) return -1;
  const size_t open = stats.find("\":{", at);
  const size_t close = stats.find('}', open + 3);
  const std::string table = stats.substr(open + 3, close - open - 3);
  int64_t sum = 0;
  const std::regex count(R"(":([0-9]+))");
  for (std::sregex_iterator it(table.begin(), table.end(), count), end; it != end; ++it)
    sum += entries ? 1 : std::stoll((*it)[1]);
  return sum;
}

// 10 000 plugins due every second on two run slots: the agent stays up with a thread count that
// does not follow the number of plugins, and the runs that find no free slot are skipped and
// counted in its statistics. (The refusal of a thread by the system is the pool's unit test:
// a task limit does not hold for root, who runs these tests.)
TEST(PluginsE2eTest, TenThousandPluginsDueEverySecondRunOnTwoSlots) {
  constexpr int kPlugins = 10000;
  constexpr int kSlots = 2;
  TempDir dir;
  const std::string plugin_dir = dir.Join("plugins");
  std::string items;
  for (int i = 0; i < kPlugins; ++i) {
    const std::string name = "p" + std::to_string(i) + ".sh";
    const std::string script = "#!/bin/sh\n# " + std::to_string(i) + "\necho '[]'\n";
    ::chmod(dir.Write("plugins/" + name, script).c_str(), 0755);
    // In place already: nothing is fetched (the address has no server).
    items += std::string(i == 0 ? "" : ",") + R"({"Id": )" + std::to_string(i) +
             R"(, "Frequency": 1, "ScriptName": ")" + name + R"(", "ScriptMD5": ")" +
             common::Md5Hex(script) +
             R"(", "MetricName": "e2e.many", "ReportType": 2, "ScriptTimeout": 5,
                 "DownloadDomainName": "http://127.0.0.1:1/"})";
  }
  ::chmod(plugin_dir.c_str(), 0755);
  dir.Write("answers.json", R"({"MonitorItems": [)" + items + "]}");
  tools::HeartbeatSink hbs(dir.Join("answers.json"));
  ASSERT_TRUE(hbs.Start().ok());
  testing::ZkServer& zk = testing::ZkServer::Shared();
  zk.Create("/e2e-many-plugins/heartbeat/h1", testing::NameNode("127.0.0.1", hbs.port()));
  const int port = testing::FreeLoopbackPort();
  E2eAgent p(AgentConfig(dir)
                 .Ip("127.0.0.2")
                 .Zk(zk.connstr())
                 .Set("log", R"({"loglevel": "ERROR"})")
                 .Set("plugin", R"({"dir": ")" + plugin_dir + R"(/", "max_concurrent": )" +
                                    std::to_string(kSlots) + "}")
                 .Set("heartbeat", R"({"ns": "/e2e-many-plugins/heartbeat", "timeout": 10,
                                      "interval": 2})")
                 .Set("http", R"({"enabled": true, "listen_port": )" + std::to_string(port) + "}"));
  ASSERT_TRUE(p.Started()) << p.Stderr();
  httplib::Client c("127.0.0.1", port);
  auto stats = [&] {
    auto r = c.Get("/api/stats");
    return r && r->status == 200 ? r->body : std::string();
  };
  auto skipped = [&] { return TableSum(stats(), "kestrel3.collect.plugin.skipped.num"); };
  auto ran = [&] { return TableSum(stats(), "kestrel3.collect.plugin.current.latency", true); };
  ASSERT_TRUE(PollUntil([&] { return skipped() > kPlugins; }, 60s))
      << "waiting for a second of skipped runs; stats:\n"
      << stats() << "\nits log:\n"
      << p.Logs();
  const int64_t skipped_then = skipped();
  ASSERT_TRUE(PollUntil([&] { return skipped() > skipped_then + kPlugins / 2; }, 30s))
      << "waiting for the skipped runs to go on being counted";
  EXPECT_GT(ran(), 0) << "some plugins get a slot";
  // Every other part of the agent included; a thread per plugin would be 10 000 more.
  const int threads = ThreadsOf(p.pid());
  EXPECT_GT(threads, kSlots);
  EXPECT_LT(threads, 100);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
