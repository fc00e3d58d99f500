// Where the heartbeat server's answers come from: one answer file for every host (-answers), a
// directory of group files (-answers-dir, one group per "*.json" file, in file-name order) and
// the served scripts (-scripts), composed per host (answer_groups.h). The answer file alone
// (no group directory, no scripts) is given exactly as written, duplicates and all, as the
// tests need it; with groups it is one more group, for every host, before them.
//
// The answer file is read at every answer, as it always was (it is one small file). The group
// and script directories are looked at no more than once per `rescan` (one second), at the first
// answer after it passed: a listing, one stat per file, and reading only the files whose inode,
// size, modification or change time differ. So a change is in force at the first answer given
// a `rescan` after it, and a host's answer costs a match against every group and, while nothing
// changed, a cache look-up keyed by the set of groups that matched. A group file that does not
// decode is logged and shown by "/groups"; the answers it gave before stay in force while the
// other groups go on; a removed file removes its group. Hosts get the same bytes from every
// server reading the same directories: nothing in an answer depends on the server but the
// download base, which is a setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "answer_groups.h"
#include "common/clock.h"
#include "script_dir.h"

namespace agent::tools {

class AnswerBook {
 public:
  static constexpr size_t kMaxGroupFiles = 4096;
  static constexpr int64_t kMaxGroupFileBytes = 1 << 20;
  // Composed answers kept, by count and by encoded size.
  static constexpr size_t kMaxCachedAnswers = 4096;
  static constexpr size_t kMaxCachedBytes = 64 << 20;

  struct Options {
    std::string answers_file;   // answers for every host, before the groups; empty: none
    std::string groups_dir;     // empty: no groups
    std::string scripts_dir;    // empty: no scripts served
    std::string download_base;  // "http://ADDR/scripts/", given to items naming served scripts
    std::chrono::milliseconds rescan{1000};
  };

  // One group file as last seen.
  struct GroupState {
    std::string file;
    bool in_force = false;  // some text of it decoded; its answers are given
    std::string error;      // why its current text is refused; empty when it decodes
    int hosts = 0, rules = 0, items = 0, processes = 0, ports = 0;
  };

  AnswerBook(Options options, common::Clock& clock);
  AnswerBook(const AnswerBook&) = delete;
  AnswerBook& operator=(const AnswerBook&) = delete;

  // The answers for the host whose request carried `ip`. Safe from any thread.
  std::shared_ptr<const HeartbeatAnswers> For(std::string_view ip);

  // Reads the answer file and, when due, looks at the directories, as an answer would. The
  // server calls it at start, so a refused file is reported at once, and before showing its
  // state, so "/groups" and "/metrics" are as current as the next answer.
  void Refresh() { Current(); }

  // Why the answer file was last refused; empty while it decodes.
  std::string answers_error() const;
  // The group files in file-name order, as of the last look.
  std::vector<GroupState> Groups() const;
  // "/groups": the group files, the files left out, the served scripts.
  std::string StatusJson() const;
  // Scripts served and group files refused now, for the metrics.
  size_t scripts_served() const;
  size_t groups_refused() const;
  // Entries left out of composed answers to stay within the agent's limits, since start.
  int64_t entries_cut() const;

  const ScriptDir* scripts() const { return scripts_.get(); }

 private:
  struct Group {
    std::string file;
    AnswerGroup group;
  };
  struct FileSeen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileSeen&) const = default;
  };
  struct FileEntry {
    FileSeen seen;
    std::shared_ptr<const Group> group;  // the last text that decoded
    GroupState state;
  };
  // What answers are composed from; replaced whole when anything changed.
  struct Snapshot {
    uint64_t generation = 0;
    std::shared_ptr<const HeartbeatAnswers> everyone;  // the answer file
    std::vector<std::shared_ptr<const Group>> groups;  // in file-name order
    std::shared_ptr<const ServedScripts> scripts;
  };

  // The snapshot in force, after reading the answer file and, when due, the directories.
  std::shared_ptr<const Snapshot> Current();
  // Under mu_: true when the answer file's text changed.
  bool ReadAnswersFile();
  // Under mu_: true when a group file came, went or changed its answers.
  bool RescanGroups();

  const Options options_;
  common::Clock& clock_;
  const std::unique_ptr<ScriptDir> scripts_;
  const std::shared_ptr<const HeartbeatAnswers> none_;  // the answer to nobody's question

  mutable std::mutex mu_;  // guards everything below but the cache
  bool scanned_ = false;
  common::MonoTime next_scan_{};
  std::string answers_text_;
  std::shared_ptr<const HeartbeatAnswers> everyone_;
  std::string answers_error_;
  std::map<std::string, FileEntry> files_;
  std::vector<std::string> left_out_;  // group files not looked at
  std::shared_ptr<const Snapshot> snapshot_;

  mutable std::mutex cache_mu_;  // guards the cache
  uint64_t cache_generation_ = 0;
  size_t cache_bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const HeartbeatAnswers>> cache_;
  int64_t cut_ = 0;
};

}  // namespace agent::tools
