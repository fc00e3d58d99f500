#include "plugins/plugins.h"

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "exec/command.h"
#include "fake_clock.h"
#include "fake_sender.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "log_capture.h"
#include "plugins/script.h"
#include "script_server.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ZeroRandom final : public common::Random {
 public:
  int64_t Intn(int64_t) override { return 0; }
  std::string Uuid4() override { return "00000000-0000-4000-8000-000000000000"; }
};

using testing::ScriptServer;

// The lines of a log text.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How many lines of `text` hold `what`.
int LinesWith(const std::string& text, std::string_view what) {
  int n = 0;
  for (const std::string& line : LogLines(text)) {
    if (line.find(what) != std::string::npos) ++n;
  }
  return n;
}

class PluginRunTest : public ::testing::Test {
 protected:
  PluginRunTest() {
    ::setenv("no_proxy", "127.0.0.1", 1);
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.2";
    cfg.plugin.dir = dir_.path() + "/plugins/";
    config_.Replace(cfg);
  }

  // A plugin whose script is served (not yet in the directory) under `name`.
  MonitorItem Plugin(const std::string& name, const std::string& script, int64_t report_type = 0) {
    server_.Serve(name, script);
    MonitorItem item;
    item.set_scriptname(name);
    item.set_scriptmd5(Md5Hex(script));
    item.set_metricname("app.metric");
    item.set_reporttype(report_type);
    item.set_frequency(30);
    item.set_scripttimeout(10);
    item.set_downloaddomainname(server_.base());
    return item;
  }
  int64_t Failures(const std::string& name) {
    auto m = stats_.GetFailedNumMap();
    return m.contains(name) ? m[name] : 0;
  }
  // A script put in place by hand, with the modes the run's check asks for whatever the umask.
  std::string WriteScript(const std::string& rel, const std::string& content) {
    const std::string path = dir_.Write(rel, content);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    std::filesystem::permissions(std::filesystem::path(path).parent_path(),
                                 std::filesystem::perms(0755));
    return path;
  }

  testing::TempDir dir_;
  ScriptServer server_;
  config::ConfigStore config_;
  testing::FakeClock clock_;
  ZeroRandom random_;
  PluginStats stats_;
  std::mutex mu_;
  std::vector<MetricValues> sent_;
  std::vector<MetricValues> sent_gray_;
  std::vector<StringMetricValues> sent_text_;
  std::stop_source stop_;
  testing::FakeSender sender_ = [this] {
    testing::FakeSender s(&config_);
    s.on_send = [this](MetricValues* v) {
      std::lock_guard lock(mu_);
      sent_.push_back(*v);
      return absl::OkStatus();
    };
    s.on_send_gray = [this](MetricValues* v) {
      std::lock_guard lock(mu_);
      sent_gray_.push_back(*v);
      return absl::OkStatus();
    };
    s.on_send_text = [this](StringMetricValues* v) {
      std::lock_guard lock(mu_);
      sent_text_.push_back(*v);
      return absl::OkStatus();
    };
    return s;
  }();
  PluginRunner runner_{config_, clock_, random_, stats_, sender_, stop_.get_token()};
};

constexpr int64_t kNow = 1700000000;  // the fake clock's wall time

TEST_F(PluginRunTest, NumericOutputIsStampedAndFollowedByTheCompletionValue) {
  testing::LogCapture logs;
  auto item = Plugin("num.sh", R"(#!/bin/sh
echo '[{"tags":"disk=sda","VALUE":3.5,"Metric":"ignored","Timestamp":1,"Frequency":9,
        "MetricType":"counter"}, null, {"Tags":"disk=sdb","Value":7}]'
)");
  config_.Update([](config::GlobalConfig& c) { c.transfer.gray = "gray-ns"; });
  runner_.PluginRun(item);

  ASSERT_EQ(sent_.size(), 1u);
  const MetricValues& v = sent_[0];
  ASSERT_EQ(v.size(), 3);  // the null entry is skipped
  EXPECT_EQ(v[0].metric(), "app.metric");
  EXPECT_EQ(v[0].tags(), "disk=sda");
  EXPECT_EQ(v[0].value(), 3.5);
  EXPECT_EQ(v[0].metrictype(), "counter");
  EXPECT_EQ(v[0].endpoint(), "127.0.0.2");
  EXPECT_EQ(v[0].timestamp(), kNow);
  EXPECT_EQ(v[0].frequency(), 30);
  EXPECT_EQ(v[1].tags(), "disk=sdb");
  EXPECT_EQ(v[2].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(v[2].tags(), "plugin=app.metric");
  EXPECT_EQ(v[2].value(), 1);
  EXPECT_EQ(v[2].timestamp(), kNow);
  ASSERT_EQ(sent_gray_.size(), 1u);  // the same list to the gray servers
  EXPECT_EQ(sent_gray_[0].size(), 3);
  EXPECT_EQ(stats_.PluginProcesNum.load(), 2);
  EXPECT_EQ(Failures("num.sh"), 0);
  EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains("num.sh"));
  // Fetched once, left executable.
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/plugins/num.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  runner_.PluginRun(item);
  EXPECT_EQ(server_.Hits("num.sh"), 1);
}

// "plugins" (the shipped form) and "plugins/" both name the directory: the script lands in it,
// where the sync's clean-up looks, and never beside it as "plugins<name>".
TEST_F(PluginRunTest, TheScriptLandsInTheDirectoryWithOrWithoutAFinalSlash) {
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE("plugin.dir ending in \"" + suffix + "\"");
    const std::string name = suffix.empty() ? "bare.sh" : "slash.sh";
    config_.Update([&](config::GlobalConfig& c) { c.plugin.dir = dir_.Join("plugins") + suffix; });
    runner_.PluginRun(Plugin(name, "#!/bin/sh\necho '[]'\n"));
    EXPECT_TRUE(std::filesystem::exists(dir_.Join("plugins/" + name)));
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("plugins" + name)));
    EXPECT_EQ(Failures(name), 0);
  }
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(PluginRunTest, EmptyArraySendsExactlyTheCompletionValue) {
  runner_.PluginRun(Plugin("empty.sh", "#!/bin/sh\necho '[]'\n"));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].size(), 1);
  EXPECT_EQ(sent_[0][0].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(sent_[0][0].tags(), "plugin=app.metric");
  EXPECT_EQ(sent_[0][0].value(), 1);
  EXPECT_TRUE(sent_gray_.empty());  // no gray address set
}

TEST_F(PluginRunTest, TextOutputGoesToTheTextCall) {
  runner_.PluginRun(Plugin("text.sh", R"(#!/bin/sh
echo '[{"Tags":"k=v","Value":"up","Timestamp":5}, null]'
)",
                           1));
  EXPECT_TRUE(sent_.empty());
  ASSERT_EQ(sent_text_.size(), 1u);
  ASSERT_EQ(sent_text_[0].size(), 1);
  EXPECT_EQ(sent_text_[0][0].value(), "up");
  EXPECT_EQ(sent_text_[0][0].metric(), "app.metric");
  EXPECT_EQ(sent_text_[0][0].endpoint(), "127.0.0.2");
  EXPECT_EQ(sent_text_[0][0].timestamp(), kNow);
}

// Outcomes that send nothing, with whether the run counts as failed.
TEST_F(PluginRunTest, RunsThatSendNothing) {
  struct Case {
    std::string name;
    std::string script;
    int64_t report_type;
    bool failed;
    std::string line;
  };
  const Case cases[] = {
      {"exit3.sh", "#!/bin/sh\necho '[]'\nexit 3\n", 0, true, "failed, error:exit status 3"},
      {"bad0.sh", "#!/bin/sh\necho '{\"Value\":1}'\n", 0, true, "DecodeNumericOutput stdout of"},
      {"type0str.sh", "#!/bin/sh\necho '[{\"Value\":\"1\"}]'\n", 0, true, "stdout of"},
      {"bad1.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 1, false, "DecodeTextOutput stdout of"},
      {"empty1.sh", "#!/bin/sh\n", 1, false, "DecodeTextOutput stdout of"},
      {"type2.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 2, false, "success,jobid:"},
      {"type7.sh", "#!/bin/sh\necho '[]'\n", 7, false, "plugin.ReportType illegal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    runner_.PluginRun(Plugin(c.name, c.script, c.report_type));
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(sent_text_.empty());
    EXPECT_EQ(Failures(c.name), c.failed ? 1 : 0);
    EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains(c.name));
    EXPECT_THAT(logs.Text(), HasSubstr(c.line));
  }
}

TEST_F(PluginRunTest, StandardErrorAfterACleanExitIsLoggedAndTheValuesGo) {
  testing::LogCapture logs;
  runner_.PluginRun(Plugin("warn.sh", "#!/bin/sh\necho careful >&2\necho '[{\"Value\":2}]'\n"));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].size(), 2);
  EXPECT_EQ(Failures("warn.sh"), 0);
  EXPECT_THAT(logs.Text(), HasSubstr(R"(stderr, error:"careful\n")"));
}

TEST_F(PluginRunTest, TimeOutKillsTheWholeGroupAndSendsTheValueZero) {
  const std::string pidfile = dir_.Join("grandchild.pid");
  auto item = Plugin("slow.sh", "#!/bin/sh\nsleep 60 &\necho $! > " + pidfile + "\nsleep 60\n");
  item.set_scripttimeout(1);
  runner_.PluginRun(item);

  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].size(), 1);
  EXPECT_EQ(sent_[0][0].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(sent_[0][0].value(), 0);
  EXPECT_EQ(sent_[0][0].tags(), "plugin=app.metric");
  EXPECT_EQ(Failures("slow.sh"), 1);
  const pid_t grandchild = std::stoi(testing::ReadFile(pidfile));
  // Killed with its group; gone once the init process reaps it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(grandchild, 0), 0);
}

// What the test process holds: threads, descriptors and zombie children.
struct Holdings {
  int threads = 0;
  int descriptors = 0;
  int zombies = 0;
};

Holdings Held() {
  namespace fs = std::filesystem;
  Holdings h;
  h.threads = static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
  h.descriptors = static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::ReadFile(e.path().string() + "/stat");
    // "pid (comm) state ppid ...": the name may hold blanks, so read from the last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++h.zombies;
  }
  return h;
}

std::ostream& operator<<(std::ostream& os, const Holdings& h) {
  return os << h.threads << " threads, " << h.descriptors << " descriptors, " << h.zombies
            << " zombies";
}

// A plugin that prints its values, exits 0 and leaves helpers holding its standard output (one
// in its process group, one in a session of its own) ends with its own exit: the run, made by the
// pool as in the agent, succeeds with its values, the helper in its group is killed, and nothing
// of the run stays in the agent: no thread, descriptor or zombie.
TEST_F(PluginRunTest, HelpersLeftHoldingTheOutputDoNotHoldTheRun) {
  const std::string pids = dir_.Join("helpers.pid");
  const std::string script = "#!/bin/sh\nsleep 30 &\necho $! > " + pids +
                             "\nsetsid sleep 30 &\necho $! >> " + pids +
                             "\necho '[{\"Value\":5}]'\n";
  auto item = Plugin("daemon.sh", script);
  WriteScript("plugins/daemon.sh", script);  // in place: no fetch, no connection during the count
  // A first run starts what the process keeps for every later one (the logger's and the script
  // server's threads); the count starts after it, and after the pool's threads have started.
  runner_.PluginRun(Plugin("plain.sh", "#!/bin/sh\necho '[]'\n"));
  sent_.clear();
  PluginSet set(runner_, 2);
  set.AddNewPlugins({{item.scriptmd5(), item}});  // offset 0: the run comes one period on
  clock_.WaitForSleepers(1);
  ASSERT_EQ(set.pool().Workers(), 2);
  const Holdings before = Held();
  clock_.Advance(std::chrono::seconds(item.frequency()));
  auto sent = [this] {
    std::lock_guard lock(mu_);
    return sent_.size();
  };
  ASSERT_TRUE(testing::PollUntil([&] { return sent() == 1; })) << "waiting for the pool's run";
  ASSERT_TRUE(testing::PollUntil([&] { return set.pool().Busy() == 0; }))
      << "waiting for the run's slot to be free";
  std::lock_guard lock(mu_);
  ASSERT_EQ(sent_[0].size(), 2);
  EXPECT_EQ(sent_[0][0].value(), 5);
  EXPECT_EQ(sent_[0][1].value(), 1);  // completed, not timed out
  EXPECT_EQ(Failures("daemon.sh"), 0);
  std::istringstream in(testing::ReadFile(pids));
  pid_t in_group = 0, own_session = 0;
  ASSERT_TRUE(in >> in_group >> own_session) << testing::ReadFile(pids);
  EXPECT_TRUE(testing::PollUntil([&] { return ::kill(in_group, 0) != 0; }))
      << "waiting for the helper in the plugin's group to be killed";
  ::kill(own_session, SIGKILL);  // out of the agent's reach by design; the test's own clean-up
  // Nothing more than before the run.
  Holdings after;
  EXPECT_TRUE(testing::PollUntil([&] {
    after = Held();
    return after.threads <= before.threads && after.descriptors <= before.descriptors &&
           after.zombies == 0;
  })) << "waiting for the run's thread and descriptors to go; before: "
      << before << ", after: " << after;
}

TEST_F(PluginRunTest, OutputOverTheCapKillsTheRunAndCountsAFailure) {
  config_.Update([](config::GlobalConfig& c) { c.plugin.max_output_mb = 1; });
  testing::LogCapture logs;
  runner_.PluginRun(Plugin("loud.sh", "#!/bin/sh\nhead -c 3000000 /dev/zero\necho '[]'\n"));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Failures("loud.sh"), 1);
  EXPECT_THAT(logs.Text(), HasSubstr("output over 1048576 bytes"));
}

TEST_F(PluginRunTest, AnOutputListingMoreEntriesThanTheCapIsABadOutput) {
  config_.Update([](config::GlobalConfig& c) { c.plugin.max_values = 2; });
  testing::LogCapture logs;
  runner_.PluginRun(Plugin("many.sh", "#!/bin/sh\necho '[{\"Value\":1},{\"Value\":2},{}]'\n"));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Failures("many.sh"), 1);
  EXPECT_THAT(logs.Text(), HasSubstr("a list of more than 2 values"));
  runner_.PluginRun(Plugin("two.sh", "#!/bin/sh\necho '[{\"Value\":1},{\"Value\":2}]'\n"));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].size(), 3);  // and the run's own point
}

TEST_F(PluginRunTest, ADownloadWhoseDigestDiffersLeavesTheOldFileAndDoesNotRun) {
  const std::string old_script = "#!/bin/sh\necho '[]'\n";
  WriteScript("plugins/mod.sh", old_script);
  auto item = Plugin("mod.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n");
  server_.Serve("mod.sh", "#!/bin/sh\necho tampered\n");
  runner_.PluginRun(item);
  EXPECT_EQ(server_.Hits("mod.sh"), 1);
  EXPECT_EQ(testing::ReadFile(dir_.path() + "/plugins/mod.sh"), old_script);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Failures("mod.sh"), 1);
}

TEST_F(PluginRunTest, AnUpperCaseDigestNeverRunsAndFetchesEveryTime) {
  auto item = Plugin("upper.sh", "#!/bin/sh\necho '[]'\n");
  std::string upper = item.scriptmd5();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  item.set_scriptmd5(upper);
  runner_.PluginRun(item);
  runner_.PluginRun(item);
  EXPECT_EQ(server_.Hits("upper.sh"), 2);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Failures("upper.sh"), 2);
}

TEST_F(PluginRunTest, RefusedNamesAndDigestListsFailWithoutAFetch) {
  struct Case {
    std::string names;
    std::string digests;
  };
  const std::string d = Md5Hex("x");
  const Case cases[] = {
      {"../evil.sh", d},
      {"sub/evil.sh", d},
      {"..", d},
      {"a.sh,b.conf", d},  // two names, one digest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    MonitorItem item;
    item.set_scriptname(c.names);
    item.set_scriptmd5(c.digests);
    item.set_downloaddomainname(server_.base());
    runner_.PluginRun(item);
    EXPECT_EQ(Failures(c.names), 1);
  }
  EXPECT_EQ(server_.Hits("../evil.sh") + server_.Hits("sub/evil.sh") + server_.Hits("a.sh") +
                server_.Hits("evil.sh"),
            0);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(PluginRunTest, CompanionFilesAreFetchedAndVerifiedBeforeTheRun) {
  const std::string conf = "threshold=3\n";
  server_.Serve("main.conf", conf);
  auto item = Plugin("main.sh", "#!/bin/sh\necho '[]'\n");
  item.set_scriptname("main.sh,main.conf");
  item.set_scriptmd5(item.scriptmd5() + "," + Md5Hex(conf));
  runner_.PluginRun(item);
  EXPECT_EQ(testing::ReadFile(dir_.path() + "/plugins/main.conf"), conf);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Failures("main.sh,main.conf"), 0);
}

// Values from the heartbeat answer; 0 or less keeps the defaults, the rest is clamped.
TEST(PluginLimitsTest, FrequencyAndScriptTimeoutAreClampedToTheirRanges) {
  struct Case {
    int64_t given;
    int64_t frequency;
    int64_t timeout;
  };
  const Case cases[] = {
      {INT64_MAX, 86400, 3600},
      {INT64_MIN, 60, 30},
      {10000000000, 86400, 3600},
      {-1, 60, 30},
      {0, 60, 30},
      {1, 1, 1},
      {3600, 3600, 3600},
      {3601, 3601, 3600},
      {86400, 86400, 3600},
      {86401, 86400, 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampFrequency(c.given), c.frequency) << c.given;
    EXPECT_EQ(ClampScriptTimeout(c.given), c.timeout) << c.given;
  }
}

// A scheduler holds the clamped values, logged once per item and not again at later syncs; a
// limit of INT64_MAX seconds no longer wraps into one that has already passed.
TEST_F(PluginRunTest, ExtremeValuesAreClampedOnceAndTheRunCompletes) {
  testing::LogCapture logs;
  auto item = Plugin("huge.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n");
  item.set_frequency(INT64_MAX);
  item.set_scripttimeout(INT64_MAX);
  {
    PluginSet set(runner_);
    set.AddNewPlugins({{item.scriptmd5(), item}});
    set.AddNewPlugins({{item.scriptmd5(), item}});
    const MonitorItem& held = set.PluginsWithScheduler().begin()->second->Plugin();
    EXPECT_EQ(held.frequency(), 86400);
    EXPECT_EQ(held.scripttimeout(), 3600);
  }
  const std::string text = logs.Text();
  for (const char* what : {"Frequency 9223372036854775807 out of range, using 86400",
                           "ScriptTimeout 9223372036854775807 out of range, using 3600"}) {
    EXPECT_EQ(LinesWith(text, what), 1) << what << " in:\n" << text;
  }
  runner_.PluginRun(item);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].size(), 2);
  EXPECT_EQ(Failures("huge.sh"), 0);
}

// A line break in a name from the heartbeat answer never starts a log line of its own, and a
// script name holding one is refused with one error line, before it names a file or a fetch.
TEST_F(PluginRunTest, ALineBreakInANameCannotForgeALogLine) {
  const std::string forged = "[ERROR] forged";
  struct Case {
    std::string field;
    std::function<void(MonitorItem&)> set;
  };
  const Case cases[] = {
      {"ScriptName", [&](MonitorItem& i) { i.set_scriptname("evil.sh\n" + forged); }},
      {"DownloadDomainName",
       [&](MonitorItem& i) { i.set_downloaddomainname(server_.base() + "\n" + forged + "/"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    testing::LogCapture logs;
    auto item = Plugin("plain.sh", "#!/bin/sh\necho '[]'\n");
    c.set(item);
    runner_.PluginRun(item);
    const std::string text = logs.Text();
    for (const std::string& line : LogLines(text)) EXPECT_FALSE(line.starts_with(forged)) << text;
    EXPECT_GT(LinesWith(text, R"(\n[ERROR] forged)"), 0) << text;  // escaped, inside its line
    EXPECT_EQ(Failures(item.scriptname()), 1);
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(PluginRunTest, AScriptNameWithAControlByteIsRefusedWithOneErrorLine) {
  testing::LogCapture logs;
  auto item = Plugin("tab.sh", "#!/bin/sh\necho '[]'\n");
  item.set_scriptname("tab\t.sh\nx");
  runner_.PluginRun(item);
  const std::string text = logs.Text();
  EXPECT_EQ(LinesWith(text, "ERROR"), 1) << text;
  EXPECT_EQ(LinesWith(text, R"(refuse script name "tab\t.sh\nx")"), 1) << text;
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("plugins")));  // no file, not even the directory
  EXPECT_EQ(server_.Hits("tab.sh"), 0);
  EXPECT_EQ(Failures("tab\t.sh\nx"), 1);
}

TEST(PluginStatsTest, MaximumNeverFallsAndFailuresAccumulate) {
  PluginStats stats;
  stats.updateLatency("a", 50);
  stats.updateLatency("a", 20);
  stats.updateFailedNum("a");
  stats.updateFailedNum("a");
  EXPECT_EQ(stats.GetCurrentLatencyMap().at("a"), 20);
  EXPECT_EQ(stats.GetMaxLantencyMap().at("a"), 50);
  EXPECT_EQ(stats.GetFailedNumMap().at("a"), 2);
}

// The scheduler: a period of 0 (or, our choice, a negative one) means 60 seconds, and the
// numeric values carry it; the first run comes offset + period after the start.
TEST_F(PluginRunTest, SchedulerRunsEveryPeriodAndFrequencyZeroMeansSixty) {
  for (int64_t frequency : {0, -5}) {
    SCOPED_TRACE(frequency);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    PluginSet set(runner_);
    auto item = Plugin("sched.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n");
    item.set_frequency(frequency);
    set.AddNewPlugins({{item.scriptmd5(), item}});
    ASSERT_EQ(set.PluginsWithScheduler().size(), 1u);
    EXPECT_EQ(set.PluginsWithScheduler().begin()->second->Plugin().frequency(), 60);
    EXPECT_EQ(set.Plugins().begin()->second.frequency(), frequency);  // the item as given
    auto sent = [this] {
      std::lock_guard lock(mu_);
      return sent_.size();
    };
    clock_.WaitForSleepers(1);  // the ticker's first wait (offset 0)
    clock_.Advance(59s);
    EXPECT_EQ(sent(), 0u);
    clock_.Advance(1s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sent() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sent(), 1u);
    std::lock_guard lock(mu_);
    EXPECT_EQ(sent_[0][0].frequency(), 60);
  }
}

// The file that runs is the file whose digest was checked: a script swapped by name after the
// check does not run.
TEST_F(PluginRunTest, AScriptSwappedAfterItsCheckIsNotRun) {
  const std::string checked = "#!/bin/sh\necho checked\n";
  const std::string path = WriteScript("plugins/swap.sh", checked);
  absl::StatusOr<ScriptFile> file =
      checkScript(server_.base(), dir_.Join("plugins"), "swap.sh", Md5Hex(checked));
  ASSERT_TRUE(file.ok()) << file.status();
  ASSERT_EQ(
      std::rename(WriteScript("plugins/other", "#!/bin/sh\necho swapped\n").c_str(), path.c_str()),
      0);
  exec::CommandSpec command;
  command.path = path;
  command.exec_fd = file->fd();
  exec::Child child;
  ASSERT_TRUE(child.Start(command).ok());
  exec::RunResult r = exec::WaitHere(child, 10s, 1, -1);
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(child.Stdout(), "checked\n");
}

// A plugin directory or script that another user owns or that group or others may write to is
// refused before anything is fetched or run, with one error line naming it (escaped).
TEST_F(PluginRunTest, AScriptOrDirectoryOthersMayChangeIsRefusedWithOneErrorLine) {
  struct Case {
    std::string what;
    bool spoil_dir;  // else the script
    std::function<int(const char*)> spoil;
  };
  const Case cases[] = {
      {"directory writable by others", true, [](const char* p) { return ::chmod(p, 0777); }},
      {"directory writable by group", true, [](const char* p) { return ::chmod(p, 0775); }},
      {"script writable by group", false, [](const char* p) { return ::chmod(p, 0775); }},
      {"script writable by others", false, [](const char* p) { return ::chmod(p, 0757); }},
      {"directory of another user", true,
       [](const char* p) { return ::chown(p, ::geteuid() + 1, static_cast<gid_t>(-1)); }},
      {"script of another user", false,
       [](const char* p) { return ::chown(p, ::geteuid() + 1, static_cast<gid_t>(-1)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = dir_.Join("case" + std::to_string(++n) + "\nplugins");
    const std::string name = "refused" + std::to_string(n) + ".sh";
    const std::string script = "#!/bin/sh\necho '[]'\n";
    const std::string path = WriteScript("case" + std::to_string(n) + "\nplugins/" + name, script);
    config_.Update([&](config::GlobalConfig& cfg) { cfg.plugin.dir = dir; });
    if (c.spoil((c.spoil_dir ? dir : path).c_str()) != 0) {
      // Giving a file away needs root; the other cases still run.
      if (errno != EPERM) ADD_FAILURE() << "cannot set up the case: " << std::strerror(errno);
      continue;
    }
    testing::LogCapture logs;
    runner_.PluginRun(Plugin(name, script));
    const std::string text = logs.Text();
    EXPECT_EQ(LinesWith(text, "ERROR"), 1) << text;
    EXPECT_EQ(LinesWith(text, "must belong to uid"), 1) << text;
    // The path with its line break escaped, inside the one line.
    EXPECT_EQ(LinesWith(text, R"(\nplugins)"), LinesWith(text, "ERROR")) << text;
    EXPECT_EQ(Failures(name), 1);
    EXPECT_EQ(server_.Hits(name), 0);
  }
  EXPECT_TRUE(sent_.empty());
}

// Counts the runs a pool makes, holding each until released.
class HeldRuns {
 public:
  void Run(const MonitorItem& item) {
    std::unique_lock lock(mu_);
    if (!running_.insert(item.scriptname()).second) overlapped_ = true;
    ++runs_[item.scriptname()];
    ++total_;
    max_ = std::max(max_, ++now_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    running_.erase(item.scriptname());
    --now_;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits (10 s at most) until `total` runs have begun and `now` are under way.
  bool WaitFor(int total, int now) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return total_ == total && now_ == now; });
  }
  std::map<std::string, int> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  int max() {
    std::lock_guard lock(mu_);
    return max_;
  }
  bool overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true;
  std::set<std::string> running_;
  std::map<std::string, int> runs_;
  int total_ = 0, now_ = 0, max_ = 0;
  bool overlapped_ = false;
};

int Threads() {
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

int64_t SkippedRuns(const PluginStats& stats) {
  int64_t n = 0;
  for (const auto& [name, count] : stats.GetSkippedNumMap()) n += count;
  return n;
}

std::shared_ptr<PluginScheduler> PoolPlugin(int i) {
  MonitorItem item;
  item.set_scriptname("p" + std::to_string(i) + ".sh");
  item.set_frequency(1);
  return std::make_shared<PluginScheduler>(item);
}

// Moves the clock one step and waits for the scheduler's pass over what fell due.
void Tick(testing::FakeClock& clock, common::Duration step = 1s) {
  const size_t sleeps = clock.sleeps().size();
  clock.Advance(step);
  clock.WaitForSleeps(sleeps + 1);
}

// 10 000 plugins due every second on 4 run slots: 4 threads run them and one schedules them,
// whatever their number; what finds no free slot is skipped and counted, a plugin still running
// is held rather than run twice at once, and the skipped go first at the next tick.
TEST(PluginPoolTest, TenThousandPluginsDueEverySecondShareFourSlots) {
  constexpr int kPlugins = 10000;
  testing::FakeClock clock;
  ZeroRandom random;
  PluginStats stats;
  HeldRuns runs;
  testing::LogCapture logs;
  const int threads_before = Threads();
  PluginPool pool(clock, random, stats, [&](const MonitorItem& item) { runs.Run(item); }, 4, {});
  for (int i = 0; i < kPlugins; ++i) pool.Add(PoolPlugin(i));
  clock.WaitForSleepers(1);
  EXPECT_EQ(pool.Workers(), 4);
  EXPECT_LE(Threads(), threads_before + 5);

  Tick(clock);
  ASSERT_TRUE(runs.WaitFor(4, 4)) << "waiting for the four slots to run";
  EXPECT_EQ(SkippedRuns(stats), kPlugins - 4);
  EXPECT_EQ(LinesWith(logs.Text(), "skipped: all 4 run slots busy"), kPlugins - 4);

  Tick(clock);  // the four under way fall due again: held, not skipped, not run beside themselves
  EXPECT_EQ(SkippedRuns(stats), 2 * (kPlugins - 4));
  runs.Release();
  ASSERT_TRUE(runs.WaitFor(8, 0)) << "waiting for the four held runs";
  ASSERT_TRUE(testing::PollUntil([&] { return pool.Busy() == 0; }))
      << "waiting for the slots to be free";

  Tick(clock);
  ASSERT_TRUE(runs.WaitFor(12, 0)) << "waiting for the third tick's runs";
  const std::map<std::string, int> ran = runs.runs();
  EXPECT_EQ(ran.size(), 8u);  // four new plugins, not the first four again
  for (const auto& [name, count] : ran) EXPECT_LE(count, 2) << name;
  EXPECT_EQ(runs.max(), 4);
  EXPECT_FALSE(runs.overlapped());
  EXPECT_LE(Threads(), threads_before + 5);
}

// A thread the system refuses does not end the process: the refusal is logged once, the runs go
// on with the slots there are (the rest skipped), and the missing ones are tried again later.
TEST(PluginPoolTest, AThreadThatCannotBeCreatedIsLoggedAndTriedAgain) {
  testing::FakeClock clock;
  ZeroRandom random;
  PluginStats stats;
  HeldRuns runs;
  runs.Release();
  testing::LogCapture logs;
  std::atomic<int> allowed{0};
  ThreadStarter threads = [&](std::function<void(std::stop_token)> body) {
    if (allowed.fetch_sub(1) <= 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    }
    return std::jthread(std::move(body));
  };
  PluginPool pool(
      clock, random, stats, [&](const MonitorItem& item) { runs.Run(item); }, 4, {}, threads);
  pool.Add(PoolPlugin(0));  // no scheduler thread yet; queued all the same
  EXPECT_EQ(LinesWith(logs.Text(), "cannot start the plugin scheduler"), 1);
  allowed = 3;  // the scheduler and two slots
  for (int i = 1; i < 6; ++i) pool.Add(PoolPlugin(i));
  clock.WaitForSleepers(1);
  EXPECT_EQ(pool.Workers(), 2);
  EXPECT_EQ(LinesWith(logs.Text(), "cannot start a plugin run slot"), 1);

  Tick(clock);
  ASSERT_TRUE(runs.WaitFor(2, 0)) << "waiting for the two slots' runs";
  EXPECT_EQ(SkippedRuns(stats), 4);
  ASSERT_TRUE(testing::PollUntil([&] { return pool.Busy() == 0; }))
      << "waiting for the slots to be free";

  allowed = 100;
  Tick(clock, 60s);  // the retry falls due with the next runs
  EXPECT_EQ(pool.Workers(), 4);
  ASSERT_TRUE(runs.WaitFor(6, 0)) << "waiting for four runs on four slots";
  EXPECT_EQ(SkippedRuns(stats), 6);
  EXPECT_EQ(LinesWith(logs.Text(), "cannot start"), 2);
}

}  // namespace
}  // namespace agent::plugins
