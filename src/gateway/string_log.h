// Text values from StringUpdate, which no remote-write store takes: written as JSON lines to a
// size-capped file, rotated to "<path>.1" past the cap. Appends never wait on the disk for long:
// lines are queued (bounded) and one thread writes them, so text values never delay numbers; a
// full queue drops the lines and says how many.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "proto/kestrel3.pb.h"

namespace agent::gateway {

class StringLog {
 public:
  // An empty `path` keeps nothing (every value is counted as logged).
  StringLog(std::string path, uint64_t max_bytes, size_t max_queued_bytes = size_t{16} << 20);
  ~StringLog();  // writes what is queued, then stops

  // Queues one JSON line per value (its JSON form, valid UTF-8); returns how many were dropped
  // because the queue was full.
  int64_t Append(const kestrel3::TransferStringRequest& req);

 private:
  void Loop();
  std::string path_;
  uint64_t max_bytes_;
  size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string queued_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace agent::gateway
