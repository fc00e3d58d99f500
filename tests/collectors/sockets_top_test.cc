/*
 * Tests SocketsTop and the functions it uses. The ss pipeline gives counts of established,
 * time-wait and close-wait sockets, and the top pipeline gives the five busiest processes, with
 * open files counted by ls per pid and with names that top cut short looked up in status.
 * FakeRunner answers exact command strings and records each call's command, timeout and job
 * number. CountingRandom makes those job numbers predictable. The collector methods return
 * optional metric lists and also set labelled gauges. By default it reads the host tree natively,
 * and a config flag switches it to the commands. A smoke test runs the real commands last.
 */
#include "collectors/sockets_top.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "fake_clock.h"
#include "fake_runner.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::FixturePath;
using testing::LogCapture;
using testing::ReadFile;

// The parser treats only lines after this header as process lines, so every fake top output begins
// with it.
const std::string kTopHeader =
    "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

// Replies are keyed on the exact command text Top runs for each pid. Because -f also lists "." and
// "..", the count is two above the descriptor count.
std::string LsCmd(const std::string& pid) { return "ls -f /proc/" + pid + "/fd/|wc -l"; }
// The exact text postProcessName runs for a pid, used both to register replies and to check which
// commands ran.
std::string NameCmd(const std::string& pid) {
  return "grep 'Name:' /proc/" + pid + "/status |awk '{print $2}'";
}

// Job numbers 0, 1, 2, ... so a test can see that every command drew its own.
class CountingRandom final : public common::Random {
 public:
  // Returns next_ modulo n, then steps the counter, so for any n above the number of calls the
  // draws are 0, 1, 2, ... in call order.
  int64_t Intn(int64_t n) override { return next_++ % n; }
  std::string Uuid4() override { return ""; }

 private:
  int64_t next_ = 0;
};

// Shorthand for a reply with this output, no error and no time-out.
exec::CommandOutput Ok(std::string out) { return FakeRunner::Ok(std::move(out)); }

// ---- socket summary ----

TEST(SocketStatSummaryTest, ParseRules) {
  struct Case {
    std::string name, out;
    double estab, time_wait, close_wait;
  };
  // Each case gives the output and the three expected counts. A state with no line still appears
  // in the table, with 0.
  const Case cases[] = {
      {"no CLOSE-WAIT line", ReadFile(FixturePath("sockets_no_close_wait.txt")), 17, 85, 0},
      {"empty output", "", 0, 0, 0},
      {"a count that does not parse gives 0", "ESTAB 5\nESTAB x\nCLOSE-WAIT 2\n", 0, 0, 2},
      {"a line without a count is ignored", "ESTAB 5\nESTAB\nTIME-WAIT 1\n", 5, 1, 0},
      {"a cut line is not its state", "ESTAB 4\nTIME-W", 4, 0, 0},
  };
  for (const Case& c : cases) {
    SocketSummary got = ParseSocketStatSummary(c.out);
    // Other states (LISTEN, SYN-SENT) never enter the table.
    EXPECT_EQ(got,
              (SocketSummary{
                  {"ESTAB", c.estab}, {"TIME-WAIT", c.time_wait}, {"CLOSE-WAIT", c.close_wait}}))
        << c.name;
  }
}

TEST(SocketStatSummaryTest, CommandOutcomes) {
  // The exact pipeline text: awk skips ss's header and prints one "STATE count" line per state, in
  // no fixed order.
  const std::string cmd = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
  const std::string timeout_line = "[sys][SocketStatSummary] exec cmd:" + cmd + " timeout, killed";
  const std::string failed_line = "[sys][SocketStatSummary] exec cmd:" + cmd + " failed, error:";
  struct Case {
    std::string name;
    exec::CommandOutput reply;
    std::string want_err;  // empty: success with ESTAB 4
    bool timeout_logged, failure_logged;
  };
  // In a CommandOutput the third field marks a time-out. The error field holds the failure:
  // nonzero exit, or a kill that could not stop the command.
  const Case cases[] = {
      {"success", Ok("ESTAB 4\n"), "", false, false},
      {"time-out, kill succeeded: the partial output counts",
       {"ESTAB 4\nTIME-W", absl::OkStatus(), true},
       "",
       true,
       false},
      {"non-zero exit",
       {"ESTAB 4\n", absl::UnknownError("exit status 1"), false},
       "exit status 1",
       false,
       true},
      {"time-out, kill failed",
       {"ESTAB 4\n", absl::UnknownError("kill -77: no such process"), true},
       "kill -77: no such process",
       true,
       true},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    FakeRunner shell;
    shell.Reply(cmd, c.reply);
    CountingRandom random;
    auto got = SocketStatSummary(shell, random);
    ASSERT_EQ(shell.calls().size(), 1u) << c.name;
    // The ss pipeline gets 3 seconds, while the top, ls and name commands below get 5.
    EXPECT_EQ(shell.calls()[0].timeout, 3s) << c.name;
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
      EXPECT_EQ(got->at("ESTAB"), 4) << c.name;
    } else {
      EXPECT_EQ(got.status().message(), c.want_err) << c.name;
    }
    EXPECT_EQ(logs.Contains(timeout_line), c.timeout_logged) << c.name;
    EXPECT_EQ(logs.Contains(failed_line + c.want_err), c.failure_logged) << c.name;
  }
}

TEST(SocketsTopTest, SocketMetricsAndGauges) {
  FakeRunner shell;
  shell.Reply(std::string(kSocketStatCmd), Ok(ReadFile(FixturePath("sockets_no_close_wait.txt"))));
  metrics::Gauges gauges;
  CountingRandom random;
  SocketsTop c(gauges, random, shell);

  auto got = c.SocketStatSummaryMetrics();
  ASSERT_TRUE(got.has_value());
  // Always three metrics in a fixed order (established, time-wait, close-wait), whatever order ss
  // printed the states in.
  ASSERT_EQ(got->size(), 3u);
  const std::pair<std::string, double> want[] = {{"sys.host.tcp.establish.count", 17},
                                                 {"sys.host.tcp.timewait.count", 85},
                                                 {"sys.host.tcp.closewait.count", 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*got)[i]->metric(), want[i].first);
    EXPECT_EQ((*got)[i]->value(), want[i].second);
    EXPECT_EQ((*got)[i]->tags(), "");
    EXPECT_EQ((*got)[i]->metrictype(), "gauge");
  }
  // The gauge is labelled with ss's state name, while the metric names use their own spelling.
  EXPECT_EQ(gauges.ProTcpConnCount.WithLabelValues({"ESTAB"}).Value(), 17);
  EXPECT_EQ(gauges.ProTcpConnCount.WithLabelValues({"TIME-WAIT"}).Value(), 85);
  EXPECT_EQ(gauges.ProTcpConnCount.WithLabelValues({"CLOSE-WAIT"}).Value(), 0);

  LogCapture logs;
  // With no reply registered, the fake fails with exit status 127, the code a shell gives for a
  // missing command.
  shell.ForgetReplies();  // the command now fails
  EXPECT_FALSE(c.SocketStatSummaryMetrics().has_value());
  EXPECT_TRUE(
      logs.Contains("[funcs][SocketStatSummaryMetrics] get ss info failed: exit status 127\n"));
}

// The native readers are the default; `collector.use_commands` switches a running
// collector back to the pipeline, and a failure of either path is reported the same way.
TEST(SocketsTopTest, NativeReadersUnlessUseCommands) {
  testing::TempDir host;
  // Rows in states 01, 08 and 0A: one established, one close-wait and one listening socket. The
  // listener counts toward none of the three metrics.
  host.Write("proc/net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when\n"
             "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000\n"
             "   1: 0100007F:1F91 0100007F:9C41 08 00000000:00000000 00:00000000 00000000\n"
             "   2: 0100007F:1F91 0100007F:9C42 0A 00000000:00000000 00:00000000 00000000\n");
  common::HostPaths paths(host.path());
  config::ConfigStore cfg;
  FakeRunner shell;
  shell.Reply(std::string(kSocketStatCmd), Ok("ESTAB 40\nTIME-WAIT 50\n"));
  metrics::Gauges gauges;
  CountingRandom random;
  testing::FakeClock clock;
  clock.set_auto_advance(true);
  SocketsTop c(paths, cfg, clock, gauges, random, 1, shell);

  auto values = [](const model::MetricList& items) {
    std::vector<double> v;
    for (const auto& m : items) v.push_back(m->value());
    return v;
  };
  auto native = c.SocketStatSummaryMetrics();
  ASSERT_TRUE(native.has_value());
  // Established 1, time-wait 0, close-wait 1, taken from the tree above. The 40 and 50 the fake ss
  // would give are not used.
  EXPECT_EQ(values(*native), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(gauges.ProTcpConnCount.WithLabelValues({"CLOSE-WAIT"}).Value(), 1);
  EXPECT_FALSE(c.Top().has_value()) << "a tree without processes lists none";
  EXPECT_TRUE(shell.calls().empty()) << "the native readers start no program";

  // The flag is read on each call, so the same collector switches to the pipeline without being
  // rebuilt.
  cfg.Update([](config::GlobalConfig& g) { g.collector.use_commands = true; });
  auto commands = c.SocketStatSummaryMetrics();
  ASSERT_TRUE(commands.has_value());
  // Close-wait is absent from the fake ss output, so it is 0.
  EXPECT_EQ(values(*commands), (std::vector<double>{40, 50, 0}));
  EXPECT_FALSE(c.Top().has_value());
  // Top now runs the top command too, and has no reply for it, so it fails as well.
  EXPECT_EQ(shell.commands(),
            (std::vector<std::string>{std::string(kSocketStatCmd), std::string(kTopCmd)}));

  cfg.Update([](config::GlobalConfig& g) { g.collector.use_commands = false; });
  // Removing the IPv4 table makes the native reader fail. The failure goes to the same log line as
  // a failed command, with the open error as its detail.
  std::filesystem::remove(host.Join("proc/net/tcp"));
  LogCapture logs;
  EXPECT_FALSE(c.SocketStatSummaryMetrics().has_value());
  EXPECT_TRUE(logs.Contains("[funcs][SocketStatSummaryMetrics] get ss info failed: open "));
}

// ---- top ----

TEST(ParseTopLinesTest, WhichLinesTakeThePlaces) {
  // A 12-word top row with fixed user, CPU and memory, so only pid and command vary between rows.
  auto line = [](std::string pid, std::string cmd) {
    return "  " + pid + " root      20   0    9088   5164   3104 S   1.5   0.2   0:01.00 " + cmd +
           "\n";
  };
  auto top_line = [](std::string pid, std::string cmd) {
    return TopLine{pid, "root", "1.5", "0.2", cmd};
  };
  struct Case {
    std::string name, out;
    std::vector<TopLine> want;
  };
  const Case cases[] = {
      {"the agent's own top is passed over; five places, in top's order",
       ReadFile(FixturePath("top_own_top_first.txt")),
       {{"812", "mysql", "4.8", "12.6", "mysqld"},
        {"1", "root", "0.0", "0.1", "process_a+"},
        {"2", "root", "0.0", "0.0", "kthreadd"},
        {"3", "root", "0.0", "0.0", "pool_work+"},
        {"4", "root", "0.0", "0.0", "kworker/R+"}}},
      {"an 11-word line does not use a place",
       kTopHeader + line("1", "a") + "   77 root 20 0 9088 5164 3104 S 1.5 0.2 0:01.00\n" +
           line("2", "b") + line("3", "c") + line("4", "d") + line("5", "e") + line("6", "f"),
       {top_line("1", "a"), top_line("2", "b"), top_line("3", "c"), top_line("4", "d"),
        top_line("5", "e")}},
      {"only a command of exactly \"top\" is passed over; extra words are ignored",
       kTopHeader + line("1", "topd") + line("2", "top") + line("3", "java -jar x.jar"),
       {top_line("1", "topd"), top_line("3", "java")}},
      {"lines before the header are not process lines",
       line("9", "early") + kTopHeader + line("1", "a"),
       {top_line("1", "a")}},
      {"no header, no processes (a missing top)", line("1", "a"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTopLines(c.out), c.want) << c.name;
}

TEST(PostProcessNameTest, ShortenedNamesAreLookedUp) {
  struct Case {
    std::string name;
    double pid;
    exec::CommandOutput reply;
    std::string want;
    std::string want_cmd;  // empty: no command run
    std::string want_log;
  };
  const Case cases[] = {
      {"mysqld", 812, Ok("other\n"), "mysqld", "", ""},
      {"kworker/R+", 123456, Ok("kworker/R-rcu_g\n"), "kworker/R-rcu_g", NameCmd("123456"), ""},
      {"a+", 5, Ok("ab\ncd\n"), "abcd", NameCmd("5"), ""},
      {"a+", 5, Ok("\n"), "a+", NameCmd("5"), ""},  // nothing left: the name stays
      {"a+",
       5,
       {"", absl::UnknownError("exit status 2"), false},
       "a+",
       NameCmd("5"),
       "[sys][postProcessName] exec cmd:" + NameCmd("5") + " failed, error:exit status 2"},
      {"a+",
       5,
       {"abc", absl::OkStatus(), true},
       "a+",
       NameCmd("5"),
       "[sys][postProcessName] exec cmd:" + NameCmd("5") + " timeout, killed"},
      {"a+", 1.5, Ok("x\n"), "a+", "", ""},  // not a process id: nothing is run
      {"a+", -1, Ok("x\n"), "a+", "", ""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    FakeRunner shell;
    // The reply is registered for the pid cut to an integer, so a wrong run for 1.5 or -1 would
    // still get an answer and show up in calls.
    shell.Reply(NameCmd(std::to_string(static_cast<int64_t>(c.pid))), c.reply);
    CountingRandom random;
    EXPECT_EQ(postProcessName(c.name, c.pid, shell, random), c.want) << c.name;
    if (c.want_cmd.empty()) {
      EXPECT_TRUE(shell.calls().empty()) << c.name;
    } else {
      ASSERT_EQ(shell.commands(), std::vector<std::string>{c.want_cmd}) << c.name;
      EXPECT_EQ(shell.calls()[0].timeout, 5s);
    }
    if (!c.want_log.empty()) {
      EXPECT_TRUE(logs.Contains(c.want_log)) << c.name;
    }
  }
}

TEST(TopTest, FiveBusiestWithOpenFilesAndFullNames) {
  FakeRunner shell;
  shell.Reply("top -bn1|head -20", Ok(ReadFile(FixturePath("top_own_top_first.txt"))));
  // "ls -f" lists "." and ".." too: the counts are two above the descriptors.
  shell.Reply(LsCmd("812"), Ok("      59\n"));
  shell.Reply(LsCmd("1"), Ok("25\n"));
  shell.Reply(LsCmd("2"), Ok("4\n"));
  shell.Reply(LsCmd("3"), Ok("4\n"));
  // A count of 0 gives 0 files, not -2: the result does not go below zero.
  shell.Reply(LsCmd("4"), Ok("0\n"));  // ended meanwhile: still reported, with no files
  shell.Reply(NameCmd("1"), Ok("process_agent\n"));
  shell.Reply(NameCmd("3"), Ok("pool_workqueue_\n"));
  shell.Reply(NameCmd("4"), Ok(""));  // ended meanwhile: top's name stays
  CountingRandom random;

  auto got = Top(shell, random);
  ASSERT_TRUE(got.ok()) << got.status();
  struct Want {
    uint32_t pid;
    std::string process, user;
    double cpu, mem, file;
  };
  // Processes stay in top's order, and only the names ending in "+" change. Pid 4's look-up
  // returned nothing, so its name stays.
  const Want want[] = {{812, "mysqld", "mysql", 4.8, 12.6, 57},
                       {1, "process_agent", "root", 0, 0.1, 23},
                       {2, "kthreadd", "root", 0, 0, 2},
                       {3, "pool_workqueue_", "root", 0, 0, 2},
                       {4, "kworker/R+", "root", 0, 0, 0}};
  ASSERT_EQ(got->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const TopUsage& u = (*got)[i];
    EXPECT_EQ(u.Pid, want[i].pid);
    EXPECT_EQ(u.Process, want[i].process);
    EXPECT_EQ(u.User, want[i].user);
    EXPECT_EQ(u.Cpu, want[i].cpu);
    EXPECT_EQ(u.Mem, want[i].mem);
    EXPECT_EQ(u.File, want[i].file);
  }
  // For each process, ls runs first and the name look-up follows only for names ending in "+".
  // Pids 812 and 2 have none.
  EXPECT_EQ(shell.commands(), (std::vector<std::string>{
                                  "top -bn1|head -20", LsCmd("812"), LsCmd("1"), NameCmd("1"),
                                  LsCmd("2"), LsCmd("3"), NameCmd("3"), LsCmd("4"), NameCmd("4")}));
  for (size_t i = 0; i < shell.calls().size(); ++i) {
    EXPECT_EQ(shell.calls()[i].timeout, 5s) << shell.calls()[i].command;
    EXPECT_EQ(shell.calls()[i].job, static_cast<int>(i)) << "every run draws its own job number";
  }
}

TEST(TopTest, ProcessesLeftOutStillUseTheirPlaces) {
  auto line = [](std::string pid, std::string cpu) {
    return "  " + pid + " root 20 0 9088 5164 3104 S " + cpu + " 0.2 0:01.00 p" + pid + "\n";
  };
  FakeRunner shell;
  shell.Reply("top -bn1|head -20",
              Ok(kTopHeader + line("1", "1.0") + line("2", "1.0") + line("3", "6,2") +
                 line("4", "1.0") + line("5", "1.0") + line("6", "1.0")));
  // 1: no reply, the command fails. 2: timed out before any output. 3: a comma decimal.
  shell.Reply(LsCmd("2"), exec::CommandOutput{"", absl::OkStatus(), true});
  shell.Reply(LsCmd("3"), Ok("5\n"));
  // Pids 3 (comma decimal CPU) and 4 (count not a number) are dropped too, leaving only pid 5,
  // with 11 minus 2 = 9 files.
  shell.Reply(LsCmd("4"), Ok("not a count\n"));
  shell.Reply(LsCmd("5"), Ok("11\n"));
  shell.Reply(LsCmd("6"), Ok("11\n"));
  CountingRandom random;
  LogCapture logs;

  auto got = Top(shell, random);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Pid, 5u);
  EXPECT_EQ((*got)[0].File, 9);
  // The five places go to pids 1 to 5 before any is dropped, so pid 6 never gets one, even though
  // its reply would succeed.
  for (const std::string& cmd : shell.commands()) EXPECT_NE(cmd, LsCmd("6")) << "a sixth place";
  EXPECT_TRUE(
      logs.Contains("[sys][Top] exec cmd:" + LsCmd("1") + " failed, error:exit status 127"));
  EXPECT_TRUE(logs.Contains("[sys][Top] exec cmd:" + LsCmd("2") + " timeout, killed"));
  EXPECT_TRUE(logs.Contains("[sys][top] ParseFloat failed: parsing \"\": invalid syntax\n"));
  EXPECT_TRUE(logs.Contains("[sys][top] ParseFloat failed: parsing \"6,2\": invalid syntax\n"));
  EXPECT_TRUE(
      logs.Contains("[sys][top] ParseFloat failed: parsing \"not a count\": invalid syntax\n"));
}

TEST(TopTest, APidWordThatIsNotADecimalNumberNeverReachesTheShell) {
  // Shell syntax, exponent, hex, signs, decimals and values above 4294967295 are all rejected
  // before any command is built from the word.
  const std::string words[] = {"$(reboot)", "1;id", "`id`", "1e3",         "0x10",
                               "-1",        "+1",   "1.0",  "12345678901", "4294967296"};
  for (const std::string& word : words) {
    FakeRunner shell;
    shell.Reply("top -bn1|head -20",
                Ok(kTopHeader + "  " + word + " root 20 0 1 1 1 S 9.0 0.1 0:01.00 evil\n" +
                   "  42 root 20 0 1 1 1 S 1.0 0.1 0:01.00 good\n"));
    shell.Reply(LsCmd("42"), Ok("4\n"));
    CountingRandom random;
    LogCapture logs;

    auto got = Top(shell, random);
    ASSERT_TRUE(got.ok()) << word;
    ASSERT_EQ(got->size(), 1u) << word;
    EXPECT_EQ((*got)[0].Process, "good") << word;
    // Only the top command and the valid pid's ls run, so a rejected word never appears in a
    // command line.
    EXPECT_EQ(shell.commands(), (std::vector<std::string>{"top -bn1|head -20", LsCmd("42")}))
        << word;
    EXPECT_TRUE(logs.Contains("[sys][Top] pid word \"" + word + "\" is not a process id")) << word;
  }
  // The largest 32-bit value is still a process id word.
  FakeRunner shell;
  // 4294967295 is the largest value accepted, and it is reported as the pid unchanged.
  shell.Reply("top -bn1|head -20",
              Ok(kTopHeader + "  4294967295 root 20 0 1 1 1 S 1.0 0.1 0:01.00 big\n"));
  shell.Reply(LsCmd("4294967295"), Ok("3\n"));
  CountingRandom random;
  auto got = Top(shell, random);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Pid, 4294967295u);
}

TEST(TopTest, TopCommandOutcomes) {
  const std::string cmd = "top -bn1|head -20";
  // Cut off by the kill in the middle of the third process line.
  const std::string partial = kTopHeader + "  1 root 20 0 1 1 1 S 2.0 0.1 0:01.00 a\n" +
                              "  2 root 20 0 1 1 1 S 1.0 0.1 0:01.00 b\n" + "  3 root 20 0 1";
  struct Case {
    std::string name;
    exec::CommandOutput reply;
    size_t want_processes;  // when no error
    std::string want_err;
    bool timeout_logged;
  };
  const Case cases[] = {
      {"time-out, kill succeeded: partial output is used",
       {partial, absl::OkStatus(), true},
       2,
       "",
       true},
      {"time-out, kill failed",
       {partial, absl::UnknownError("kill -9: denied"), true},
       0,
       "kill -9: denied",
       true},
      {"non-zero exit",
       {partial, absl::UnknownError("exit status 1"), false},
       0,
       "exit status 1",
       false},
  };
  for (const Case& c : cases) {
    FakeRunner shell;
    shell.Reply(cmd, c.reply);
    shell.Reply(LsCmd("1"), Ok("3\n"));
    shell.Reply(LsCmd("2"), Ok("3\n"));
    CountingRandom random;
    LogCapture logs;
    auto got = Top(shell, random);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->size(), c.want_processes) << c.name;
    } else {
      EXPECT_EQ(got.status().message(), c.want_err) << c.name;
      EXPECT_TRUE(logs.Contains("[sys][Top] exec cmd:" + cmd + " failed, error:" + c.want_err))
          << c.name;
      // A failed top returns at once, and no ls runs for the lines already read.
      EXPECT_EQ(shell.calls().size(), 1u) << c.name;
    }
    EXPECT_EQ(logs.Contains("[sys][Top] exec cmd:" + cmd + " timeout, killed"), c.timeout_logged)
        << c.name;
  }
}

TEST(SocketsTopTest, TopCollector) {
  FakeRunner shell;
  shell.Reply("top -bn1|head -20",
              Ok(kTopHeader + "  812 mysql 20 0 1 1 1 S 4.85 12.6 91:03.55 mysqld\n" +
                 "  1 root 20 0 1 1 1 S 0.0 0.1 0:41.69 init\n"));
  shell.Reply(LsCmd("812"), Ok("59\n"));
  shell.Reply(LsCmd("1"), Ok("25\n"));
  metrics::Gauges gauges;
  CountingRandom random;
  SocketsTop c(gauges, random, shell);

  auto got = c.Top();
  ASSERT_TRUE(got.has_value());
  struct Want {
    std::string metric, tags;
    double value;
  };
  const std::string mysqld = "pid=812,process=mysqld,user=mysql";
  const std::string init = "pid=1,process=init,user=root";
  // Each process yields CPU, memory and open files, in that order, tagged pid, process and user.
  // The metric values are rounded to one decimal.
  const Want want[] = {
      {"sys.host.topprocess.cpu.usage", mysqld, 4.8},  // one decimal, from 4.85's binary value
      {"sys.host.topprocess.memory.usage", mysqld, 12.6},
      {"sys.host.topprocess.open.file", mysqld, 57},
      {"sys.host.topprocess.cpu.usage", init, 0},
      {"sys.host.topprocess.memory.usage", init, 0.1},
      {"sys.host.topprocess.open.file", init, 23},
  };
  ASSERT_EQ(got->size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*got)[i]->metric(), want[i].metric) << i;
    EXPECT_EQ((*got)[i]->tags(), want[i].tags) << i;
    EXPECT_EQ((*got)[i]->value(), want[i].value) << i;
    EXPECT_EQ((*got)[i]->metrictype(), "gauge") << i;
  }
  // The gauges keep top's unrounded 4.85 and are labelled with process, then pid.
  EXPECT_EQ(gauges.ProTopProcessCpu.WithLabelValues({"mysqld", "812"}).Value(), 4.85);
  EXPECT_EQ(gauges.ProTopProcessMem.WithLabelValues({"mysqld", "812"}).Value(), 12.6);
  EXPECT_EQ(gauges.ProTopProcessOpenFile.WithLabelValues({"init", "1"}).Value(), 23);

  // A failed reader and an empty list are both a failed run.
  LogCapture logs;
  // Output with no header gives an empty list, which counts as a failure just like a nonzero exit.
  shell.Reply("top -bn1|head -20", Ok("Tasks: 0 total\n"));
  EXPECT_FALSE(c.Top().has_value());
  shell.Reply("top -bn1|head -20", {"", absl::UnknownError("exit status 1"), false});
  EXPECT_FALSE(c.Top().has_value());
  EXPECT_TRUE(logs.Contains("[funcs][Top] get top5 info failed: exit status 1\n"));
}

TEST(SocketsTopTest, TopProcessesThatLeaveTakeTheirSeries) {
  FakeRunner shell;
  metrics::Gauges gauges;
  CountingRandom random;
  SocketsTop c(gauges, random, shell);
  auto pass = [&](const std::vector<std::string>& pids) {
    std::string out = kTopHeader;
    for (const std::string& pid : pids) {
      out += "  " + pid + " root 20 0 1 1 1 S 1.0 0.5 0:01.00 worker\n";
      shell.Reply(LsCmd(pid), Ok("7\n"));
    }
    shell.Reply("top -bn1|head -20", Ok(out));
    return c.Top();
  };
  auto series = [&] {
    return std::vector<size_t>{gauges.ProTopProcessCpu.SeriesCount(),
                               gauges.ProTopProcessMem.SeriesCount(),
                               gauges.ProTopProcessOpenFile.SeriesCount()};
  };

  ASSERT_TRUE(pass({"100", "101", "102"}).has_value());
  EXPECT_EQ(series(), (std::vector<size_t>{3, 3, 3}));
  // 100 and 101 left the top five; 103 came in.
  ASSERT_TRUE(pass({"102", "103"}).has_value());
  // After each successful run, series for pids no longer in the list are removed. Remove returning
  // false below shows that 100 is already gone.
  EXPECT_EQ(series(), (std::vector<size_t>{2, 2, 2}));
  EXPECT_FALSE(gauges.ProTopProcessCpu.Remove({"worker", "100"}));
  EXPECT_EQ(gauges.ProTopProcessCpu.WithLabelValues({"worker", "103"}).Value(), 1);

  // Pids that change every pass, as on a host that runs short jobs, do not pile up.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pass({std::to_string(1000 + 2 * i), std::to_string(1001 + 2 * i)}).has_value());
  }
  // Two hundred passes with new pids each time still leave only the current two series per gauge.
  EXPECT_EQ(series(), (std::vector<size_t>{2, 2, 2}));

  // A run that could not read top says nothing about who left: the series stay.
  shell.Reply("top -bn1|head -20", {"", absl::UnknownError("exit status 1"), false});
  EXPECT_FALSE(c.Top().has_value());
  EXPECT_EQ(series(), (std::vector<size_t>{2, 2, 2}));
}

// ---- the real shell ----

// One run of the real commands of this machine.
TEST(SmokeTest, RealCommands) {
  // A loopback connection gives at least two established sockets (both ends).
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  metrics::Gauges gauges;
  common::RealRandom random;
  SocketsTop c(gauges, random);

  auto top = c.Top();
  ASSERT_TRUE(top.has_value());
  // 13 process lines fit under top's header in 20 lines; five of them always qualify.
  ASSERT_EQ(top->size(), 15u);
  // top reports CPU per process, which can exceed 100 percent on a machine with several cores, so
  // the bound scales with the core count.
  const double max_cpu = 100.0 * std::max(1u, std::thread::hardware_concurrency());
  // Metrics come in threes: CPU at i, memory at i+1 and open files at i+2, all sharing one tag
  // string.
  for (size_t i = 0; i < top->size(); i += 3) {
    const std::string& tags = (*top)[i]->tags();
    EXPECT_TRUE(tags.starts_with("pid=")) << tags;
    EXPECT_NE(tags.find(",process="), std::string::npos) << tags;
    EXPECT_NE(tags.find(",user="), std::string::npos) << tags;
    EXPECT_GE((*top)[i]->value(), 0) << tags;
    EXPECT_LE((*top)[i]->value(), max_cpu) << tags;
    EXPECT_GE((*top)[i + 1]->value(), 0) << tags;
    EXPECT_LE((*top)[i + 1]->value(), 100) << tags;
    EXPECT_GE((*top)[i + 2]->value(), 0) << tags;
  }

  auto ss = c.SocketStatSummaryMetrics();
  ASSERT_TRUE(ss.has_value());
  ASSERT_EQ(ss->size(), 3u);
  // The first metric is established sockets, and the client and accepted ends are both counted.
  EXPECT_GE((*ss)[0]->value(), 2) << "the loopback pair is established";
  EXPECT_GE((*ss)[1]->value(), 0);
  EXPECT_GE((*ss)[2]->value(), 0);

  // The name look-up's quoting on a process we know: this test's own name, cut by the kernel
  // to 15 characters.
  std::string self = postProcessName("collectors_so+", ::getpid(), exec::RealRunner(), random);
  // The look-up through the real shell returns the kernel's 15-character name in full, where top
  // showed it cut with a "+".
  EXPECT_EQ(self, "collectors_sock");

  ::close(accepted);
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace agent::collectors
