// The command runner the collectors are handed: a command text run through the shell, or a
// program run directly, each with a time limit, and what it wrote. The real one forks and execs
// through Child; tests hand in a fake with canned outputs, so parsing and the handling of
// failures and time-outs are driven without starting anything.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/random.h"
#include "exec/command.h"

namespace agent::exec {

// What one command gave: its standard output (all of it, or what had arrived before a time-out),
// and the wait's result as CmdRunWithTimeout reports it.
struct CommandOutput {
  std::string out;
  absl::Status err;
  bool isTimeout = false;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // `command` through "/bin/sh -c" in the collectors' environment (ShellCommand), standard error
  // dropped, as a child in a process group of its own; the wait lasts at most `timeout`.
  // `job_id` only tags log lines.
  virtual CommandOutput Run(std::string_view command, std::chrono::nanoseconds timeout,
                            int job_id) = 0;
  // `program` as Child::Start takes it, without a shell: for a command whose own command line
  // must not hold the text it looks for (pgrep -f).
  virtual CommandOutput RunProgram(const CommandSpec& program, std::chrono::nanoseconds timeout,
                                   int job_id) = 0;
};

// The runner of the host.
class RealCommandRunner final : public CommandRunner {
 public:
  CommandOutput Run(std::string_view command, std::chrono::nanoseconds timeout,
                    int job_id) override;
  CommandOutput RunProgram(const CommandSpec& program, std::chrono::nanoseconds timeout,
                           int job_id) override;
};

// The process's real runner. It keeps no state, so every collector may share it.
CommandRunner& RealRunner();

// Runs `cmd` through `runner` and returns its standard output, or an error after a failure or
// `timeout` (the failure is logged with the command; the returned texts are fixed). The job
// number is drawn from `random`.
absl::StatusOr<std::string> getCmdOutBytes(CommandRunner& runner, std::string_view cmd,
                                           common::Random& random,
                                           std::chrono::nanoseconds timeout = kCmdOutTimeout);

}  // namespace agent::exec
