// Text values from StringUpdate, which no remote-write store takes: written as JSON lines to a
// size-capped file, rotated to "<path>.1" (replacing the older one) before a line would take the
// file past the cap, so both files stay under it and no line is split between them. Appends never
// wait on the disk: lines are queued (bounded) and one thread writes them, so text values never
// delay numbers; a full queue drops the lines and says how many. A failing disk is logged, not
// fatal: the lines of that moment are lost and writing resumes when it can.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "proto/kestrel3.pb.h"

namespace agent::gateway {

class StringLog {
 public:
  // An empty `path` keeps nothing (every value is counted as logged). The file is opened
  // without following a symbolic link, created with mode 0640, and appended to.
  StringLog(std::string path, uint64_t max_bytes, size_t max_queued_bytes = size_t{16} << 20);
  ~StringLog();  // writes what is queued, then stops
  StringLog(const StringLog&) = delete;
  StringLog& operator=(const StringLog&) = delete;

  // Queues one JSON line per value: its JSON form, as the model writes MetricValue's (members
  // by their field names, empty ones left out), in valid UTF-8. Returns how many were dropped
  // because the queue was full or the line alone is larger than the file's cap.
  int64_t Append(const kestrel3::TransferStringRequest& req);

  // Waits until every line queued before the call has been written (or lost to an error).
  void Flush();

 private:
  void Loop();
  // The writer's side: `lines` are whole lines.
  void Write(std::string_view lines);
  bool Open();
  bool Rotate();
  void Fail(std::string_view what, int err, std::string_view lines_left);

  const std::string path_;
  const uint64_t max_bytes_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::string queued_;
  bool busy_ = false;  // the writer holds lines taken from the queue
  bool stop_ = false;
  // Touched by the writer thread only.
  int fd_ = -1;
  uint64_t size_ = 0;
  bool failing_ = false;
  int64_t lost_ = 0;  // lines lost since the last report
  std::thread thread_;
};

}  // namespace agent::gateway
