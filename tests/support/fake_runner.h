// A command runner that starts nothing: canned outputs per command, and a record of every run,
// for tests of code that reads command output. A command without a canned output fails the way
// a missing program does.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "exec/runner.h"

namespace agent::testing {

class FakeRunner final : public exec::CommandRunner {
 public:
  struct Call {
    std::string command;  // the text, or a program's words joined by blanks
    std::chrono::nanoseconds timeout;
    int job;
  };

  static exec::CommandOutput Ok(std::string out) {
    return exec::CommandOutput{std::move(out), absl::OkStatus(), false};
  }

  // What `command` gives from now on.
  void Reply(std::string command, exec::CommandOutput output) {
    std::lock_guard lock(mu_);
    replies_[std::move(command)] = std::move(output);
  }
  void Reply(std::string command, std::string out) {
    Reply(std::move(command), Ok(std::move(out)));
  }
  // Every command fails from now on.
  void ForgetReplies() {
    std::lock_guard lock(mu_);
    replies_.clear();
  }

  exec::CommandOutput Run(std::string_view command, std::chrono::nanoseconds timeout,
                          int job_id) override {
    return Answer(std::string(command), timeout, job_id);
  }
  exec::CommandOutput RunProgram(const exec::CommandSpec& program, std::chrono::nanoseconds timeout,
                                 int job_id) override {
    std::string words;
    for (const std::string& arg : program.argv) words += (words.empty() ? "" : " ") + arg;
    return Answer(words, timeout, job_id);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.command);
    return out;
  }

 private:
  exec::CommandOutput Answer(std::string command, std::chrono::nanoseconds timeout, int job) {
    std::lock_guard lock(mu_);
    calls_.push_back({command, timeout, job});
    auto it = replies_.find(command);
    if (it == replies_.end()) {
      return exec::CommandOutput{"", absl::UnknownError("exit status 127"), false};
    }
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, exec::CommandOutput> replies_;
  std::vector<Call> calls_;
};

}  // namespace agent::testing
