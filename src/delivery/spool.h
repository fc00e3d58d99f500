// Spool files of undelivered batches and their refill: one JSON MetricValue per line, files
// named by their creation second, read back newest first once older than resend.splittime and
// resent in chunks of 1000; delivered files are deleted, files older than resend.retentiontime
// are deleted unread.
//
// A file's age is its name's age when this run first sees it, and from then on the time the
// monotonic clock measures: a step of the wall clock neither deletes files unread (forward) nor
// keeps them young for ever (backward), and a file named in the future counts as written when
// first seen. Without a step this is the same as "now minus the name".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/ttl_cache.h"
#include "config/config.h"
#include "delivery/transfer.h"

namespace agent::delivery {

enum FileOperate : bool { UnLock = false, Lock = true };

// The spool directories; an empty setting means "spool" or "spool_gray" under the working
// directory (never the file-system root, where an empty directory plus "/" + name would land).
std::string SpoolDir(const config::ResenderConfig& resend);
std::string GraySpoolDir(const config::ResenderConfig& resend);

struct FileStateLock {
  std::mutex mu;
  FileOperate IsWriting = UnLock;
  std::string FileName;
};

// One delivery try of a chunk: to the gray servers when `gray`, else to the main ones with the
// number of the try.
using ChunkSender =
    std::function<absl::Status(MetricValues* values, bool gray, int retry, std::stop_token stop)>;

class Spool {
 public:
  Spool(config::ConfigStore& config, common::Clock& clock, common::Random& random,
        TransferStats& stats, ChunkSender send);

  // ---- writing (the batch sender, one call at a time) ----
  // Appends `batch` to the current spool file of `dir`: a file at most resend.splittime old,
  // else a new one. Returns the samples written.
  size_t startToStore(const std::string& dir, const MetricValues& batch);
  // The file to append to: the youngest one while it is young enough, else a new one; empty
  // when none can be had.
  std::string getDataFileName(const std::string& dir);
  // Appends the batch as lines; the number of samples that are in the file afterwards. A write
  // that fails part-way is cut back to its last whole line.
  size_t StoreThroughBuff(const std::string& path, const MetricValues& batch);

  // ---- reading (one refill task per directory) ----
  // The refill task, until `stop`: a pass, then the next one a second later while files were
  // there to send; otherwise once the youngest waiting file is old enough to be read, or the
  // writer made a new file, or at the latest kIdleRefillSeconds later.
  void FillPointTimmer(const std::string& dir, std::stop_token stop);
  static constexpr int64_t kIdleRefillSeconds = 300;
  // One pass; false when it stopped at a file that could not be delivered. `*idle_s` (when
  // given) is set to how long the next pass may wait, 0 when it should follow in a second.
  bool FillPass(const std::string& dir, std::stop_token stop, int64_t* idle_s = nullptr);
  // Deletes expired files of `dir` and returns its eligible file numbers, ascending; `*idle_s`
  // as for FillPass.
  std::vector<int64_t> getFileNameArr(const std::string& dir, int64_t* idle_s = nullptr);
  enum class ReadResult { kDelivered, kUndelivered, kUnreadable };
  // Resends one file from where earlier passes left it. A file given up part-way keeps only its
  // undelivered lines (rewritten through a temporary file and a rename), so chunks already
  // acknowledged are not sent again, also after a restart.
  ReadResult ReadThroughBuff(const std::string& path, std::stop_token stop);
  bool sendData(MetricValues* values, const std::string& direction, std::stop_token stop);
  // Retries the chunk of the file at `path` until it is delivered, a newer file of the same
  // directory becomes eligible, or the file is deleted by retention meanwhile.
  bool persistentSend(MetricValues* values, const std::string& path, int64_t bound,
                      std::stop_token stop);
  // Whether the newest eligible file of `dir` differs from the one its latest pass began with.
  bool checkLatestFileChange(const std::string& dir);

  void ModifyFileState(const std::string& name, FileOperate op);
  bool GetFileState(const std::string& name);

  int64_t UnmarshalFailedNum() const { return unmarshal_failed_; }
  int64_t storeTimeStamp() const { return store_time_stamp_; }

  // A file that keeps failing to read is given up after this many read errors in a row.
  static constexpr int kMaxReadErrors = 3;
  static constexpr size_t kChunk = 1000;
  // The reading buffer's size: a longer line cannot be decoded whole, so it is read past without
  // being held, and counted with the lines that do not decode.
  static constexpr size_t kMaxLineBytes = 4096;

 private:
  struct Entry {
    int64_t number;
    std::string name;
    int64_t age;  // seconds
  };
  // When this run first saw a file, and how old its name was then (never below 0).
  struct Sighting {
    common::Duration age_then;
    common::MonoTime mono_then;
  };
  // How much of a file earlier passes delivered, when it could not be rewritten to its rest.
  struct Progress {
    uint64_t inode;
    uint64_t offset;
  };
  struct DirState {
    std::map<int64_t, Sighting> seen;
    std::map<std::string, Progress> progress;
    // Files whose last line is known to be whole: created by this run or checked by it.
    std::set<std::string> sound;
    // Names that are no spool files, reported once each.
    std::set<std::string> reported;
    int64_t latest = 0;  // LatestFileName of this directory
    // Files the writer made; the refill task sleeping on `wake` is woken by the next one.
    uint64_t created = 0;
    std::stop_source* wake = nullptr;
  };

  int64_t Now() const;
  bool Pause(int64_t bound_s, std::stop_token stop);
  // The spool files of `dir` with their ages; forgets what it knew of files that are gone.
  // Names that are no spool files are reported once with `invalid_format`; temporary files of
  // rewrites go to `rests`.
  absl::StatusOr<std::vector<Entry>> Scan(const std::string& dir, const char* invalid_format,
                                          std::vector<std::string>* rests = nullptr);
  int64_t AgeLocked(DirState& st, int64_t number, common::WallTime now, common::MonoTime mono);
  int64_t AgeOf(const std::string& dir, int64_t number);
  // Marks the file as being written, then checks it is still young enough to take batches; a
  // refill pass that found it eligible before the mark can thus never meet an append.
  bool Claim(const std::string& dir, int64_t number);
  // Creates a new, empty spool file named by the current second; a name taken already (the
  // clock went back) gives way to the second after `largest`.
  std::string CreateFile(const std::string& dir, int64_t largest);
  void Forget(const std::string& dir, const std::string& name);
  // Keeps what a pass delivered of a file it leaves part-way: rewrites the file to its rest, or
  // remembers the offset when that fails.
  void KeepProgress(const std::string& path, uint64_t from, uint64_t delivered);
  bool RewriteRest(const std::string& path, uint64_t offset);

  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  TransferStats& stats_;
  ChunkSender send_;
  common::TtlCache<std::string, std::shared_ptr<FileStateLock>> FileStateMap;
  std::atomic<int64_t> store_time_stamp_{0};
  std::atomic<int64_t> unmarshal_failed_{0};
  std::mutex dirs_mu_;
  std::map<std::string, DirState> dirs_;
};

}  // namespace agent::delivery
