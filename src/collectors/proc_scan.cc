/*
 * Implements the shared process scan. ProcScanner::Get hands out the last snapshot or runs Scan,
 * which opens /proc once and parses each listed pid's stat into a ProcSnapshot. The snapshot keeps
 * that directory descriptor open and reads every later per-process file relative to it. Tasks and
 * Matches are each filled once under call_once. Uid and NumFds cache each pid's result in maps
 * guarded by mu_. Matches turns each cmdline into a CommandLine, then runs MatchesTarget, the "ps
 * aux"-like selection and the updater pattern over it. CmdlineLookup checks its remembered updater
 * against a recent snapshot or the process's own files, and falls back to Matches.
 */
#include "collectors/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>

#include "common/errors.h"
#include "common/excerpt.h"
#include "common/file.h"
#include "common/parse.h"
#include "log/logger.h"

namespace agent::collectors {
namespace {

// The last path element, the way a path's base name is usually taken: trailing "/" dropped,
// "." for an empty text and "/" for one made only of "/".
std::string_view BaseName(std::string_view path) {
  // Examples: "/usr/bin/" trims to "/usr/bin" and gives "bin"; "nginx" has no slash and comes back
  // whole.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only an all-slash input is left as "/" after the trim: "///" becomes "/".
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A process gone since the listing: its files are missing, or the kernel refuses them.
bool Ended(int err) { return err == ENOENT || err == ESRCH; }

// Whether the updater's pattern is in a process's command line, or in its name when it has none.
bool HoldsPattern(const CommandLine& line, std::string_view comm, std::string_view pattern) {
  // A process with no command line (count 0, as for kernel threads) is judged by its short name
  // instead.
  return (line.count() == 0 ? comm : line.text()).find(pattern) != std::string_view::npos;
}

// A process that ended yields NotFound, so callers such as Matches can skip it; any other errno
// becomes a real error through ErrnoError.
absl::Status ReadError(const std::string& what, int err) {
  return Ended(err) ? absl::NotFoundError(what + ": " + std::strerror(err))
                    : common::ErrnoError(what, err);
}

}  // namespace

// Worked example: "nginx\0-g\0daemon off;\0" loses its final NUL, finds the first NUL at 5 and
// counts 1 + 2 = 3 arguments. It keeps first_len 5 and becomes "nginx -g daemon off;", so rest()
// is "-g daemon off;".
CommandLine CommandLine::FromCmdline(std::string text) {
  CommandLine c;
  // An empty file leaves count 0, which MatchesTarget and HoldsPattern treat as "no command line".
  if (text.empty()) return c;  // kernel threads and zombies
  // The terminating NUL is dropped so it is not counted as one more argument.
  if (text.back() == '\0') text.pop_back();
  size_t nul = text.find('\0');
  if (nul == std::string::npos) {
    // One string: its words between blanks, when it has any blank.
    size_t blank = text.find(' ');
    // Any number of blanks gives count 2: "nginx: worker process" has first "nginx:" and rest
    // "worker process".
    c.count_ = blank == std::string::npos ? 1 : 2;
    c.first_len_ = blank == std::string::npos ? text.size() : blank;
  } else {
    // After the trailing NUL is gone, each remaining NUL separates two arguments, so the count is
    // one more than the NULs.
    c.count_ = 1 + static_cast<size_t>(
                       std::count(text.begin() + static_cast<ptrdiff_t>(nul), text.end(), '\0'));
    c.first_len_ = nul;
    // Turning the separators into blanks in place makes text() the joined line without a second
    // copy.
    std::replace(text.begin() + static_cast<ptrdiff_t>(nul), text.end(), '\0', ' ');
  }
  c.text_ = std::move(text);
  return c;
}

// Rebuilds the cmdline file's layout (each argument followed by NUL), so both sources parse
// through FromCmdline alike; an empty list gives count 0.
CommandLine CommandLine::FromArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) {
    text += a;
    text.push_back('\0');
  }
  return FromCmdline(text);
}

bool MatchesTarget(const config::MonitorProcess& target, const CommandLine& cmdline, int32_t pid) {
  // A process without a command line never matches a target of either type.
  if (cmdline.count() == 0) return false;
  // The debug strings are built only when debug logging is on, since this runs for every process
  // and target.
  if (log::Glogger()->Enabled(log::kLevelDebug)) {
    const std::string rest = "[" + std::string(cmdline.rest()) + "]";
    const std::string all = "[" + std::string(cmdline.first()) +
                            (cmdline.count() > 1 ? " " + std::string(cmdline.rest()) : "") + "]";
    log::DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", pid, common::Excerpt(all),
                common::Excerpt(cmdline.first()), common::Excerpt(rest));
  }
  switch (target.ProcessType) {
    // Type 1: a first argument of "/usr/sbin/nginx" gives "nginx", which must equal the name
    // exactly.
    case 1: {
      std::string_view text = BaseName(cmdline.first());
      log::DEBUG("getInfoByProcName cmd target", common::Excerpt(text));
      return text == target.ProcessName;
    }
    case 2: {
      // Type 2 needs at least one argument after the first; the name may then occur anywhere in
      // them, blanks included.
      if (cmdline.count() < 2) return false;
      log::DEBUG("getInfoByProcName arg target", common::Excerpt(cmdline.rest()));
      return cmdline.rest().find(target.ProcessName) != std::string_view::npos;
    }
    // Any other ProcessType matches nothing.
    default:
      return false;
  }
}

// Example: "root:x:0:0:root:/root:/bin/sh" gives uid 0 -> "root"; the uid field is the third,
// between the second and third colons.
std::unordered_map<int64_t, std::string> ParsePasswd(std::string_view text) {
  std::unordered_map<int64_t, std::string> users;
  common::ForEachLine(text, [&](std::string_view line) {
    size_t name_end = line.find(':');
    // Lines with an empty name or no colon at all are skipped.
    if (name_end == 0 || name_end == std::string_view::npos) return;
    size_t pw_end = line.find(':', name_end + 1);
    if (pw_end == std::string_view::npos) return;
    size_t uid_end = line.find(':', pw_end + 1);
    std::string_view uid_text =
        line.substr(pw_end + 1, uid_end == std::string_view::npos ? std::string_view::npos
                                                                  : uid_end - pw_end - 1);
    auto uid = common::ParseUint(uid_text);
    // A non-numeric uid, or one above the int64 range, drops the line.
    if (!uid.ok() || *uid > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
    // emplace leaves an existing entry alone, so the first line naming a uid wins.
    users.emplace(static_cast<int64_t>(*uid), std::string(line.substr(0, name_end)));
  });
  return users;
}

ProcSnapshot::ProcSnapshot(const ProcScanner& scanner, common::MonoTime taken, int proc_fd,
                           std::vector<PidStat> stats)
    : scanner_(scanner), taken_(taken), proc_fd_(proc_fd), stats_(std::move(stats)) {}

// Closes the /proc descriptor taken over from Scan; it stays valid as long as any SnapshotRef
// holds this snapshot.
ProcSnapshot::~ProcSnapshot() { ::close(proc_fd_); }

// Binary search that relies on stats_ being ascending by pid, the order of the listing Scan
// walked.
const PidStat* ProcSnapshot::Find(int32_t pid) const {
  auto it = std::lower_bound(stats_.begin(), stats_.end(), pid,
                             [](const PidStat& st, int32_t p) { return st.pid < p; });
  return it != stats_.end() && it->pid == pid ? &*it : nullptr;
}

// Reads at most `cap` bytes. The buffer starts at 4096 bytes and doubles up to `cap` (4096, 8192,
// … 131072 for kCmdlineCap), and any text beyond the cap is left unread.
absl::StatusOr<std::string> ProcSnapshot::Read(int32_t pid, std::string_view file,
                                               size_t cap) const {
  const std::string rel = std::to_string(pid) + "/" + std::string(file);
  const int fd = ::openat(proc_fd_, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadError("open " + rel, errno);
  std::string out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // The buffer is full at `cap`, so reading stops there rather than growing further.
      if (out.size() >= cap) break;
      out.resize(std::min(cap, std::max<size_t>(4096, out.size() * 2)));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    // A read interrupted by a signal is retried; it is not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      return ReadError("read " + rel, err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

// Counts distinct task ids across every process's task directory; the set removes ids seen twice.
const TaskCount& ProcSnapshot::Tasks() const {
  std::call_once(tasks_once_, [this] {
    std::unordered_set<std::string> ids;
    ids.reserve(stats_.size() * 2);
    for (const PidStat& st : stats_) {
      const std::string rel = std::to_string(st.pid) + "/task";
      scanner_.counters_.task_lists.fetch_add(1, std::memory_order_relaxed);
      const int fd = ::openat(proc_fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // err holds the failure of openat or fdopendir. When both succeed, it is replaced after the
      // readdir loop.
      DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
      int err = errno;
      if (d != nullptr) {
        // readdir returns null both at the end and on failure, so errno is cleared first to tell
        // the two apart.
        errno = 0;
        while (struct dirent* e = ::readdir(d)) {
          if (IsPidEntry(e->d_name)) ids.emplace(e->d_name);
          errno = 0;
        }
        err = errno;
        ::closedir(d);
      } else if (fd >= 0) {
        ::close(fd);
      }
      // A missing directory or an ESRCH means the process ended since the listing; it is skipped,
      // not an error.
      if (err == 0 || Ended(err)) continue;  // ended after the listing
      // The first other failure stops the count; count stays 0 and the error and path are kept for
      // the caller.
      tasks_.error = ReadError("list " + rel, err);
      tasks_.failed_path = scanner_.fs_.paths().Proc(rel);
      return;
    }
    tasks_.count = ids.size();
  });
  return tasks_;
}

const CmdlineMatches& ProcSnapshot::Matches() const {
  std::call_once(matches_once_, [this] {
    const ScanInterests& want = scanner_.interests_;
    // Without a targets source, the list is empty, so only the updater pattern can apply.
    matches_.targets = want.targets != nullptr
                           ? want.targets->MonitorProcesses.Get()
                           : std::make_shared<const std::vector<config::MonitorProcess>>();
    const std::vector<config::MonitorProcess>& targets = *matches_.targets;
    const bool watch = !targets.empty();
    const bool updater = !want.updater_pattern.empty();
    // instances is sized to the target list even when nothing is looked for, so callers can index
    // it by target.
    matches_.instances.resize(targets.size());
    // With neither targets nor an updater pattern, no command line is read at all.
    if (!watch && !updater) return;
    // The selection looks for a target's name in "user command", where the user is a passwd
    // name or, without one, the uid's number. A name without a blank lies wholly in one of the
    // two parts, so the user is needed (and the status file read) only for a name that could be
    // part of a user: a part of some passwd name, or digits alone.
    std::unordered_map<int64_t, std::string> users;
    std::vector<bool> needs_user(targets.size(), false);
    if (watch) {
      const absl::StatusOr<std::string> passwd =
          common::ToString(scanner_.fs_.paths().Etc("passwd"));
      // An unreadable passwd file leaves the map empty, so every user shows as its uid number.
      users = ParsePasswd(passwd.ok() ? std::string_view(*passwd) : std::string_view());
      for (size_t i = 0; i < targets.size(); ++i) {
        const std::string& name = targets[i].ProcessName;
        bool needs = !name.empty() && (name.find(' ') != std::string::npos ||
                                       std::all_of(name.begin(), name.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; }));
        // The search over passwd names stops at the first name that contains the target's name.
        for (const auto& [uid, user] : users) {
          if (needs) break;
          needs = user.find(name) != std::string::npos;
        }
        needs_user[i] = needs;
      }
    }
    // Kept per target so that the merged `selected` list comes out grouped in target order.
    std::vector<std::vector<int32_t>> selected(targets.size());
    std::string command, text;
    for (const PidStat& st : stats_) {
      scanner_.counters_.cmdline_reads.fetch_add(1, std::memory_order_relaxed);
      absl::StatusOr<std::string> raw = Read(st.pid, "cmdline", kCmdlineCap);
      if (!raw.ok()) {
        // An ended process is skipped and logged only when targets are watched. Any other read
        // failure keeps the first such status and the scan goes on.
        if (!absl::IsNotFound(raw.status())) {
          if (matches_.error.ok()) matches_.error = raw.status();
        } else if (watch) {
          log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", raw.status());
        }
        continue;
      }
      // One line at a time: only the matches outlive the loop.
      const CommandLine line = CommandLine::FromCmdline(*std::move(raw));
      if (watch) {
        for (size_t i = 0; i < targets.size(); ++i) {
          // stats_ is ascending, so each instances list ends up ascending by pid.
          if (MatchesTarget(targets[i], line, st.pid)) matches_.instances[i].push_back(st.pid);
        }
        // As "ps aux" shows the process, figures aside.
        if (line.count() == 0) {
          command = "[" + st.comm + "]";
          if (st.state == 'Z') command += " <defunct>";
        } else {
          command = line.text();
        }
        // The status file is read at most once per process, and only when some target missed the
        // plain command and may still match with the user.
        bool with_user = false;
        for (size_t i = 0; i < targets.size(); ++i) {
          const std::string& name = targets[i].ProcessName;
          if (command.find(name) != std::string::npos) {
            selected[i].push_back(st.pid);
            continue;
          }
          if (!needs_user[i]) continue;
          if (!with_user) {
            const absl::StatusOr<int64_t> uid = Uid(st.pid);
            // A status read that fails ends this process's checks for the targets still left.
            if (!uid.ok()) break;  // ended meanwhile
            auto user = users.find(*uid);
            // Example: uid 33 named "www-data" gives "www-data /usr/sbin/apache2 -k start"; a uid
            // missing from passwd gives, say, "1001 …".
            text = user != users.end() ? user->second : std::to_string(*uid);
            text += ' ';
            text += command;
            with_user = true;
          }
          if (text.find(name) != std::string::npos) selected[i].push_back(st.pid);
        }
      }
      // The agent's own pid is never counted as the updater, even when its own command line holds
      // the pattern.
      if (updater && st.pid != want.self && HoldsPattern(line, st.comm, want.updater_pattern)) {
        matches_.updaters.push_back(st.pid);
      }
    }
    // A pid picked by several targets appears once, at the place of the first target that picked
    // it.
    std::set<int32_t> seen;
    for (const std::vector<int32_t>& pids : selected) {
      for (int32_t pid : pids) {
        if (seen.insert(pid).second) matches_.selected.push_back(pid);
      }
    }
  });
  // The release store pairs with MatchesReady's acquire load: a reader that sees true also sees
  // the filled matches_.
  matches_ready_.store(true, std::memory_order_release);
  return matches_;
}

// The cache is checked under the lock but the file is read outside it, so other pids are not held
// up. If two tasks read the same pid together, emplace keeps the first stored result and both
// return that one.
absl::StatusOr<int64_t> ProcSnapshot::Uid(int32_t pid) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = uids_.find(pid); it != uids_.end()) return it->second;
  }
  scanner_.counters_.status_reads.fetch_add(1, std::memory_order_relaxed);
  // A failed read is cached as well, so an ended process is not read again within this snapshot.
  absl::StatusOr<std::string> text = Read(pid, "status", 64 * 1024);
  const absl::StatusOr<int64_t> uid = text.ok() ? absl::StatusOr<int64_t>(ParsePidStatus(*text).uid)
                                                : absl::StatusOr<int64_t>(text.status());
  std::lock_guard lock(mu_);
  return uids_.emplace(pid, uid).first->second;
}

// Same caching as Uid, with the count delegated to fs_.NumFds; errors are cached too.
absl::StatusOr<int64_t> ProcSnapshot::NumFds(int32_t pid) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = fds_.find(pid); it != fds_.end()) return it->second;
  }
  scanner_.counters_.fd_lists.fetch_add(1, std::memory_order_relaxed);
  absl::StatusOr<int64_t> n = scanner_.fs_.NumFds(pid);
  std::lock_guard lock(mu_);
  return fds_.emplace(pid, n).first->second;
}

// Unlike Matches, this reads the command line afresh on each call and keeps nothing. A pid missing
// from the scan, or an unreadable file, gives false.
bool ProcSnapshot::CmdlineHolds(int32_t pid, std::string_view pattern) const {
  const PidStat* st = Find(pid);
  if (st == nullptr) return false;
  scanner_.counters_.cmdline_reads.fetch_add(1, std::memory_order_relaxed);
  absl::StatusOr<std::string> raw = Read(pid, "cmdline", kCmdlineCap);
  if (!raw.ok()) return false;
  return HoldsPattern(CommandLine::FromCmdline(*std::move(raw)), st->comm, pattern);
}

ProcScanner::ProcScanner(const ProcFs& fs, common::Clock& clock, ScanInterests interests,
                         common::Duration share)
    : fs_(fs), clock_(clock), interests_(std::move(interests)), share_(share) {}

// Example with a 500 ms window: a scan that began at 10.0 s serves a caller at 10.3 s, and a
// caller at 10.5 s scans again. A zero max_age always scans. A failed scan is stored and served
// within the window like a good one.
absl::StatusOr<SnapshotRef> ProcScanner::Get(common::Duration max_age) const {
  std::unique_lock lock(mu_);
  // Waiting out a running scan keeps two callers from scanning at the same time.
  done_.wait(lock, [this] { return !scanning_; });
  if (last_at_ && max_age > common::Duration::zero() && clock_.Monotonic() - *last_at_ < max_age) {
    return last_;
  }
  // scanning_ is set before the lock is dropped, so callers arriving during Scan wait and Recent
  // returns null.
  scanning_ = true;
  // The age is measured from when the scan began, not when it finished.
  const common::MonoTime at = clock_.Monotonic();
  lock.unlock();
  absl::StatusOr<SnapshotRef> scan = Scan();
  lock.lock();
  last_ = scan;
  last_at_ = at;
  scanning_ = false;
  // Wakes the waiting callers, who then judge this scan's age like any caller.
  done_.notify_all();
  return scan;
}

// Never scans: returns null while a scan runs, before the first scan, after a failed one, or once
// the last one is `share_` old.
SnapshotRef ProcScanner::Recent() const {
  std::lock_guard lock(mu_);
  if (scanning_ || !last_at_ || !last_.ok() || clock_.Monotonic() - *last_at_ >= share_) {
    return nullptr;
  }
  return *last_;
}

absl::StatusOr<SnapshotRef> ProcScanner::Scan() const {
  const common::MonoTime at = clock_.Monotonic();
  counters_.scans.fetch_add(1, std::memory_order_relaxed);
  absl::StatusOr<std::vector<int32_t>> pids = fs_.Pids();
  // Only a failed listing fails the scan; per-process failures below just leave that process out.
  if (!pids.ok()) return pids.status();
  // Every file is opened relative to /proc, which is looked up once per scan, and read in one
  // call: the stat loop is most of a scan's cost.
  const std::string proc = fs_.paths().Proc("");
  const int proc_fd = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return common::ErrnoError("open " + proc, errno);
  std::vector<PidStat> stats;
  stats.reserve(pids->size());
  // Each stat file is read with one read into this 4096-byte buffer. A process whose stat cannot
  // be opened, read or parsed is missing from the snapshot.
  char buf[4096];
  for (int32_t pid : *pids) {
    counters_.stat_reads.fetch_add(1, std::memory_order_relaxed);
    const std::string rel = std::to_string(pid) + "/stat";
    const int fd = ::openat(proc_fd, rel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // it ended after the listing
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) continue;
    absl::StatusOr<PidStat> st = ParsePidStat(std::string_view(buf, static_cast<size_t>(n)));
    if (st.ok()) stats.push_back(*std::move(st));
  }
  // The snapshot takes over proc_fd and closes it when the last reference goes.
  return std::make_shared<const ProcSnapshot>(*this, at, proc_fd, std::move(stats));
}

// The lock serializes calls, since pid_ and started_ are read and written across one call.
absl::StatusOr<std::string> CmdlineLookup::operator()() {
  std::lock_guard lock(mu_);
  const std::string& pattern = scanner_.interests().updater_pattern;
  if (pid_ != 0) {
    bool holds = false;
    if (SnapshotRef recent = scanner_.Recent(); recent != nullptr) {
      // The scan of this tick; its matches when some reader had them made.
      const PidStat* st = recent->Find(pid_);
      // An equal start time tells the remembered process from a later one reusing the pid.
      // Already-made matches are reused; otherwise only this one command line is read.
      holds = st != nullptr && st->starttime == started_ &&
              (recent->MatchesReady() ? std::ranges::count(recent->Matches().updaters, pid_) > 0
                                      : recent->CmdlineHolds(pid_, pattern));
    } else {
      const ProcFs& fs = scanner_.fs();
      const absl::StatusOr<PidStat> st = fs.Stat(pid_);
      if (st.ok() && st->starttime == started_) {
        const absl::StatusOr<std::vector<std::string>> args = fs.Cmdline(pid_);
        holds = args.ok() && HoldsPattern(CommandLine::FromArgs(*args), st->comm, pattern);
      }
    }
    if (holds) return std::to_string(pid_);
    // The remembered pid no longer answers, so it is forgotten and a scan decides afresh.
    pid_ = 0;
  }
  // Uses the shared window, so a scan from this tick is reused when there is one.
  absl::StatusOr<SnapshotRef> snap = scanner_.Get();
  if (!snap.ok()) return snap.status();
  const ProcSnapshot& s = **snap;
  const std::vector<int32_t>& found = s.Matches().updaters;
  if (found.empty()) return absl::NotFoundError("process not exist");
  if (found.size() > 1) return absl::FailedPreconditionError("multiple process");
  pid_ = found.front();
  // Find cannot miss here: updaters holds only pids from this snapshot's stats.
  started_ = s.Find(pid_)->starttime;
  return std::to_string(pid_);
}

}  // namespace agent::collectors
