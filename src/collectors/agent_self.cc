/*
 * Collects the agent's own health samples: each collector method builds an Emitter over
 * kAgentSelfMirrors, the gauges that mirror these samples, emits its records and returns the
 * samples. The process figures come from the ProcessCpu instance and the updater lookup. The
 * address check reads the configured plugin download address through CheckAddr or the injected
 * check. The retry figures come from counters shared with delivery, and the spool size from a
 * DirectoryBytes walk of the directory spool_dir_ names at each call.
 */
#include "collectors/agent_self.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>

#include "common/errors.h"
#include "common/file.h"
#include "common/parse.h"
#include "log/logger.h"

namespace agent::collectors {
namespace {

// The agent's figures sit under fixed items of two gauge vectors, the rest in plain gauges.
constexpr MirrorRow kAgentSelfRows[] = {
    // clang-format off
    {"sys.host.agent.alive",             &metrics::Gauges::ProAgentStatus,         FixedLabels("alive")},
    {"sys.host.agent.cpu.usage",         &metrics::Gauges::ProAgentStatus,         FixedLabels("cpu")},
    {"sys.host.agent.memory.used",       &metrics::Gauges::ProAgentStatus,         FixedLabels("memory")},
    // An updater that is gone takes its series along.
    {"sys.host.agentupdate.cpu.usage",   &metrics::Gauges::ProAgentUpdateStatus,   FixedLabels("cpu"), Pruning::kUnproduced},
    {"sys.host.agentupdate.memory.used", &metrics::Gauges::ProAgentUpdateStatus,   FixedLabels("mem"), Pruning::kUnproduced},
    {"sys.host.agent.addr.resolution",   &metrics::Gauges::ProAgentAddrResolution, NoLabels()},
    {"sys.host.agent.retry",             &metrics::Gauges::ProAgentRetry,          NoLabels()},
    {"sys.host.agent.gray.retry",        &metrics::Gauges::ProAgentRetryGray,      NoLabels()},
    {"sys.host.filled.data.volume",      &metrics::Gauges::ProFillDataVolume,      NoLabels()},
    // clang-format on
};

// Accepts and drops header bytes; returning the full count lets the transfer go on to the body,
// where the write callback stops it.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// A failed memory lookup, for instance of a process that has ended, becomes 0 rather than an
// error.
int32_t MiB(const ProcFs& fs, int32_t pid) {
  absl::StatusOr<int32_t> m = GetMemUsage(fs, pid);
  return m.ok() ? *m : 0;
}

}  // namespace

const MirrorTable kAgentSelfMirrors = kAgentSelfRows;

bool CheckAddr(const std::string& addr, std::chrono::milliseconds timeout) {
  if (addr.empty()) return false;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  curl_easy_setopt(curl.get(), CURLOPT_URL, addr.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which a multithreaded process needs.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Any other scheme fails the transfer, so such an address reads as not answering.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Only the answer's arrival matters: the body is not read, so stop at the first bytes of it.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, Discard);
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  // The response code stays 0 when no response arrived. Example: a 404 with a body ends in
  // CURLE_WRITE_ERROR with status 404 and is true; a refused connection ends with another code and
  // status 0 and is false.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // A body cut short by our own writer still had a response before it.
  return rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && status > 0);
}

absl::StatusOr<uint64_t> DirectoryBytes(const std::string& dir) {
  struct stat st;
  // lstat, so a top path that is a symlink is sized as the link and not followed; only a failure
  // here is returned as an error.
  if (::lstat(dir.c_str(), &st) != 0) return common::ErrnoError("stat " + dir, errno);
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several links, counted once
  std::vector<std::string> pending{dir};
  auto count = [&](const struct stat& s) {
    // Directories skip the link set; a file seen again under another name adds nothing. Example: a
    // 100-byte file with two names in the tree adds 100 once.
    if (!S_ISDIR(s.st_mode) && s.st_nlink > 1 && !linked.insert({s.st_dev, s.st_ino}).second) {
      return;
    }
    total += static_cast<uint64_t>(s.st_size);
  };
  count(st);
  if (!S_ISDIR(st.st_mode)) return total;
  // An explicit stack of directories instead of recursion, so deep trees do not grow the call
  // stack.
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) continue;  // unreadable below the top: what can be seen is counted
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat s;
      // An entry that vanished or cannot be stat'ed after readdir is skipped; AT_SYMLINK_NOFOLLOW
      // sizes symlinks themselves, and since they are not directories they are never descended.
      if (::fstatat(::dirfd(d), e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      count(s);
      if (S_ISDIR(s.st_mode)) pending.push_back(path + "/" + std::string(name));
    }
    ::closedir(d);
  }
  return total;
}

AgentSelf::AgentSelf(config::ConfigStore& config, metrics::Gauges& gauges, const ProcessCpu& cpu,
                     int32_t self, ProcessCpu::FindUpdater find_updater, RetryCounters retries,
                     SpoolDirFn spool_dir, AddrCheck check)
    : config_(config),
      gauges_(gauges),
      cpu_(cpu),
      self_(self),
      find_updater_(std::move(find_updater)),
      retries_(retries),
      spool_dir_(std::move(spool_dir)),
      check_(std::move(check)) {}

model::CollectResult AgentSelf::AgentMetrics() {
  Emitter emit(gauges_, kAgentSelfMirrors);
  double c = 0;
  // A failed CPU reading is logged and reported as 0; alive is 1 whenever this pass runs.
  if (absl::StatusOr<double> v = cpu_.getProcessStat(self_); v.ok()) {
    c = *v;
  } else {
    log::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", v.status().message());
  }
  emit.Emit({.metric = "sys.host.agent.alive", .value = 1});
  emit.Emit({.metric = "sys.host.agent.cpu.usage", .value = c});
  emit.Emit({.metric = "sys.host.agent.memory.used",
             .value = static_cast<double>(MiB(cpu_.fs(), self_))});

  absl::StatusOr<std::string> updater = find_updater_();
  if (!updater.ok()) {
    log::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.status().message());
    // The updater's series would otherwise show a process that is gone.
    emit.Prune();
    return emit.TakeSamples();
  }
  absl::StatusOr<uint64_t> parsed = common::ParseUint(*updater);
  // A pid text that does not parse or exceeds INT32_MAX becomes 0, which is then queried like any
  // other pid, with its failures logged.
  const int32_t u = parsed.ok() && *parsed <= INT32_MAX ? static_cast<int32_t>(*parsed) : 0;
  double uc = 0;
  if (absl::StatusOr<double> v = cpu_.getProcessStat(u); v.ok()) {
    uc = *v;
  } else {
    log::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", v.status().message());
  }
  emit.Emit({.metric = "sys.host.agentupdate.cpu.usage", .value = uc});
  emit.Emit({.metric = "sys.host.agentupdate.memory.used",
             .value = static_cast<double>(MiB(cpu_.fs(), u))});
  return emit.TakeSamples();
}

model::CollectResult AgentSelf::AgentAddrResolution() {
  Emitter emit(gauges_, kAgentSelfMirrors);
  // Inverted: 0 when the address answers, 1 when it does not; the address is read from the current
  // config on each pass, so a reload applies at the next one.
  emit.Emit({.metric = "sys.host.agent.addr.resolution",
             .value = check_(config_.Get()->plugin.wget) ? 0.0 : 1.0});
  return emit.TakeSamples();
}

model::CollectResult AgentSelf::AgentRetry() {
  Emitter emit(gauges_, kAgentSelfMirrors);
  // The counters are read without resetting, so each sample carries the running total.
  emit.Emit({.metric = "sys.host.agent.retry",
             .value = static_cast<double>(retries_.TransferRetryNum.load())});
  emit.Emit({.metric = "sys.host.agent.gray.retry",
             .value = static_cast<double>(retries_.TransferGrayRetryNum.load())});
  return emit.TakeSamples();
}

model::CollectResult AgentSelf::FilledDataMetrics() {
  double v = 0;
  const std::string dir = spool_dir_();
  // A spool directory that does not exist reports 0 without a log line.
  if (common::IsExist(dir)) {
    absl::StatusOr<uint64_t> bytes = DirectoryBytes(dir);
    if (bytes.ok()) {
      // Whole units by integer division, rounded down: 3,145,727 bytes gives 2.
      v = static_cast<double>(*bytes / (1024 * 1024));
    } else {
      log::ERROR("[funcs][ProcessMetrics] DirectoryBytes failed:", bytes.status().message());
    }
  }
  Emitter emit(gauges_, kAgentSelfMirrors);
  emit.Emit({.metric = "sys.host.filled.data.volume", .value = v});
  return emit.TakeSamples();
}

}  // namespace agent::collectors
