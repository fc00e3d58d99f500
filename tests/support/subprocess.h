// Runs a program with its output captured to files, for tests of the real binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent::testing {

class Subprocess {
 public:
  // Starts `argv` in `cwd` (empty: the test's own) with the extra environment entries `env`
  // (each replacing an inherited entry of its name).
  Subprocess(std::vector<std::string> argv, const std::string& out_dir, const std::string& cwd = "",
             std::vector<std::string> env = {});
  ~Subprocess();

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (or 128 + signal), or absent if the process is still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::optional<int> status_;
};

// Polls `cond` until it holds or `timeout` passes; returns the last answer.
bool PollUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a program to completion and returns (status, stdout, stderr).
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult RunToEnd(std::vector<std::string> argv, const std::string& work_dir,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace agent::testing
