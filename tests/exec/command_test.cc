/*
 * Tests the child-process layer the agent runs commands through. getCmdOutBytes runs a shell text
 * under a time limit and returns its standard output or one fixed error, with a job id drawn from
 * the given Random. CmdRunWithTimeout waits on a Child that has already been started with Start,
 * drains its pipes, and ends its whole process group on a time-out, an output cap or a stop
 * request; the output is then read back from the Child. RealRunner wraps the same machinery for
 * the collectors. The helpers read /proc to prove that children were reaped and that their groups
 * died.
 */
#include "exec/command.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "exec/runner.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::PollUntil;
using testing::TempDir;

// How long a killed group may take to disappear; shorter than the "sleep 10" the tests kill.
constexpr auto kKillDeadline = 5s;

// Intn returns v modulo n, so as long as n is above v the job id is v itself; that is how a run
// with 417 gets logged as jobid:417.
class FixedRandom final : public common::Random {
 public:
  explicit FixedRandom(int64_t v) : v_(v) {}
  int64_t Intn(int64_t n) override { return v_ % n; }
  std::string Uuid4() override { return ""; }

 private:
  int64_t v_;
};

// The script goes through /bin/sh -c with argv[0] "sh", so $$ and $! in it refer to that shell and
// the jobs it starts.
CommandSpec Shell(const std::string& script) {
  CommandSpec command;
  command.path = "/bin/sh";
  command.argv = {"sh", "-c", script};
  return command;
}

// Uses EXPECT rather than ASSERT, so that a failed start is recorded and the test still gets back
// a Child to wait on.
std::shared_ptr<Child> Started(const CommandSpec& command) {
  auto child = std::make_shared<Child>();
  EXPECT_TRUE(child->Start(command).ok()) << command.path;
  return child;
}

// Reaped: not even a zombie left.
bool Gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Absent or a zombie; an orphan is reaped by whoever adopts it, which may be slow or never here.
bool NotRunning(pid_t pid) {
  // /proc/<pid>/stat reads as empty once the process is gone entirely, which counts as not
  // running.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain ')', so the search is for the last one; the
  // state letter sits two characters after it, e.g. in "123 (sleep) Z 1" the ')' is at 10 and the
  // 'Z' at 12.
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

// std::stoi stops at the newline that echo wrote after the pid.
pid_t ReadPid(const std::string& path) { return std::stoi(testing::ReadFile(path)); }

// Each entry under /proc/self/task is one thread of this test process, so the count shows whether
// waiting threads were left behind.
size_t ThreadCount() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(it), end(it)));
}

// The next search starts one character after a match, so overlapping matches are counted:
// Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The shell records its pid, starts sleep 10 in the background and waits for it, so only a kill of
// the whole group can end the call before the sleep ends by itself.
TEST(GetCmdOutBytesTest, SleepPastTheThreeSecondLimitIsKilledWithItsWholeGroup) {
  LogCapture logs;
  TempDir dir;
  FixedRandom random(417);
  const std::string cmd = "echo $$ > " + dir.Join("sh.pid") + "; sleep 10 & echo $! > " +
                          dir.Join("sleep.pid") + "; wait";

  auto start = std::chrono::steady_clock::now();
  // Called without a limit, so the default limit named in the test applies.
  auto got = getCmdOutBytes(cmd, random);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the wait outlived its limit";

  EXPECT_EQ(got.status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[WARN][plugins][CmdRunWithTimeout] timeout, process:/bin/sh will "
                              "be killed,jobid:417\n"));
  EXPECT_THAT(text,
              HasSubstr("[ERROR][sys][getCmdOutBytes] exec cmd:" + cmd + " timeout, killed\n"));
  EXPECT_THAT(text, Not(HasSubstr("kill process:")));
  // The shell is a direct child that getCmdOutBytes must reap, so it must be Gone; the sleep is
  // orphaned once the shell dies, so it only has to stop running.
  pid_t sh = ReadPid(dir.Join("sh.pid"));
  pid_t sleep = ReadPid(dir.Join("sleep.pid"));
  // Well short of the sleep's own end, so only the kill can pass this.
  EXPECT_TRUE(PollUntil([&] { return Gone(sh); }, kKillDeadline)) << "the shell was not reaped";
  EXPECT_TRUE(PollUntil([&] { return NotRunning(sleep); }, kKillDeadline))
      << "the shell's sleep survived";
}

// Each case either gives the exact output or fails; a failure shows only the fixed status, and the
// exit status or signal appears only in the log line.
TEST(GetCmdOutBytesTest, OutputOrFixedErrorByExitStatus) {
  struct Case {
    const char* cmd;
    const char* want_out;  // null: the command fails
    const char* want_log;  // the failure line, for a failing command
  } cases[] = {
      {"true | cat", "", nullptr},
      {"printf 'a\\nb'", "a\nb", nullptr},
      {"echo out; echo err >&2", "out\n", nullptr},  // standard error is not output
      {"exit 3", nullptr,
       "[ERROR][sys][getCmdOutBytes] exec cmd:exit 3 failed, error:exit status 3\n"},
      {"echo partial; exit 1", nullptr,
       "exec cmd:echo partial; exit 1 failed, error:exit status 1\n"},
      {"kill -TERM $$", nullptr, "exec cmd:kill -TERM $$ failed, error:signal: terminated\n"},
  };
  LogCapture logs;
  FixedRandom random(5);
  for (const auto& c : cases) {
    // The 20 s limit is far beyond any case, so none of them can fail through a time-out; the
    // final check relies on that.
    auto got = getCmdOutBytes(c.cmd, random, 20s);
    if (c.want_out != nullptr) {
      ASSERT_TRUE(got.ok()) << c.cmd << ": " << got.status();
      EXPECT_EQ(*got, c.want_out) << c.cmd;
    } else {
      // "echo partial; exit 1" shows that output written before a failing exit is not returned.
      EXPECT_EQ(got.status().message(), "[sys][getCmdOutBytes] exec cmd failed, error.") << c.cmd;
      EXPECT_THAT(logs.Text(), HasSubstr(c.want_log));
    }
  }
  EXPECT_THAT(logs.Text(), Not(HasSubstr("timeout")));
}

// The caller's LC_ALL and XDG_CONFIG_HOME are set on purpose; the expected line shows the child
// gets LC_ALL=C, HOME=/nonexistent, no XDG_CONFIG_HOME and the inherited PATH.
TEST(GetCmdOutBytesTest, CommandsRunInTheCLocaleWithoutAUsersTopConfiguration) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("XDG_CONFIG_HOME", "/tmp", 1);
  FixedRandom random(5);
  auto got =
      getCmdOutBytes("echo \"$LC_ALL|$HOME|${XDG_CONFIG_HOME-unset}|${PATH:+path}\"", random);
  ::unsetenv("LC_ALL");
  ::unsetenv("XDG_CONFIG_HOME");
  // The variables were restored just above, before any assertion can end the test, so they do not
  // leak into later tests.
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, std::string("C|/nonexistent|unset|") + (::getenv("PATH") ? "path" : "") + "\n");
}

// 1 MiB is far more than a Linux pipe buffer holds, so the call must keep reading while the child
// writes, or the child would block until the limit.
TEST(GetCmdOutBytesTest, OutputBeyondThePipeBufferIsCollectedWhole) {
  FixedRandom random(1);
  auto got = getCmdOutBytes("head -c 1048576 /dev/zero | tr '\\0' x", random, 30s);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->size(), 1048576u);
  EXPECT_EQ(std::count(got->begin(), got->end(), 'x'), 1048576);
}

// Each case is capture_stderr and merge_stderr: without either, standard error is lost; with
// merging it joins standard output whatever capture says.
TEST(CmdRunWithTimeoutTest, StandardErrorRouting) {
  struct Case {
    bool capture, merge;
    const char* want_out;
    const char* want_err;
  } cases[] = {
      {false, false, "out\n", ""},
      {true, false, "out\n", "err\n"},
      {false, true, "out\nerr\n", ""},
      {true, true, "out\nerr\n", ""},  // merging wins
  };
  for (const auto& c : cases) {
    CommandSpec command = Shell("echo out; echo err >&2");
    command.capture_stderr = c.capture;
    command.merge_stderr = c.merge;
    auto child = Started(command);
    RunResult r = CmdRunWithTimeout(child, 20s, 1);
    ASSERT_TRUE(r.err.ok()) << r.err;
    EXPECT_EQ(child->Stdout(), c.want_out) << c.capture << c.merge;
    EXPECT_EQ(child->Stderr(), c.want_err) << c.capture << c.merge;
  }
}

// A child that fills standard error before writing standard output stalls unless both pipes are
// read at once.
TEST(CmdRunWithTimeoutTest, BothPipesAreDrainedTogether) {
  // Standard error gets 1048576 bytes and then 10 more, 1048586 in all, with 1 MiB of standard
  // output in between.
  CommandSpec command =
      Shell("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; head -c 10 /dev/zero >&2");
  command.capture_stderr = true;
  auto child = Started(command);
  RunResult r = CmdRunWithTimeout(child, 30s, 1);
  EXPECT_FALSE(r.isTimeout);
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(child->Stdout().size(), 1048576u);
  EXPECT_EQ(child->Stderr().size(), 1048586u);
  EXPECT_EQ(child->ExitCode(), 0);
}

TEST(CmdRunWithTimeoutTest, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  // pwd -P prints the path with symlinks resolved, so it is compared with the canonical temporary
  // path.
  CommandSpec command = Shell("pwd -P; echo \"${FOO-none} ${HOME-none}\"");
  command.dir = dir.path();
  command.env = {"FOO=bar"};
  // With env_set the child gets only the env list, so HOME prints "none"; the second run sets
  // nothing and inherits PATH.
  command.env_set = true;
  auto child = Started(command);
  ASSERT_TRUE(CmdRunWithTimeout(child, 20s, 1).err.ok());
  EXPECT_EQ(child->Stdout(), std::filesystem::canonical(dir.path()).string() + "\nbar none\n");

  const char* path = std::getenv("PATH");
  if (path == nullptr) GTEST_SKIP() << "no PATH to see inherited";
  auto inherits = Started(Shell("printf %s \"$PATH\""));
  ASSERT_TRUE(CmdRunWithTimeout(inherits, 20s, 1).err.ok());
  EXPECT_EQ(inherits->Stdout(), path);
}

TEST(CmdRunWithTimeoutTest, StartFailureIsTheWaitsErrorNotATimeout) {
  LogCapture logs;
  TempDir dir;
  // The script is given mode 0644 with no execute bit, so exec fails with Permission denied.
  std::string not_executable = dir.Write("script", "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  CommandSpec missing;
  missing.path = "/no/such/program";
  CommandSpec denied;
  denied.path = not_executable;
  CommandSpec bad_dir = Shell("true");
  bad_dir.dir = "/no/such/dir";
  struct Case {
    CommandSpec command;
    std::string want;  // in the error text
  } cases[] = {
      {missing, "/no/such/program: No such file or directory"},
      {denied, not_executable + ": Permission denied"},
      {bad_dir, "/no/such/dir"},
  };
  for (const auto& c : cases) {
    auto child = std::make_shared<Child>();
    EXPECT_FALSE(child->Start(c.command).ok()) << c.want;
    // A zero limit still returns the start error and not a time-out, because a child that never
    // started is not waited for.
    RunResult r = CmdRunWithTimeout(child, 0ns, 1);
    EXPECT_FALSE(r.isTimeout) << c.want;
    EXPECT_THAT(r.err.message(), HasSubstr(c.want));
    EXPECT_EQ(child->pid(), -1);
  }
  // A Child on which Start was never called is also an error and not a time-out.
  RunResult unstarted = CmdRunWithTimeout(std::make_shared<Child>(), 0ns, 1);
  EXPECT_FALSE(unstarted.isTimeout);
  EXPECT_FALSE(unstarted.err.ok());
  EXPECT_THAT(logs.Text(), Not(HasSubstr("timeout")));
}

TEST(CmdRunWithTimeoutTest, TimeoutKillsTheGroupKeepsPartialOutputAndReaps) {
  LogCapture logs;
  // The shell prints its own pid and then the sleep's pid; this output arrives before the kill and
  // must be kept.
  auto child = Started(Shell("echo $$; sleep 10 & echo $!; wait"));
  RunResult r = CmdRunWithTimeout(child, 1s, 7);
  EXPECT_TRUE(r.isTimeout);
  EXPECT_TRUE(r.err.ok()) << r.err;
  EXPECT_THAT(logs.Text(), HasSubstr("[WARN][plugins][CmdRunWithTimeout] timeout, "
                                     "process:/bin/sh will be killed,jobid:7\n"));

  // The sleep holds the output pipe open: the child is reaped only once the group is dead.
  ASSERT_TRUE(PollUntil([&] { return child->ExitCode().has_value(); }, kKillDeadline))
      << "never reaped";
  // A child ended by a signal reports -1 rather than an exit status.
  EXPECT_EQ(child->ExitCode(), -1);  // ended by the signal
  EXPECT_TRUE(Gone(child->pid()));
  std::istringstream out(child->Stdout());
  pid_t sh = 0, sleep = 0;
  ASSERT_TRUE(out >> sh >> sleep) << "partial output lost: " << child->Stdout();
  EXPECT_EQ(sh, child->pid());
  EXPECT_TRUE(PollUntil([&] { return NotRunning(sleep); }, kKillDeadline))
      << "the shell's sleep survived";
}

// Limits around the child's own run time make some calls end as the timer fires. Each must get
// one outcome: no time-out line for a returned exit status, and a kill that always finds the group.
TEST(CmdRunWithTimeoutTest, EndingAsTheTimerFiresIsReportedOnce) {
  LogCapture logs;
  CommandSpec command;
  command.path = "/bin/true";
  int timeouts = 0;
  // The limits go from 0 up to 3.9 ms in 100 µs steps, so some calls time out and others see
  // /bin/true exit as the timer fires; each logged time-out must match a call that reported one.
  for (int i = 0; i < 40; ++i) {
    auto child = Started(command);
    RunResult r = CmdRunWithTimeout(child, std::chrono::microseconds(100 * i), i);
    EXPECT_TRUE(r.err.ok()) << r.err;
    if (r.isTimeout) {
      ++timeouts;
      EXPECT_TRUE(PollUntil([&] { return child->ExitCode().has_value(); }));
    } else {
      EXPECT_EQ(child->ExitCode(), 0);
    }
  }
  std::string text = logs.Text();
  EXPECT_EQ(Count(text, "[plugins][CmdRunWithTimeout] timeout"), static_cast<size_t>(timeouts));
  EXPECT_THAT(text, Not(HasSubstr("kill process:")));
}

TEST(CmdRunWithTimeoutTest, ConcurrentCallsKeepTheirOwnOutputAndLeaveNothingBehind) {
  const size_t threads_before = ThreadCount();
  {
    // Dropped without a wait: the child must not linger.
    auto dropped = Started(Shell("sleep 10"));
    // Releasing the last reference must kill and reap the child before reset returns, since Gone
    // is checked right away with no polling.
    pid_t pid = dropped->pid();
    dropped.reset();
    EXPECT_TRUE(Gone(pid));
  }
  std::vector<std::thread> callers;
  // Each slot starts as an error, so a thread that never wrote its slot shows up as a failure.
  std::vector<absl::StatusOr<std::string>> got(16, absl::UnknownError("not run"));
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([i, &got] {
      FixedRandom random(i);
      // i = 0, 4, 8 and 12 sleep past a 300 ms limit; the other twelve echo their own number,
      // which proves that outputs do not cross between concurrent calls.
      got[i] = i % 4 == 0 ? getCmdOutBytes("sleep 10", random, 300ms)
                          : getCmdOutBytes("echo " + std::to_string(i), random, 20s);
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 16; ++i) {
    if (i % 4 == 0) {
      EXPECT_EQ(got[i].status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
    } else {
      ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].status();
      EXPECT_EQ(*got[i], std::to_string(i) + "\n");
    }
  }
  // Earlier tests' waiting tasks may still have been exiting when the count was taken.
  EXPECT_TRUE(PollUntil([&] { return ThreadCount() <= threads_before; }))
      << "waiting tasks still running: " << ThreadCount() << " threads, " << threads_before
      << " before";
  // Every child of this process has been reaped: none alive, no zombie. WNOWAIT only looks.
  EXPECT_TRUE(PollUntil([] {
    // ECHILD from waitid means this process has no children left at all, neither running nor
    // zombie.
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  })) << "a child of this process was left unreaped";
}

}  // namespace
}  // namespace agent::exec

namespace agent::exec {
namespace {

// A stream over its cap ends the child's whole group; the other stream and the kept part stay.
TEST(CmdRunWithTimeoutTest, OutputOverTheCapKillsTheGroup) {
  // On each pass "hi" goes to the stream without the cap, and 64 KiB chunks flood the other one
  // without end, so only the cap can stop the loop.
  for (bool on_stderr : {false, true}) {
    SCOPED_TRACE(on_stderr);
    CommandSpec command =
        Shell(std::string("echo hi >&") + (on_stderr ? "1" : "2") +
              "; while :; do head -c 65536 /dev/zero; done" + (on_stderr ? " >&2" : ""));
    command.capture_stderr = true;
    // With 100000 bytes the second 65536-byte chunk is cut at 34464 bytes, and exactly 100000
    // bytes are kept.
    command.output_cap = 100000;
    auto child = Started(command);
    RunResult r = CmdRunWithTimeout(child, 30s, 1);
    EXPECT_FALSE(r.isTimeout);
    EXPECT_EQ(r.err.code(), absl::StatusCode::kResourceExhausted) << r.err;
    EXPECT_EQ((on_stderr ? child->Stderr() : child->Stdout()).size(), 100000u);
    EXPECT_EQ(on_stderr ? child->Stdout() : child->Stderr(), "hi\n");
  }
}

TEST(CmdRunWithTimeoutTest, AStopEndsTheWaitAndKillsTheGroup) {
  auto child = Started(Shell("sleep 30 & wait"));
  std::stop_source stop;
  // The stop is requested before the call, so the wait returns at once with kCancelled instead of
  // running to the 30 s limit.
  stop.request_stop();  // the agent is stopping: no plugin is waited for
  RunResult r = CmdRunWithTimeout(child, 30s, 1, stop.get_token());
  EXPECT_FALSE(r.isTimeout);
  EXPECT_EQ(r.err.code(), absl::StatusCode::kCancelled) << r.err;
  EXPECT_TRUE(PollUntil([&] { return child->ExitCode().has_value(); }, kKillDeadline));
}

// The runner the collectors take, on this machine.
TEST(RealCommandRunnerTest, ShellTextsAndProgramsGiveOutputStatusAndWhatArrivedBeforeAKill) {
  CommandRunner& run = RealRunner();
  // Run takes a shell text; its standard error is dropped, and a non-zero exit status comes back
  // as err with "exit status N".
  CommandOutput ok = run.Run("echo dropped >&2; echo out; exit 3", 20s, 1);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err.message(), "exit status 3");
  EXPECT_FALSE(ok.isTimeout);

  // exec makes the sleep replace the shell; after the 1 s kill the line written before it is still
  // returned, with err ok and isTimeout set.
  CommandOutput killed = run.Run("printf 'ESTAB 4\\n'; exec sleep 30", 1s, 2);
  EXPECT_TRUE(killed.isTimeout);
  EXPECT_TRUE(killed.err.ok()) << killed.err;
  EXPECT_EQ(killed.out, "ESTAB 4\n");

  // A program gets its words as they are: no shell expands or splits them.
  CommandSpec echo;
  echo.path = "/bin/echo";
  echo.argv = {"echo", "$HOME;", "a  b"};
  CommandOutput direct = run.RunProgram(echo, 20s, 3);
  EXPECT_TRUE(direct.err.ok()) << direct.err;
  EXPECT_EQ(direct.out, "$HOME; a  b\n");
}

}  // namespace
}  // namespace agent::exec
