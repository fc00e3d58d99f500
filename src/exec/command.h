// The one place that starts outside programs: a child in a process group of its own with its
// output collected in memory, and the time-limited wait for it. The command runner the
// collectors take (exec/runner.h) is built on these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/random.h"

namespace agent::exec {

struct CommandSpec {
  std::string path;               // the program, run as given (no search of PATH)
  std::vector<std::string> argv;  // argv[0] included; empty: {path}
  std::string dir;                // working directory; empty: the agent's own
  std::vector<std::string> env;   // "NAME=value" entries, used when env_set
  bool env_set = false;           // false: the child inherits the agent's environment
  bool capture_stderr = false;    // collect standard error apart (else it goes to /dev/null)
  bool merge_stderr = false;      // standard error into the standard-output buffer (wins)
  // Bytes each collected stream may hold; 0: no cap. A child that writes more has its process
  // group killed, and its wait fails with a resource-exhausted error.
  size_t output_cap = 0;
  // When not -1: the program is this open file, not `path` (which then only names it in argv[0]
  // and in messages), so what runs is exactly what the caller opened and checked. A script
  // started so reads itself through /proc/self/fd, so the descriptor is given to the child
  // without close-on-exec under another number.
  int exec_fd = -1;
};

struct RunResult {
  absl::Status err;
  bool isTimeout = false;
};

class Child;

// Waits for `child` at most `timeout`. Without a time-out `err` is the wait's result: OK for
// exit status 0, else "exit status N", "signal: killed" or the start failure. The wait ends with
// the child itself: output is read on for a short grace after its exit, then whatever it left
// in its process group is killed, even while that still holds the pipes. On a time-out the
// child's whole process group gets SIGKILL, the child is still reaped in the background, and
// `err` is the kill's result with `isTimeout` true. `jobId` only tags the log lines.
RunResult CmdRunWithTimeout(const std::shared_ptr<Child>& child, std::chrono::nanoseconds timeout,
                            int jobId);
// The same wait, also ended by `stop`: the process group is killed and `err` is a cancelled
// error (`isTimeout` false), so a stopping agent does not wait out a plugin's time limit.
RunResult CmdRunWithTimeout(const std::shared_ptr<Child>& child, std::chrono::nanoseconds timeout,
                            int jobId, std::stop_token stop);
// The same wait with no task of its own: the calling thread drains, times and reaps the child,
// so a caller that owns a thread per run slot (the plugin runs) starts no thread per run. The
// time-out kills the process group and the wait goes on only for the child's end and the short
// grace. `wake_fd`, when not -1, ends the wait as `stop` does once it polls readable (the caller
// keeps it readable for good once set).
RunResult WaitHere(Child& child, std::chrono::nanoseconds timeout, int jobId, int wake_fd);

// A started program. Shared because the waiting task that drains and reaps it may outlive the
// caller's wait after a time-out.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the program in a new process group whose id is its pid, standard input from
  // /dev/null. A failure is also kept and returned by the wait, so callers may ignore it here.
  // A child dropped without ever being waited for is killed and reaped by the destructor.
  absl::Status Start(const CommandSpec& command);

  // -1 until started.
  pid_t pid() const;
  std::string path() const;
  // What has been collected so far; complete once ExitCode() is known.
  std::string Stdout() const;
  std::string Stderr() const;
  // The exit status once reaped, -1 when a signal ended the child; absent before that.
  std::optional<int> ExitCode() const;

 private:
  friend RunResult CmdRunWithTimeout(const std::shared_ptr<Child>&, std::chrono::nanoseconds, int,
                                     std::stop_token);
  friend RunResult WaitHere(Child&, std::chrono::nanoseconds, int, int);
  using Deadline = std::chrono::steady_clock::time_point;
  // Why the drain killed the process group before the child ended by itself.
  enum class Cut { kNone, kDeadline, kWoken };
  // The waiting task: reads both pipes to their end, or once the child has ended for a short
  // grace only (a helper it left may hold them for ever), kills what is left of its process
  // group and reaps the child. With a deadline or a wake descriptor it also watches those, and
  // kills the group when either comes first.
  Cut AwaitEnd(Deadline deadline = Deadline::max(), int wake_fd = -1);
  Cut DrainPipes(Deadline deadline, int wake_fd);

  mutable std::mutex mu_;
  std::condition_variable_any ended_;
  bool started_ = false;
  bool waiter_running_ = false;
  bool done_ = true;  // an unstarted child "ends" at once with `result_`
  absl::Status result_ = absl::FailedPreconditionError("exec: not started");
  pid_t pid_ = -1;
  std::string path_;
  std::string out_, err_;
  std::optional<int> exit_code_;
  size_t output_cap_ = 0;
  bool over_cap_ = false;
  // Owned by the waiting task once it runs.
  int out_fd_ = -1;
  int err_fd_ = -1;
};

inline constexpr std::chrono::seconds kCmdOutTimeout{3};

// The agent's environment for the commands whose output the collectors parse: LC_ALL=C, so
// numbers and columns have the layout the parsers expect whatever the host's locale, and HOME
// pointing nowhere (XDG_CONFIG_HOME removed), so a user's top configuration cannot change the
// columns.
std::vector<std::string> CollectorEnvironment();

// "/bin/sh -c cmd" in that environment.
CommandSpec ShellCommand(std::string_view cmd);

// Runs `cmd` through "/bin/sh -c" and returns its standard output, or an error after a failure
// or `timeout` (the failure is logged with the command; the returned texts are fixed). The same
// as the overload in exec/runner.h given RealRunner().
absl::StatusOr<std::string> getCmdOutBytes(std::string_view cmd, common::Random& random,
                                           std::chrono::nanoseconds timeout = kCmdOutTimeout);

}  // namespace agent::exec
