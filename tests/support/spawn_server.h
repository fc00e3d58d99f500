// Starting a real server program (ZooKeeper, a store) for tests and benchmarks: standard input
// from /dev/null, both outputs appended to a log file, no signal blocked, and killed when the
// test binary dies or is killed, so no server outlives its test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing {

// The child's pid, or -1 when it cannot be forked. `cwd` empty: the test's own.
inline pid_t SpawnServer(std::vector<std::string> argv, const std::string& log,
                         const std::string& cwd = "") {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), environ);
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  return pid;
}

// SIGTERM, then SIGKILL when `pid` has not ended within `grace`; reaps it either way.
inline void StopServer(pid_t pid, std::chrono::seconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace agent::testing
