// Spool files of undelivered batches and their refill: one JSON MetricValue per line, files
// named by their creation second, read back newest first once older than resend.splittime and
// resent in chunks of 1000; delivered files are deleted, files older than resend.retentiontime
// are deleted unread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
  // Appends `batch` to the current spool file of `dir`.
  void startToStore(const std::string& dir, const MetricValues& batch);
  // The file to append to: the newest one while it is young enough, else a new one; empty when
  // none can be had.
  std::string getDataFileName(const std::string& dir);
  void StoreThroughBuff(const std::string& path, const MetricValues& batch);

  // ---- reading (one refill task per directory) ----
  // The refill task: a pass every second until `stop`.
  void FillPointTimmer(const std::string& dir, std::stop_token stop);
  // One pass; false when it stopped at a file that could not be delivered.
  bool FillPass(const std::string& dir, std::stop_token stop);
  // Deletes expired files and returns the eligible file numbers, ascending.
  std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);
  enum class ReadResult { kDelivered, kUndelivered, kUnreadable };
  ReadResult ReadThroughBuff(const std::string& path, std::stop_token stop);
  bool sendData(MetricValues* values, const std::string& direction, std::stop_token stop);
  bool persistentSend(MetricValues* values, const std::string& direction, int64_t bound,
                      std::stop_token stop);
  bool checkLatestFileChange();

  void ModifyFileState(const std::string& name, FileOperate op);
  bool GetFileState(const std::string& name);

  int64_t UnmarshalFailedNum() const { return unmarshal_failed_; }
  int64_t storeTimeStamp() const { return store_time_stamp_; }

  // A file that keeps failing to read is given up after this many read errors in a row.
  static constexpr int kMaxReadErrors = 3;
  static constexpr size_t kChunk = 1000;

 private:
  int64_t Now() const;
  bool Pause(int64_t bound_s, std::stop_token stop);

  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  TransferStats& stats_;
  ChunkSender send_;
  common::TtlCache<std::string, std::shared_ptr<FileStateLock>> FileStateMap;
  std::atomic<int64_t> store_time_stamp_{0};
  std::atomic<int64_t> LatestFileName{0};
  std::atomic<int64_t> unmarshal_failed_{0};
  // Files this run created itself; others may end in a line torn by an earlier crash.
  std::mutex checked_mu_;
  std::set<std::string> checked_;
};

}  // namespace agent::delivery
