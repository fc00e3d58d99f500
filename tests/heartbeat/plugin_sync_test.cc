/*
 * Tests PluginSync::SyncOnce, which fetches monitor items, processes and ports through
 * HeartbeatClient, keeps one PluginSet scheduler per script digest, publishes the process and port
 * targets, and deletes plugin files no item names. Each Sync captures stdout, where deletions are
 * printed, while errors go to the log. CleanupRefusal guards which directories may be cleaned, and
 * CopyPluginGauges copies plugin statistics into gauges.
 */
#include "heartbeat/plugin_sync.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "fake_clock.h"
#include "fake_sender.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat_sink.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace agent::heartbeat {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Syncs against our heartbeat server. The schedulers wait on a fake clock that never moves, so
// no plugin runs: these tests are about which schedulers exist.
class PluginSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.Start().ok());
    servers_ = {sink_.addr()};
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.1";
    cfg.heartbeat.timeout = 5;
    // Stored with a final "/"; later tests switch to the form without it.
    cfg.plugin.dir = plugin_dir_ + "/";
    config_.Replace(cfg);
    fs::create_directories(plugin_dir_);
  }
  void Answer(const std::string& json) { dir_.Write("answers.json", json); }
  void SetDir(const std::string& d) {
    config_.Update([d](config::GlobalConfig& c) { c.plugin.dir = d; });
  }
  // Runs one sync and returns what it printed.
  std::string Sync() {
    ::testing::internal::CaptureStdout();
    // Fails the test when the sync reports failure.
    EXPECT_TRUE(sync_.SyncOnce({}));
    return ::testing::internal::GetCapturedStdout();
  }
  std::set<std::string> Keys() {
    std::set<std::string> keys;
    for (const auto& [k, s] : set_.PluginsWithScheduler()) keys.insert(k);
    std::set<std::string> plugin_keys;
    for (const auto& [k, item] : set_.Plugins()) plugin_keys.insert(k);
    // Every plugin must have a scheduler and every scheduler a plugin.
    EXPECT_EQ(keys, plugin_keys);
    return keys;
  }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(plugin_dir_))
      names.insert(e.path().filename().string());
    return names;
  }

  testing::TempDir dir_;
  const std::string plugin_dir_ = dir_.Join("plugins");
  tools::HeartbeatSink sink_{dir_.Join("answers.json")};
  testing::FakeClock clock_;
  common::RealRandom random_;
  config::ConfigStore config_;
  std::set<std::string> servers_;
  delivery::GrpcCache pool_{
      clock_,
      [this](const std::string&) -> absl::StatusOr<std::set<std::string>> { return servers_; }};
  HeartbeatStats stats_;
  HeartbeatClient client_{config_, pool_, clock_, random_, stats_};
  plugins::PluginStats plugin_stats_;
  testing::FakeSender sender_;
  plugins::PluginRunner runner_{config_, clock_, random_, plugin_stats_, sender_, {}};
  plugins::PluginSet set_{runner_};
  config::MonitorTargets targets_;
  PluginSync sync_{client_, config_, clock_, set_, targets_};
};

TEST_F(PluginSyncTest, WithdrawsGoneDigestsStartsNewOnesAndKeepsTheRest) {
  Answer(R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "A"},
                              {"ScriptName": "c.sh", "ScriptMD5": "C"}],
             "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}],
             "MonitorPorts": [22, 8080]})");
  Sync();
  ASSERT_THAT(Keys(), ElementsAre("A", "C"));
  const plugins::PluginScheduler* a = set_.PluginsWithScheduler().at("A").get();
  // Targets are published as shared snapshots.
  EXPECT_THAT(*targets_.MonitorProcesses.Get(), ElementsAre(config::MonitorProcess{"sshd", 1}));
  EXPECT_THAT(*targets_.Ports.Get(), ElementsAre(22u, 8080u));
  auto held = targets_.Ports.Get();  // a reader's snapshot stays as it was

  // A's item changed but not its digest: the running scheduler and its item stay.
  Answer(R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "A", "Frequency": 5},
                              {"ScriptName": "b.sh", "ScriptMD5": "B"},
                              {"ScriptName": "nodigest.sh", "ScriptMD5": ""}],
             "MonitorPorts": [443]})");
  // C is gone, B is new, and an item with an empty digest gets no scheduler.
  Sync();
  EXPECT_THAT(Keys(), ElementsAre("A", "B"));
  // A kept its scheduler and its old item: frequency stays 0 although the answer now gives 5.
  EXPECT_EQ(set_.PluginsWithScheduler().at("A").get(), a);
  EXPECT_EQ(set_.Plugins().at("A").frequency(), 0);
  // No processes in the answer empties the list.
  EXPECT_THAT(*targets_.MonitorProcesses.Get(), IsEmpty());
  EXPECT_THAT(*targets_.Ports.Get(), ElementsAre(443u));
  // A new answer publishes a new snapshot instead of changing the one readers hold.
  EXPECT_THAT(*held, ElementsAre(22u, 8080u));
}

TEST_F(PluginSyncTest, DuplicateDigestsGiveOneSchedulerForTheLaterItem) {
  Answer(R"({"MonitorItems": [{"ScriptName": "first.sh", "ScriptMD5": "D"},
                              {"ScriptName": "second.sh", "ScriptMD5": "D"}]})");
  Sync();
  ASSERT_THAT(Keys(), ElementsAre("D"));
  // The later item with the same digest replaces the earlier one.
  EXPECT_EQ(set_.PluginsWithScheduler().at("D")->Plugin().scriptname(), "second.sh");
}

TEST_F(PluginSyncTest, CleansFilesNoItemNamesAndLeavesSubdirectories) {
  for (const char* f : {"a.sh", "a.conf", "old.sh", "sh"})
    dir_.Write(std::string("plugins/") + f, "x");
  fs::create_directory(plugin_dir_ + "/keep.d");
  fs::create_symlink("/bin/true", plugin_dir_ + "/link");
  SetDir(plugin_dir_);  // the shipped form, without a final "/"
  // A script name lists its files separated by commas, here a.sh and a.conf.
  Answer(R"({"MonitorItems": [{"ScriptName": "a.sh,a.conf", "ScriptMD5": "A,B"}]})");
  const std::string out = Sync();
  // "sh" occurs inside a name, so it stays.
  EXPECT_THAT(Files(), UnorderedElementsAre("a.sh", "a.conf", "sh", "keep.d"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: old.sh\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: link\n"));
}

TEST_F(PluginSyncTest, NoItemsStopsEveryPluginAndEmptiesTheDirectory) {
  Answer(R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "A"}]})");
  Sync();
  ASSERT_THAT(Keys(), ElementsAre("A"));
  dir_.Write("plugins/a.sh", "x");
  // Ports but no items: the rest of the answer is still applied.
  Answer(R"({"MonitorPorts": [22]})");
  testing::LogCapture logs;
  const std::string out = Sync();
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_THAT(out, HasSubstr("Succeed to delete file: a.sh\n"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("[cron][syncMinePlugins] mine plugins is null,clear all plugins"));
  EXPECT_THAT(*targets_.Ports.Get(), ElementsAre(22u));
}

TEST_F(PluginSyncTest, AMissingDirectoryIsMadeAndAnUnlistableOneTriedAgainLater) {
  Answer(R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "A"}], "MonitorPorts": [22]})");
  // A file where the directory should be: reported, the targets still published, no plugin.
  SetDir(dir_.Write("file", "x"));
  EXPECT_THAT(Sync(), HasSubstr("[cron][syncMinePlugins] Read dir error: "));
  EXPECT_THAT(*targets_.Ports.Get(), ElementsAre(22u));
  EXPECT_THAT(Keys(), IsEmpty());
  // Missing with its parent, in the shipped form without a final "/": made, and the plugins start.
  const std::string made = dir_.Join("lib/plugins");
  SetDir(made);
  // Nothing is printed: nothing was there to delete.
  EXPECT_EQ(Sync(), "");
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the permission bits, including setuid, setgid and sticky, so they must be
  // exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_THAT(Keys(), ElementsAre("A"));
}

TEST_F(PluginSyncTest, AFailedCallChangesNothing) {
  Answer(R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "A"}], "MonitorPorts": [22]})");
  Sync();
  // This fixture's resolver returns an empty set instead of an error; the sync still fails and
  // keeps its plugins and ports.
  servers_.clear();
  EXPECT_FALSE(sync_.SyncOnce({}));
  EXPECT_THAT(Keys(), ElementsAre("A"));
  EXPECT_THAT(*targets_.Ports.Get(), ElementsAre(22u));
}

TEST(CleanupRefusalTest, RefusesDirectoriesThatAreNotThePluginsOwn) {
  for (const char* dir :
       {"", "plugins/", "./plugins", "/", "//", "/etc/", "/etc", "/usr/", "/var", "/lib64/", "/lib",
        "/home/", "/tmp/../etc/", "/proc", "/usr/lib/", "/usr/lib64"}) {
    EXPECT_NE(CleanupRefusal(dir), "") << dir;
  }
  for (const char* dir : {"/opt/agent/plugins/", "/var/lib/agent/plugin", "/usr/local/plugins"})
    EXPECT_EQ(CleanupRefusal(dir), "") << dir;
}

TEST_F(PluginSyncTest, TheCleanUpOfASystemDirectoryIsRefused) {
  for (const char* dir : {"/", "/etc/"}) {
    SCOPED_TRACE(dir);
    // Checked first, because with no items every entry of the directory would be deleted.
    ASSERT_NE(CleanupRefusal(dir), "");  // guards the host before the sync below
    SetDir(dir);
    Answer(R"({"MonitorPorts": [22]})");  // no items: every entry would go
    testing::LogCapture logs;
    EXPECT_THAT(Sync(), Not(HasSubstr("delete file")));
    EXPECT_THAT(logs.Text(), HasSubstr("[cron][syncMinePlugins] refuse to clean plugin dir"));
  }
}

TEST(PluginGaugesTest, TablesReachTheGaugesUnderThePrefixedName) {
  plugins::PluginStats stats;
  stats.updateLatency("a.sh,a.conf", 40);
  stats.updateLatency("a.sh,a.conf", 10);
  stats.updateFailedNum("a.sh,a.conf");
  metrics::Gauges gauges;
  CopyPluginGauges(stats, gauges);
  // The current latency is the last reported (10), the maximum the largest (40), and the label is
  // the name prefixed with "plugin=".
  EXPECT_EQ(gauges.ProPluginCurrentLatency.WithLabelValues({"plugin=a.sh,a.conf"}).Value(), 10);
  EXPECT_EQ(gauges.ProPluginMaxLatency.WithLabelValues({"plugin=a.sh,a.conf"}).Value(), 40);
  EXPECT_EQ(gauges.ProPluginFailNum.WithLabelValues({"plugin=a.sh,a.conf"}).Value(), 1);
}

}  // namespace
}  // namespace agent::heartbeat
