// Real agents served by the control plane through ZooKeeper: each gets the rules and plugins of
// the groups its address falls in, follows edits of the group files and of the scripts, and
// shows up in "/metrics" while it beats and after it went silent.
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "agent_registry.h"
#include "answer_book.h"
#include "common/file.h"
#include "control_plane.h"
#include "e2e_agent.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "httplib.h"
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
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

// The directories of `dir` and the download base of `http_port`.
tools::AnswerBook::Options Dirs(const TempDir& dir, int http_port) {
  tools::AnswerBook::Options o;
  o.groups_dir = dir.Join("groups");
  o.scripts_dir = dir.Join("scripts");
  o.download_base = "http://127.0.0.1:" + std::to_string(http_port) + "/scripts/";
  return o;
}

// One control plane (heartbeat service announced in ZooKeeper under `ns`, HTTP on a free
// port), a transfer sink recording every sample, and the directories it reads.
struct Fleet {
  explicit Fleet(const std::string& ns, std::chrono::seconds beat_interval = 60s)
      : http_port(testing::FreeLoopbackPort()),
        book(std::make_shared<tools::AnswerBook>(Dirs(dir, http_port), clock)),
        registry(clock, 1000),
        hbs(book, "", &registry, &calls),
        http(clock, {*book, registry, calls, beat_interval}),
        transfer(dir.Join("received.jsonl")),
        ns(ns) {
    ::setenv("no_proxy", "127.0.0.1", 1);
    std::filesystem::create_directories(dir.Join("groups"));
    std::filesystem::create_directories(dir.Join("scripts"));
    EXPECT_TRUE(hbs.Start().ok());
    EXPECT_TRUE(http.Start("127.0.0.1", http_port).ok());
    EXPECT_TRUE(transfer.Start().ok());
    testing::ZkServer::Shared().Create(ns + "/h1", testing::NameNode("127.0.0.1", hbs.port()));
  }

  // Written whole and renamed into place, as an operator's tools do.
  void Put(const std::string& rel, const std::string& text) {
    dir.Write(rel + ".tmp", text);
    std::filesystem::rename(dir.Join(rel + ".tmp"), dir.Join(rel));
  }

  // An agent at `ip` with a host root and plugin directory of its own in `home`, fetching its
  // monitor items every second and sending every second.
  AgentConfig Agent(const TempDir& home, const std::string& ip) {
    std::filesystem::copy(testing::FixturePath("host_basic"), home.Join("host"),
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(home.Join("plugins"));
    return AgentConfig(home)
        .Ip(ip)
        .Zk(testing::ZkServer::Shared().connstr())
        .HostRoot(home.Join("host"))
        .Set("plugin", R"({"dir": ")" + home.Join("plugins") + R"(/"})")
        .Set("heartbeat", R"({"ns": ")" + ns + R"(", "timeout": 5, "interval": 1,
                             "alive_interval": 1})")
        .Set("transfer", R"({"enabled": true, "addr": ")" + transfer.addr() +
                             R"(", "interval": 1, "timeout": 5})")
        .Set("package", R"({"size": 100, "frequency": 1, "queuelen": 1000})");
  }

  // Samples of `metric` (and `tags` when given) the sink received from `ip`.
  int Received(const std::string& ip, const std::string& metric, const std::string& tags = "") {
    const std::string text = ReadFile(dir.Join("received.jsonl"));
    const std::string want = R"("Metric":")" + metric + R"(","Endpoint":")" + ip + R"(")" +
                             (tags.empty() ? "" : R"(,"Tags":")" + tags + R"(")");
    int n = 0;
    for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) ++n;
    return n;
  }

  std::string Get(const std::string& path) {
    httplib::Client c("127.0.0.1", http_port);
    auto r = c.Get(path);
    return r ? r->body : "";
  }

  TempDir dir;
  common::RealClock clock;
  const int http_port;
  std::shared_ptr<tools::AnswerBook> book;
  tools::AgentRegistry registry;
  tools::CallCounters calls;
  tools::HeartbeatSink hbs;
  tools::ControlPlaneHttp http;
  tools::TransferSink transfer;
  const std::string ns;
};

// A plugin script printing one value.
std::string Script(int value) {
  return "#!/bin/sh\necho '[{\"Tags\": \"v=1\", \"Value\": " + std::to_string(value) + "}]'\n";
}

// A group file: its hosts, one rule and one plugin item (digest left to the server).
std::string GroupFile(const std::string& hosts, int rule_id, const std::string& rule,
                      const std::vector<std::pair<std::string, std::string>>& plugins) {
  std::string items;
  int id = 1;
  for (const auto& [script, metric] : plugins) {
    if (!items.empty()) items += ",";
    items += R"({"Id": )" + std::to_string(id++) + R"(, "Frequency": 1, "ScriptName": ")" + script +
             R"(", "MetricName": ")" + metric + R"(", "ScriptTimeout": 5})";
  }
  return R"({"Hosts": )" + hosts + R"(, "KlogConfs": [{"Id": )" + std::to_string(rule_id) +
         R"(, "Name": ")" + rule + R"( pattern", "ShortName": ")" + rule +
         R"("}], "MonitorItems": [)" + items + "]}";
}

TEST(ControlPlaneE2eTest, AgentsGetTheirGroupsAnswersAndFollowEditsOfGroupsAndScripts) {
  Fleet fleet("/e2e-cp-groups/heartbeat");
  fleet.Put("scripts/two.sh", Script(2));
  fleet.Put("scripts/four.sh", Script(4));
  fleet.Put("scripts/all.sh", Script(1));
  fleet.Put("scripts/twob.sh", Script(3));
  fleet.Put("groups/10-two.json",
            GroupFile(R"(["127.0.0.2"])", 2, "rule_two", {{"two.sh", "cp.two"}}));
  fleet.Put("groups/20-four.json",
            GroupFile(R"(["127.0.0.4/32"])", 4, "rule_four", {{"four.sh", "cp.four"}}));
  fleet.Put("groups/30-all.json", GroupFile(R"(["*"])", 1, "rule_all", {{"all.sh", "cp.all"}}));

  TempDir home2, home4;
  E2eAgent two(fleet.Agent(home2, "127.0.0.2"));
  E2eAgent four(fleet.Agent(home4, "127.0.0.4"));
  auto said = [&] {
    return "\nagent .2 said:\n" + two.Stderr() + "\nits log:\n" + two.Logs().substr(0, 4000) +
           "\nagent .4 said:\n" + four.Stderr() + "\n/groups: " + fleet.Get("/groups");
  };

  // Each agent runs its group's plugin and the one for everybody, and applies their rules (a
  // quiet rule's 0 is sent every interval).
  struct Want {
    std::string ip, metric, tags;
  } wants[] = {
      {"127.0.0.2", "cp.two", "v=1"},
      {"127.0.0.2", "cp.all", "v=1"},
      {"127.0.0.2", "sys.host.kernel.log", "type=rule_two"},
      {"127.0.0.2", "sys.host.kernel.log", "type=rule_all"},
      {"127.0.0.4", "cp.four", "v=1"},
      {"127.0.0.4", "cp.all", "v=1"},
      {"127.0.0.4", "sys.host.kernel.log", "type=rule_four"},
      {"127.0.0.4", "sys.host.kernel.log", "type=rule_all"},
  };
  for (const Want& w : wants) {
    ASSERT_TRUE(PollUntil([&] { return fleet.Received(w.ip, w.metric, w.tags) > 0; }, 40s))
        << "waiting for " << w.metric << " " << w.tags << " from " << w.ip << said();
  }
  EXPECT_EQ(fleet.Received("127.0.0.2", "cp.four"), 0);
  EXPECT_EQ(fleet.Received("127.0.0.2", "sys.host.kernel.log", "type=rule_four"), 0);
  EXPECT_EQ(fleet.Received("127.0.0.4", "cp.two"), 0);
  EXPECT_EQ(fleet.Received("127.0.0.4", "sys.host.kernel.log", "type=rule_two"), 0);

  // While they run: .2's group switches to another script; .4's file is broken; the group for
  // everybody adds a script that is not there yet (an item without a digest, which agents
  // leave aside).
  fleet.Put("groups/10-two.json",
            GroupFile(R"(["127.0.0.2"])", 2, "rule_two", {{"twob.sh", "cp.twob"}}));
  fleet.Put("groups/20-four.json", R"({"Hosts": ["127.0.0.4/32"], "MonitorItems": [{"Id": )");
  fleet.Put("groups/30-all.json",
            GroupFile(R"(["*"])", 1, "rule_all", {{"all.sh", "cp.all"}, {"late.sh", "cp.late"}}));
  ASSERT_TRUE(PollUntil([&] { return fleet.Received("127.0.0.2", "cp.twob", "v=1") > 0; }, 30s))
      << "waiting for .2 to run its group's new plugin" << said();
  EXPECT_THAT(fleet.Get("/groups"),
              HasSubstr(R"("File":"20-four.json","InForce":true,"Error":"json)"));
  // .4 keeps the answers of its broken group: its plugin goes on running.
  const int four_runs = fleet.Received("127.0.0.4", "cp.four");
  EXPECT_TRUE(
      PollUntil([&] { return fleet.Received("127.0.0.4", "cp.four") >= four_runs + 2; }, 20s))
      << "waiting for .4's plugin to go on running" << said();

  // The script dropped in: both agents fetch it from the control plane, check it against the
  // digest the control plane computed, and run it.
  fleet.Put("scripts/late.sh", Script(5));
  for (const char* ip : {"127.0.0.2", "127.0.0.4"}) {
    EXPECT_TRUE(PollUntil([&] { return fleet.Received(ip, "cp.late", "v=1") > 0; }, 30s))
        << "waiting for " << ip << " to run the dropped script" << said();
  }
  EXPECT_EQ(ReadFile(home4.Join("plugins/late.sh")), Script(5));

  // A changed script: a new digest, fetched again, and its new value arrives.
  fleet.Put("scripts/twob.sh", Script(7));
  EXPECT_TRUE(PollUntil(
      [&] {
        return ReadFile(fleet.dir.Join("received.jsonl"))
                   .find(R"("Metric":"cp.twob","Endpoint":"127.0.0.2","Tags":"v=1","Value":7)") !=
               std::string::npos;
      },
      30s))
      << "waiting for the changed script's value" << said();
  EXPECT_EQ(ReadFile(home2.Join("plugins/twob.sh")), Script(7));
  EXPECT_EQ(fleet.Received("127.0.0.4", "cp.twob"), 0);

  ASSERT_TRUE(two.Started());
  ASSERT_TRUE(four.Started());
  EXPECT_EQ(two.Stop(), 0);
  EXPECT_EQ(four.Stop(), 0);
}

// The value of one series in an exposition; -1 when absent.
double Series(const std::string& text, const std::string& series) {
  const std::string head = series + " ";
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + head.size()));
  }
  return -1;
}

TEST(ControlPlaneE2eTest, MetricsShowAnAgentsBeatsAndVersionThenItsSilence) {
  Fleet fleet("/e2e-cp-metrics/heartbeat", 1s);
  TempDir home;
  E2eAgent agent(fleet.Agent(home, "127.0.0.3"));
  const std::string beats = R"(kestrel3_agent_beats_total{ip="127.0.0.3"})";
  const std::string last = R"(kestrel3_agent_last_beat_timestamp_seconds{ip="127.0.0.3"})";

  ASSERT_TRUE(PollUntil([&] { return Series(fleet.Get("/metrics"), beats) >= 2; }, 20s))
      << "waiting for two beats; agent said:\n"
      << agent.Stderr();
  const double seen = Series(fleet.Get("/metrics"), beats);
  ASSERT_TRUE(PollUntil([&] { return Series(fleet.Get("/metrics"), beats) > seen; }, 10s))
      << "waiting for the beat count to rise past " << seen;
  testing::RunResult version = testing::RunToEnd({AGENT_BINARY, "-v"}, home.path());
  ASSERT_EQ(version.status, 0);
  const std::string info = R"(kestrel3_agent_version_info{ip="127.0.0.3",version=")" +
                           std::string(common::TrimSpace(version.out)) + R"("} 1)";
  ASSERT_TRUE(PollUntil([&] { return fleet.Get("/metrics").find(info) != std::string::npos; }, 10s))
      << "waiting for " << info << " in\n"
      << fleet.Get("/metrics");
  EXPECT_EQ(Series(fleet.Get("/metrics"), "kestrel3_agents_alive"), 1);

  ASSERT_TRUE(agent.Started());
  ASSERT_EQ(agent.Stop(), 0);
  // Silent now: its last beat stays where it was while the time since it grows past three beat
  // intervals, and it no longer counts as alive.
  const std::string stopped = fleet.Get("/metrics");
  const double at_stop = Series(stopped, last);
  const double beats_at_stop = Series(stopped, beats);
  auto age = [&] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           Series(fleet.Get("/metrics"), last);
  };
  ASSERT_TRUE(PollUntil([&] { return age() > 3.5; }, 10s)) << "waiting for the age to pass 3.5 s";
  const std::string silent = fleet.Get("/metrics");
  EXPECT_EQ(Series(silent, last), at_stop);
  EXPECT_EQ(Series(silent, beats), beats_at_stop);
  EXPECT_EQ(Series(silent, "kestrel3_agents_alive"), 0);
  EXPECT_GE(
      Series(silent, R"(kestrel3_heartbeat_calls_total{method="heartbeat_alive",outcome="ok"})"),
      beats_at_stop);
  EXPECT_THAT(fleet.Get("/hosts"), HasSubstr(R"("Ip":"127.0.0.3")"));

  testing::TempDir check;
  const std::string file = check.Write("metrics.txt", silent);
  testing::RunResult r = testing::RunToEnd(
      {"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", file}, check.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\nexposition:\n" << silent;
}

}  // namespace
}  // namespace agent
