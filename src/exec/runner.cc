// The real command runner over Child and CmdRunWithTimeout, and the output-or-error reading of a
// command that the collectors share.
#include "exec/runner.h"

#include <memory>
#include <utility>

#include "log/logger.h"

namespace agent::exec {
namespace {

CommandOutput RunCommand(const CommandSpec& spec, std::chrono::nanoseconds timeout, int job_id) {
  auto child = std::make_shared<Child>();
  child->Start(spec).IgnoreError();  // the wait reports it
  RunResult r = CmdRunWithTimeout(child, timeout, job_id);
  // After a time-out this is what arrived before the kill; the waiting task may still add to
  // the child's buffer, but not to this copy.
  return CommandOutput{child->Stdout(), r.err, r.isTimeout};
}

}  // namespace

CommandOutput RealCommandRunner::Run(std::string_view command, std::chrono::nanoseconds timeout,
                                     int job_id) {
  return RunCommand(ShellCommand(command), timeout, job_id);
}

CommandOutput RealCommandRunner::RunProgram(const CommandSpec& program,
                                            std::chrono::nanoseconds timeout, int job_id) {
  return RunCommand(program, timeout, job_id);
}

CommandRunner& RealRunner() {
  static RealCommandRunner* runner = new RealCommandRunner;
  return *runner;
}

absl::StatusOr<std::string> getCmdOutBytes(CommandRunner& runner, std::string_view cmd,
                                           common::Random& random,
                                           std::chrono::nanoseconds timeout) {
  const int job_id = static_cast<int>(random.Intn(1000));
  CommandOutput r = runner.Run(cmd, timeout, job_id);
  if (r.isTimeout) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", cmd);
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!r.err.ok()) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", cmd, r.err);
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(r.out);
}

}  // namespace agent::exec
