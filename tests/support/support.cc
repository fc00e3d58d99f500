/*
 * Provides the test helpers: temporary directories removed with their contents, whole-file reads,
 * fixture paths, and child processes started with posix_spawn with stdin from /dev/null and stdout
 * and stderr sent to numbered files. Subprocess waits by polling waitpid and caches the status, so
 * later Wait calls and the destructor see it. RunToEnd builds on Subprocess and reads both output
 * files after the wait.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "subprocess.h"
#include "temp_dir.h"

extern char** environ;

namespace agent::testing {

// mkdtemp fills in the XXXXXX suffix in place and creates the directory; no test can run without
// one, so a failure aborts.
TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/agent_test_XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Join(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FixturePath(const std::string& rel) { return std::string(AGENT_FIXTURES) + "/" + rel; }

Subprocess::Subprocess(std::vector<std::string> argv, const std::string& out_dir,
                       const std::string& cwd, std::vector<std::string> env) {
  // Shared by every Subprocess, so children writing into one out_dir get distinct files: the first
  // gets stdout.0 and stderr.0, the next stdout.1 and stderr.1.
  static std::atomic<int> seq{0};
  int n = seq++;
  out_path_ = out_dir + "/stdout." + std::to_string(n);
  err_path_ = out_dir + "/stderr." + std::to_string(n);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order added, so relative output paths resolve against the
  // test's working directory, before the chdir below.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask keeps signals blocked in the test process from staying blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> envs;
  // An entry of `env` replaces the inherited one of the same name.
  auto named = [&](std::string_view entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    // The name keeps its '=', so TZ=X in env drops an inherited TZ=UTC but keeps TZDIR=...;
    // inherited entries without '=' are always kept.
    std::string_view name = entry.substr(0, eq + 1);
    for (const auto& e : env) {
      if (e.starts_with(name)) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!named(*e)) envs.emplace_back(*e);
  }
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path; on failure pid_ is -1, Signal
  // does nothing and Wait returns absent.
  if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void Subprocess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // For example, a child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Subprocess::Stdout() const { return ReadFile(out_path_); }
std::string Subprocess::Stderr() const { return ReadFile(err_path_); }

bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

RunResult RunToEnd(std::vector<std::string> argv, const std::string& work_dir,
                   std::chrono::milliseconds timeout) {
  // work_dir serves as both output and working directory; after a timeout the output is read while
  // the child still runs, and p's destructor then kills it.
  Subprocess p(std::move(argv), work_dir, work_dir);
  RunResult r;
  auto st = p.Wait(timeout);
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace agent::testing
