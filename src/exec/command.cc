// Starting children with posix_spawn, draining and reaping them on a waiting task, and the
// time-limited wait that kills a late child's whole process group.
#include "exec/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "common/format.h"
#include "common/thread_name.h"
#include "exec/runner.h"
#include "log/logger.h"

namespace agent::exec {
namespace {

// Beyond this a limit means "no limit": steady_clock::now() + timeout would overflow.
constexpr std::chrono::nanoseconds kNoLimit = std::chrono::hours(24 * 365 * 100);

// Once the direct child has ended, what is left in its pipes is read for this long and no
// longer: a helper it left running (a daemon holding its standard output) must not hold the run.
constexpr std::chrono::milliseconds kAfterExitGrace{100};
// Without a process descriptor the child's end is looked for this often.
constexpr int kExitCheckMs = 50;

// A descriptor (close-on-exec) that polls readable once `pid` has ended; -1 when the kernel
// has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// The number the program's open file has in the child: never its number here, so that the
// dup2 that clears close-on-exec is a real one.
int ExecFdInChild(const CommandSpec& command) { return command.exec_fd == 3 ? 4 : 3; }

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_rc_ = posix_spawn_file_actions_init(&actions_);
    attr_rc_ = posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    if (actions_rc_ == 0) posix_spawn_file_actions_destroy(&actions_);
    if (attr_rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the first error number met while describing the child.
  int Describe(const CommandSpec& command, int out_w, int err_w) {
    int rc = actions_rc_ != 0 ? actions_rc_ : attr_rc_;
    auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    if (!command.dir.empty())
      step(posix_spawn_file_actions_addchdir_np(&actions_, command.dir.c_str()));
    step(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_adddup2(&actions_, out_w, 1));
    if (command.merge_stderr) {
      step(posix_spawn_file_actions_adddup2(&actions_, out_w, 2));
    } else if (err_w >= 0) {
      step(posix_spawn_file_actions_adddup2(&actions_, err_w, 2));
    } else {
      step(posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
    }
    if (command.exec_fd >= 0) {
      // Last, so that it cannot take the number of a pipe end still to be moved to 1 or 2; dup2
      // onto another number clears close-on-exec on the child's copy only.
      step(posix_spawn_file_actions_adddup2(&actions_, command.exec_fd, ExecFdInChild(command)));
    }
    // Group id = the child's pid, so one kill(-pid) reaches everything it starts. Our threads
    // may block signals and the process ignores SIGPIPE; neither should reach the child.
    step(posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    step(posix_spawnattr_setpgroup(&attr_, 0));
    sigset_t mask;
    sigemptyset(&mask);
    step(posix_spawnattr_setsigmask(&attr_, &mask));
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    step(posix_spawnattr_setsigdefault(&attr_, &deflt));
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int actions_rc_;
  int attr_rc_;
};

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

absl::StatusOr<Spawned> Spawn(const CommandSpec& command) {
  std::string what = "fork/exec " + command.path;
  if (!command.dir.empty()) what += " in " + command.dir;
  if (command.path.empty()) return absl::InvalidArgumentError("exec: no program path");

  // Close-on-exec, so children started meanwhile by other threads do not hold our write ends
  // open and delay the end of output; dup2 clears the flag on the child's copies.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
  };
  if (::pipe2(out, O_CLOEXEC) != 0) return common::ErrnoError("exec: pipe", errno);
  if (command.capture_stderr && !command.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return common::ErrnoError("exec: pipe", e);
  }

  SpawnSetup setup;
  int rc = setup.Describe(command, out[1], err[1]);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<std::string> argv_storage =
        command.argv.empty() ? std::vector{command.path} : command.argv;
    std::vector<char*> argv = CStrings(argv_storage);
    std::vector<char*> envp;
    if (command.env_set) envp = CStrings(command.env);
    // The child's /proc/self is its own, so this names the file opened here; an interpreter
    // named by "#!" is handed the same name and opens it through the inherited descriptor.
    const std::string program = command.exec_fd >= 0
                                    ? common::Sprintf("/proc/self/fd/%d", ExecFdInChild(command))
                                    : command.path;
    // glibc spawns with CLONE_VFORK: no copy of a large parent, and exec errors come back here.
    rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                       command.env_set ? envp.data() : environ);
  }
  if (rc != 0) {
    close_all();
    return common::ErrnoError(what, rc);
  }
  CloseFd(out[1]);
  CloseFd(err[1]);
  return Spawned{pid, out[0], err[0]};
}

absl::Status FromWaitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return absl::OkStatus();
    return absl::UnknownError(common::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string text = descr != nullptr ? descr : common::Sprintf("signal %d", sig);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return absl::UnknownError("signal: " + text);
  }
  return absl::UnknownError(common::Sprintf("wait status %d", status));
}

}  // namespace

Child::~Child() {
  // Started but never waited for: end it rather than leave a zombie behind.
  if (started_ && !done_ && !waiter_running_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

absl::Status Child::Start(const CommandSpec& command) {
  std::lock_guard lk(mu_);
  if (started_) return absl::FailedPreconditionError("exec: already started");
  started_ = true;
  path_ = command.path;
  absl::StatusOr<Spawned> s = Spawn(command);
  if (!s.ok()) {
    result_ = s.status();
    return result_;
  }
  pid_ = s->pid;
  output_cap_ = command.output_cap;
  out_fd_ = s->out;
  err_fd_ = s->err;
  result_ = absl::OkStatus();
  done_ = false;
  return absl::OkStatus();
}

pid_t Child::pid() const {
  std::lock_guard lk(mu_);
  return pid_;
}

std::string Child::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

std::string Child::Stdout() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Child::Stderr() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<int> Child::ExitCode() const {
  std::lock_guard lk(mu_);
  return exit_code_;
}

Child::Cut Child::DrainPipes(Deadline deadline, int wake_fd) {
  char buf[64 * 1024];
  int pid_fd = OpenPidFd(pid_);
  bool exited = false;
  Cut cut = Cut::kNone;
  // With a deadline or a wake descriptor the caller has nobody else to end the wait: it lasts
  // until the child's end even after both pipes are closed.
  const bool watch_end = deadline != Deadline::max() || wake_fd >= 0;
  std::chrono::steady_clock::time_point grace_end;
  auto ended_now = [this] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  };
  // Not reaped yet (that happens after the drain), so the group id is still ours.
  auto cut_now = [this, &cut](Cut why) {
    if (cut != Cut::kNone) return;
    cut = why;
    ::kill(-pid_, SIGKILL);
  };
  while (out_fd_ >= 0 || err_fd_ >= 0 || (watch_end && !exited)) {
    const auto now = std::chrono::steady_clock::now();
    int wait_ms = -1;
    if (exited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(grace_end - now);
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count());
    } else {
      if (pid_fd < 0) wait_ms = kExitCheckMs;
      if (cut == Cut::kNone && deadline != Deadline::max()) {
        if (now >= deadline) {
          cut_now(Cut::kDeadline);
        } else {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
          const int until = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
          wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
        }
      }
    }
    pollfd fds[4];
    int* owner[2];
    std::string* sink[2];
    int n = 0;
    for (auto [fd, dst] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
      if (*fd < 0) continue;
      fds[n] = pollfd{*fd, POLLIN, 0};
      owner[n] = fd;
      sink[n] = dst;
      ++n;
    }
    const int pipes = n;
    int pid_at = -1;
    int wake_at = -1;
    if (!exited && pid_fd >= 0) {
      pid_at = n;
      fds[n++] = pollfd{pid_fd, POLLIN, 0};
    }
    if (!exited && cut == Cut::kNone && wake_fd >= 0) {
      wake_at = n;
      fds[n++] = pollfd{wake_fd, POLLIN, 0};
    }
    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the pipes any more: closing them lets the child end (EPIPE) so it can
      // still be reaped.
      break;
    }
    if (wake_at >= 0 && fds[wake_at].revents != 0) cut_now(Cut::kWoken);
    if (!exited && (pid_at >= 0 ? fds[pid_at].revents != 0 : ended_now())) {
      exited = true;
      grace_end = std::chrono::steady_clock::now() + kAfterExitGrace;
    }
    for (int i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t k = ::read(*owner[i], buf, sizeof buf);
      if (k > 0) {
        std::lock_guard lk(mu_);
        size_t take = static_cast<size_t>(k);
        if (output_cap_ > 0 && sink[i]->size() + take > output_cap_) {
          take = output_cap_ - std::min(output_cap_, sink[i]->size());
          // The pipes are read on to their end and the rest dropped, so the group's writers
          // finish.
          if (!over_cap_) ::kill(-pid_, SIGKILL);
          over_cap_ = true;
        }
        sink[i]->append(buf, take);
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(*owner[i]);
      }
    }
  }
  if (pid_fd >= 0) ::close(pid_fd);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  return cut;
}

Child::Cut Child::AwaitEnd(Deadline deadline, int wake_fd) {
  const Cut cut = DrainPipes(deadline, wake_fd);
  // Wait without reaping, then reap under the lock: while the caller holds that lock deciding on
  // a time-out, the pid cannot be freed and reused, so kill(-pid) never reaches a stranger.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int wait_errno = rc < 0 ? errno : 0;
  // The run is judged by the direct child alone; whatever it left in its group goes now. Not
  // reaped yet, so the group id cannot name anyone else.
  if (wait_errno == 0) ::kill(-pid_, SIGKILL);

  std::lock_guard lk(mu_);
  if (wait_errno == 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) wait_errno = errno;
    if (r > 0) {
      result_ = FromWaitStatus(status);
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  if (wait_errno != 0) result_ = common::ErrnoError("wait", wait_errno);
  if (over_cap_) {
    result_ = absl::ResourceExhaustedError(
        common::Sprintf("output over %d bytes, process group killed", output_cap_));
  }
  done_ = true;
  ended_.notify_all();
  return cut;
}

RunResult CmdRunWithTimeout(const std::shared_ptr<Child>& child, std::chrono::nanoseconds timeout,
                            int jobId) {
  return CmdRunWithTimeout(child, timeout, jobId, std::stop_token());
}

RunResult CmdRunWithTimeout(const std::shared_ptr<Child>& child, std::chrono::nanoseconds timeout,
                            int jobId, std::stop_token stop) {
  if (child == nullptr) return {absl::InvalidArgumentError("exec: no child"), false};
  std::unique_lock lk(child->mu_);
  if (!child->done_ && !child->waiter_running_) {
    child->waiter_running_ = true;
    try {
      // The task holds the child, so it can finish draining and reaping after we give up.
      std::thread([c = child] {
        common::SetThreadName("cmd-wait");
        c->AwaitEnd();
      }).detach();
    } catch (const std::system_error& e) {
      // Without a waiting task nobody would drain or reap the child: end it here instead.
      ::kill(-child->pid_, SIGKILL);
      lk.unlock();
      child->AwaitEnd();
      return {absl::ResourceExhaustedError(
                  common::Sprintf("exec: cannot start the waiting task: %s", e.what())),
              false};
    }
  }
  auto ended = [&child] { return child->done_; };
  bool in_time = true;
  if (timeout >= kNoLimit) {
    child->ended_.wait(lk, stop, ended);
  } else {
    in_time = child->ended_.wait_for(lk, stop, timeout, ended);
  }
  if (!child->done_ && stop.stop_requested()) {
    ::kill(-child->pid_, SIGKILL);
    return {absl::CancelledError("exec: stopped, process group killed"), false};
  }
  if (!in_time) {
    // Decided under the lock the waiting task reaps under: the child counts as timed out even if
    // it ends a moment later, and its group id stays valid for the kill below.
    log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d",
               child->path_, jobId);
    absl::Status kill_err;
    if (::kill(-child->pid_, SIGKILL) != 0) {
      kill_err = common::ErrnoError(common::Sprintf("kill -%d", child->pid_), errno);
      log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
                  child->path_, kill_err, jobId);
    }
    return {kill_err, true};
  }
  return {child->result_, false};
}

RunResult WaitHere(Child& child, std::chrono::nanoseconds timeout, int jobId, int wake_fd) {
  {
    std::lock_guard lk(child.mu_);
    if (child.done_) return {child.result_, false};
    if (child.waiter_running_)
      return {absl::FailedPreconditionError("exec: waited for already"), false};
    child.waiter_running_ = true;
  }
  const Child::Deadline deadline =
      timeout >= kNoLimit ? Child::Deadline::max() : std::chrono::steady_clock::now() + timeout;
  switch (child.AwaitEnd(deadline, wake_fd)) {
    case Child::Cut::kDeadline:
      log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d",
                 child.path(), jobId);
      return {absl::OkStatus(), true};
    case Child::Cut::kWoken:
      return {absl::CancelledError("exec: stopped, process group killed"), false};
    case Child::Cut::kNone:
      break;
  }
  std::lock_guard lk(child.mu_);
  return {child.result_, false};
}

std::vector<std::string> CollectorEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "LC_ALL" || name == "HOME" || name == "XDG_CONFIG_HOME") continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  env.emplace_back("HOME=/nonexistent");
  return env;
}

CommandSpec ShellCommand(std::string_view cmd) {
  CommandSpec command;
  command.path = "/bin/sh";
  command.argv = {"sh", "-c", std::string(cmd)};
  command.env = CollectorEnvironment();
  command.env_set = true;
  return command;
}

absl::StatusOr<std::string> getCmdOutBytes(std::string_view cmd, common::Random& random,
                                           std::chrono::nanoseconds timeout) {
  return getCmdOutBytes(RealRunner(), cmd, random, timeout);
}

}  // namespace agent::exec
