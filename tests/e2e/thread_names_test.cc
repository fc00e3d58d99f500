// Every long-lived thread of a running agent carries a name that says what it does, so that
// `top -H` and /proc/<pid>/task/*/comm are readable for an operator. gRPC ("grpc_global_tim",
// "default-executo", "event_engine", ...) and libmicrohttpd ("MHD-single") name the threads they
// own; the ZooKeeper client's two threads take "zk-client" from the scope that starts them.
// The collector groups and history refreshes share one scheduling thread and a fixed pool, so
// the number of threads does not grow with the groups.
#include <filesystem>
#include <iostream>
#include <set>

#include "e2e_agent.h"
#include "free_port.h"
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
using testing::PollUntil;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

// tid -> name of every thread of `pid` but the main one.
std::map<std::string, std::string> ThreadNames(pid_t pid, std::string* main_name) {
  std::map<std::string, std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string comm = ReadFile(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (e.path().filename() == std::to_string(pid)) {
      *main_name = comm;
    } else {
      names[e.path().filename()] = comm;
    }
  }
  return names;
}

// Everything switched on: name service, delivery with spool, every collector group at one
// second, heartbeat, plugins, the local API with a push in flight.
TEST(ThreadNamesTest, NoThreadKeepsTheProgramsName) {
  TempDir dir;
  tools::TransferSink sink(dir.Join("received.jsonl"));
  ASSERT_TRUE(sink.Start().ok());
  tools::HeartbeatSink hbs(dir.Join("answers.json"));
  ASSERT_TRUE(hbs.Start().ok());
  testing::ZkServer& zk = testing::ZkServer::Shared();
  zk.Create("/e2e-names/transfer/t1", testing::NameNode("127.0.0.1", sink.port()));
  zk.Create("/e2e-names/heartbeat/h1", testing::NameNode("127.0.0.1", hbs.port()));
  const int port = testing::FreeLoopbackPort();
  E2eAgent p(AgentConfig(dir)
                 .Ip("127.0.0.2")
                 .Zk(zk.connstr())
                 .HostView()
                 .Set("plugin", R"({"dir": ")" + dir.Join("plugins") + R"("})")
                 .Set("heartbeat", R"({"ns": "/e2e-names/heartbeat", "timeout": 5,
                                      "alive_interval": 1, "interval": 1})")
                 .Set("transfer", R"({"enabled": true, "ns": "/e2e-names/transfer", "interval": 1,
                                     "timeout": 5})")
                 .Set("interval", testing::kEveryGroupEachSecond)
                 .Set("http", R"({"enabled": true, "listen_port": )" + std::to_string(port) + "}")
                 .Set("package", R"({"size": 1000, "frequency": 1, "queuelen": 10000})")
                 .Set("resend", R"({"enabled": true, "datadir": ")" + dir.Join("spool") + R"("})"));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(PollUntil([&] { return hbs.Beats().size() >= 2 && sink.samples() > 0; }, 20s))
      << "waiting for beats and samples";
  // A push runs on an HTTP worker thread.
  httplib::Client http("127.0.0.1", port);
  auto pushed = http.Post("/api/update",
                          R"([{"Metric": "app.a.b", "Endpoint": "127.0.0.2", "Value": 1,
                               "Timestamp": 1700000000}])",
                          "application/json");
  ASSERT_TRUE(pushed);

  std::string main_name;
  auto names = ThreadNames(p.pid(), &main_name);
  EXPECT_EQ(main_name, "agent") << "the process keeps its name for ps and pgrep";
  std::string all, unnamed;
  for (const auto& [tid, name] : names) {
    all += tid + " " + name + "\n";
    if (name == "agent") unnamed += tid + "\n";
  }
  EXPECT_EQ(unnamed, "") << "threads still named after the program:\n"
                         << unnamed << "all:\n"
                         << all;
  std::set<std::string> distinct;
  for (const auto& [tid, name] : names) distinct.insert(name);
  for (const char* want : {"batch-sender", "batch-timer", "spool-refill", "col-sched", "col-pool-1",
                           "hb-alive", "log-writer", "signals", "http-worker", "zk-client"}) {
    EXPECT_TRUE(distinct.count(want)) << want << " missing; all:\n" << all;
  }

  // Ours apart from the libraries' (gRPC's, libmicrohttpd's, the ZooKeeper client's), for the
  // record; the collection threads are exactly the scheduler and its pool, whatever the groups.
  auto library = [](const std::string& name) {
    for (std::string_view prefix : {"grpc", "default-executo", "event_engine", "timer_manager",
                                    "resolver", "MHD", "zk-client"}) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  };
  std::multiset<std::string> ours{main_name}, theirs, collection;
  for (const auto& [tid, name] : names) {
    (library(name) ? theirs : ours).insert(name);
    if (name.starts_with("col-") || name.starts_with("hist-")) collection.insert(name);
  }
  auto list = [](const std::multiset<std::string>& set) {
    std::string out;
    for (const std::string& n : set) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  std::cout << "threads: " << names.size() + 1 << "; ours " << ours.size() << ": " << list(ours)
            << "\nlibraries' " << theirs.size() << ": " << list(theirs) << "\n";
  EXPECT_EQ(collection,
            (std::multiset<std::string>{"col-sched", "col-pool-1", "col-pool-2", "col-pool-3"}))
      << "all:\n"
      << all;

  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace agent
