/*
 * Builds each host's heartbeat answers from the answer file, the group files and the script
 * directory. Current runs under mu_: it rereads the answer file on every call and rescans the
 * directories when due. When anything changed it publishes a new Snapshot whose generation is one
 * higher. For takes that snapshot and picks the groups that match the address. It composes their
 * answers and caches the result under cache_mu_, keyed by the matching group indexes and valid
 * only for that generation. The status getters read the state that the last scan left under mu_.
 */
#include "answer_book.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/excerpt.h"
#include "common/file.h"
#include "common/utf8.h"
#include "log/logger.h"
#include "model/json_writer.h"

namespace agent::tools {
namespace {

// Converts to nanoseconds, e.g. {2 s, 5 ns} gives 2000000005.
int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Names must be at least one byte longer than ".json", at most 255 bytes, not hidden and valid
// UTF-8. So "a.json" passes, while ".json" and ".a.json" do not.
bool IsGroupFileName(std::string_view name) {
  return name.size() > 5 && name.size() <= 255 && name.front() != '.' && name.ends_with(".json") &&
         common::IsValidUtf8(name);
}

// A group file's text, read through one descriptor so the checks and the bytes are of the same
// file: a regular file (links are followed: the directory is the operator's) of bounded size.
absl::StatusOr<std::string> ReadGroupFile(const std::string& path, struct stat* st) {
  // O_NONBLOCK keeps a FIFO from blocking the open before the regular-file check can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return absl::NotFoundError(std::string("open: ") + std::strerror(errno));
  // Closes the descriptor on every return path.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, st) != 0) return absl::InternalError(std::strerror(errno));
  if (!S_ISREG(st->st_mode)) return absl::InvalidArgumentError("not a regular file");
  if (st->st_size > AnswerBook::kMaxGroupFileBytes) {
    return absl::InvalidArgumentError(std::to_string(st->st_size) + " bytes, at most " +
                                      std::to_string(AnswerBook::kMaxGroupFileBytes));
  }
  // The buffer is sized from fstat, and EINTR is retried. A file that shrank stops at end of file
  // and is trimmed by the resize; a file that grew is read only up to its stat size.
  std::string text(static_cast<size_t>(st->st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::InternalError(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

// Replaces only the counts; file, in_force and error carry over from `s`.
AnswerBook::GroupState Counts(AnswerBook::GroupState s, const AnswerGroup& g) {
  s.hosts = static_cast<int>(g.hosts.entries());
  s.rules = g.answers.klog.klogconfs_size();
  s.items = g.answers.items.monitoritems_size();
  s.processes = g.answers.items.monitorprocesses_size();
  s.ports = g.answers.items.monitorports_size();
  return s;
}

}  // namespace

// scripts_ stays null without a scripts directory. none_ is the shared empty answer, and snapshot_
// starts empty at generation 0.
AnswerBook::AnswerBook(Options options, common::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      scripts_(options_.scripts_dir.empty() ? nullptr
                                            : std::make_unique<ScriptDir>(options_.scripts_dir)),
      none_(std::make_shared<const HeartbeatAnswers>()),
      snapshot_(std::make_shared<Snapshot>()) {}

bool AnswerBook::ReadAnswersFile() {
  // The file is small: reading it for every answer is cheaper than being wrong about a change
  // that kept its size and modification time.
  std::string text;
  // A failed read leaves the text empty, so a missing file is treated like an empty one: its
  // answers go and its error clears.
  if (auto read = common::ToString(options_.answers_file); read.ok()) text = *std::move(read);
  // Unchanged text is never reparsed, so a refused text is parsed once and its error stays until
  // the text changes.
  if (text == answers_text_) return false;
  answers_text_ = text;
  if (text.empty()) {
    answers_error_.clear();
    const bool had = everyone_ != nullptr;
    everyone_.reset();
    // Reports a change only when answers were in force, so clearing a file that never decoded
    // builds no new snapshot.
    return had;
  }
  auto parsed = ParseHeartbeatAnswers(text);
  // answers_text_ already holds the refused text, while everyone_ keeps the last answers that
  // decoded.
  if (!parsed.ok()) {
    answers_error_ = std::string(parsed.status().message());
    return false;
  }
  answers_error_.clear();
  everyone_ = std::make_shared<const HeartbeatAnswers>(*std::move(parsed));
  return true;
}

bool AnswerBook::RescanGroups() {
  std::vector<std::string> names;
  std::vector<std::string> left_out;
  if (DIR* d = ::opendir(options_.groups_dir.c_str()); d != nullptr) {
    size_t listed = 0;
    while (dirent* e = ::readdir(d)) {
      // Stops after 10 × 4096 = 40960 entries, counting names that are not group files too, so a
      // huge directory bounds the scan.
      if (++listed > 10 * kMaxGroupFiles) {
        left_out.push_back("the entries past the first " + std::to_string(10 * kMaxGroupFiles));
        break;
      }
      if (IsGroupFileName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  } else {
    // With no listing, names stays empty and every known group file counts as removed below.
    left_out.push_back(common::Excerpt(options_.groups_dir, 256) + ": " + std::strerror(errno));
  }
  // File-name order is the order of the snapshot's groups and of composition. Names past the first
  // 4096 are only reported.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxGroupFiles) {
    for (size_t i = kMaxGroupFiles; i < names.size(); ++i) {
      left_out.push_back(common::Excerpt(names[i], 64) + ": past the first " +
                         std::to_string(kMaxGroupFiles) + " files");
    }
    names.resize(kMaxGroupFiles);
  }

  bool changed = false;
  std::map<std::string, FileEntry> files;
  for (std::string& name : names) {
    const std::string path = options_.groups_dir + "/" + name;
    struct stat st {};
    // stat follows links, matching how ReadGroupFile opens the file.
    if (::stat(path.c_str(), &st) != 0) continue;  // gone since the listing
    FileSeen seen{st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
    FileEntry entry;
    if (auto old = files_.find(name); old != files_.end()) {
      // With identical device, inode, size and times, the entry is kept whole, group and error
      // included, and the file is not read.
      if (old->second.seen == seen) {
        files.emplace(std::move(name), std::move(old->second));
        continue;
      }
      // The old entry is moved in so its group stays in force if the new text is refused.
      entry = std::move(old->second);
    }
    entry.state.file = name;
    struct stat opened {};
    absl::StatusOr<std::string> text = ReadGroupFile(path, &opened);
    // What was read is what the next look compares with.
    entry.seen = text.ok() ? FileSeen{opened.st_dev, opened.st_ino, opened.st_size,
                                      Nanos(opened.st_mtim), Nanos(opened.st_ctim)}
                           : seen;
    absl::StatusOr<AnswerGroup> group =
        text.ok() ? ParseAnswerGroup(*text) : absl::StatusOr<AnswerGroup>(text.status());
    if (group.ok()) {
      entry.state = Counts(entry.state, *group);
      entry.state.in_force = true;
      entry.state.error.clear();
      entry.group = std::make_shared<const Group>(Group{name, *std::move(group)});
      // Any successful decode counts as a change, even when the answers decoded are the same.
      changed = true;
      log::INFOF("[control] group file %s in force: %d rules, %d plugins, %d processes, %d ports",
                 common::Excerpt(name, 128), entry.state.rules, entry.state.items,
                 entry.state.processes, entry.state.ports);
    } else {
      const std::string why(group.status().message());
      // Truncated to 512 bytes and made valid UTF-8 again, since the cut can split a character.
      entry.state.error = common::ToValidUtf8(why.substr(0, 512));
      log::WARNF("[control] group file %s refused, %s: %s", common::Excerpt(name, 128),
                 entry.group ? "its previous answers stay in force" : "it gives no answers",
                 common::Excerpt(why, 512));
    }
    files.emplace(std::move(name), std::move(entry));
  }
  // Old names missing from the new map have gone, or fell past the limit. They change the snapshot
  // only if they gave answers.
  for (const auto& [name, entry] : files_) {
    if (files.contains(name)) continue;
    if (entry.group) changed = true;
    log::INFOF("[control] group file %s removed", common::Excerpt(name, 128));
  }
  files_ = std::move(files);
  left_out_ = std::move(left_out);
  return changed;
}

std::shared_ptr<const AnswerBook::Snapshot> AnswerBook::Current() {
  std::lock_guard lock(mu_);
  bool changed = !options_.answers_file.empty() && ReadAnswersFile();
  const common::MonoTime now = clock_.Monotonic();
  // The first call always scans. Later scans come one rescan after the previous scan, e.g. a scan
  // at 5.3 s with 1000 ms is next due at 6.3 s.
  if (!scanned_ || now >= next_scan_) {
    scanned_ = true;
    next_scan_ = now + options_.rescan;
    if (!options_.groups_dir.empty()) changed |= RescanGroups();
    if (scripts_ != nullptr) changed |= scripts_->Rescan();
  }
  // The old snapshot stays alive for callers still holding it. The higher generation makes For
  // drop its cache.
  if (changed) {
    auto next = std::make_shared<Snapshot>();
    next->generation = snapshot_->generation + 1;
    next->everyone = everyone_;
    for (const auto& [name, entry] : files_) {
      if (entry.group) next->groups.push_back(entry.group);
    }
    if (scripts_ != nullptr) {
      auto served = std::make_shared<ServedScripts>();
      served->digests = scripts_->digests();
      served->download_base = options_.download_base;
      next->scripts = std::move(served);
    }
    snapshot_ = std::move(next);
  }
  return snapshot_;
}

std::shared_ptr<const HeartbeatAnswers> AnswerBook::For(std::string_view ip) {
  const std::shared_ptr<const Snapshot> snap = Current();
  // The answer file alone is given as written, whatever it holds: tests send the agent answers
  // it must cope with (duplicate digests, too many entries).
  if (options_.groups_dir.empty() && scripts_ == nullptr) {
    return snap->everyone ? snap->everyone : none_;
  }
  // The key below holds each matching index as a low byte then a high byte, e.g. group 300 gives
  // 0x2c, 0x01. At most 4096 groups keep the high byte under 16. The answer file is left out of
  // the key because every host of a generation gets it.
  const std::optional<HostAddress> addr = ParseHostAddress(ip);
  // The key: the indexes of the matching groups, two bytes each (at most kMaxGroupFiles).
  std::string key;
  std::vector<const HeartbeatAnswers*> parts;
  if (snap->everyone) parts.push_back(snap->everyone.get());
  for (size_t i = 0; i < snap->groups.size(); ++i) {
    if (!snap->groups[i]->group.hosts.Matches(addr)) continue;
    key.push_back(static_cast<char>(i & 0xff));
    key.push_back(static_cast<char>(i >> 8));
    parts.push_back(&snap->groups[i]->group.answers);
  }
  {
    std::lock_guard lock(cache_mu_);
    // Answers composed for an older generation are dropped whole.
    if (cache_generation_ != snap->generation) {
      cache_.clear();
      cache_bytes_ = 0;
      cache_generation_ = snap->generation;
    }
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // Composing runs outside the cache lock. Two threads may compose the same key: the second
  // emplace adds nothing, and that thread returns its own copy.
  ComposeTally tally;
  auto composed =
      std::make_shared<const HeartbeatAnswers>(ComposeAnswers(parts, snap->scripts.get(), &tally));
  const size_t bytes = composed->klog.ByteSizeLong() + composed->items.ByteSizeLong();
  std::lock_guard lock(cache_mu_);
  if (tally.cut > 0) {
    cut_ += tally.cut;
    log::WARNF("[control] the answer for %s leaves out %d entries past the agent's limits",
               common::Excerpt(ip, 64), tally.cut);
  }
  // A newer snapshot may have replaced the cache while this answer was composed, so the answer is
  // stored only if its generation still matches.
  if (cache_generation_ == snap->generation) {
    // Reaching 4096 answers or 64 MiB empties the whole cache rather than evicting single answers.
    if (cache_.size() >= kMaxCachedAnswers || cache_bytes_ + bytes > kMaxCachedBytes) {
      cache_.clear();
      cache_bytes_ = 0;
    }
    if (cache_.emplace(std::move(key), composed).second) cache_bytes_ += bytes;
  }
  return composed;
}

std::string AnswerBook::answers_error() const {
  std::lock_guard lock(mu_);
  return answers_error_;
}

std::vector<AnswerBook::GroupState> AnswerBook::Groups() const {
  std::lock_guard lock(mu_);
  std::vector<GroupState> out;
  for (const auto& [name, entry] : files_) out.push_back(entry.state);
  return out;
}

size_t AnswerBook::groups_refused() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Counts every file whose current text is refused, including those whose earlier answers are
  // still in force.
  for (const auto& [name, entry] : files_) n += entry.state.error.empty() ? 0 : 1;
  return n;
}

size_t AnswerBook::scripts_served() const {
  std::lock_guard lock(mu_);
  // Taken under mu_ because Current rescans the scripts under that lock.
  return scripts_ != nullptr ? scripts_->digests().size() : 0;
}

int64_t AnswerBook::entries_cut() const {
  std::lock_guard lock(cache_mu_);
  return cut_;
}

// AnswersFile appears only when a file is configured, and the Scripts keys only when scripts are
// served.
std::string AnswerBook::StatusJson() const {
  std::lock_guard lock(mu_);
  std::string out;
  model::JsonWriter w(&out);
  w.BeginObject();
  if (!options_.answers_file.empty()) {
    w.Key("AnswersFile").BeginObject().Key("File").String(options_.answers_file);
    w.Key("Error").String(answers_error_).EndObject();
  }
  w.Key("Groups").BeginArray();
  for (const auto& [name, entry] : files_) {
    const GroupState& s = entry.state;
    w.BeginObject().Key("File").String(s.file).Key("InForce").Bool(s.in_force);
    w.Key("Error").String(s.error).Key("Hosts").Int(s.hosts).Key("KlogConfs").Int(s.rules);
    w.Key("MonitorItems").Int(s.items).Key("MonitorProcesses").Int(s.processes);
    w.Key("MonitorPorts").Int(s.ports).EndObject();
  }
  w.EndArray().Key("GroupsLeftOut").BeginArray();
  for (const std::string& s : left_out_) w.String(s);
  w.EndArray();
  if (scripts_ != nullptr) {
    w.Key("Scripts").BeginArray();
    for (const auto& [name, md5] : scripts_->digests()) {
      w.BeginObject().Key("Name").String(name).Key("MD5").String(md5).EndObject();
    }
    w.EndArray().Key("ScriptsLeftOut").BeginArray();
    for (const std::string& s : scripts_->left_out()) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace agent::tools
