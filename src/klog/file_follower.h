// Follows a growing text file line by line, the way a log reader does: lines are numbered from 1
// per opened file, appends are picked up, and a rotation (rename or delete and recreate) or a
// truncation reopens the file and numbers from 1 again. A missing file is waited for, and so is
// a path that is not a regular file (a FIFO would block the reader), with an error line per try.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace agent::klog {

// One delivered line, without its line feed.
struct FollowedLine {
  std::string text;
  int64_t number = 0;  // 1 for the first line of each (re)opened file
};

class FileFollower {
 public:
  // A line longer than `max_line_bytes` is delivered cut to that length (and counted in
  // cut_lines()); the rest up to its line feed is skipped, so one endless line cannot grow memory.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  explicit FileFollower(std::string path, size_t max_line_bytes = kMaxLineBytes);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Hands every complete line available now to `sink`, in order, after reopening the file when
  // it was rotated or truncated. Never blocks. A last line without its line feed stays pending
  // until the feed arrives. Returns how many lines were handed over. `stop` ends a long read
  // (a large file at its first open) between two chunks.
  size_t Poll(const std::function<void(const FollowedLine&)>& sink, std::stop_token stop = {});

  // Waits until the file or its directory changed (inotify), or until `stop` is requested. While
  // the directory is watched the file is looked at anyway once a minute (a writer the kernel does
  // not report, such as one through a shared mapping); where it cannot be watched (no inotify,
  // no directory yet) once a second. False once stop was requested.
  bool Wait(std::stop_token stop);

  // Follows until `stop`: Poll, then Wait, forever.
  void Run(const std::function<void(const FollowedLine&)>& sink, std::stop_token stop);

  // Called each time the file is (re)opened, before its first line is read: a reader that skips
  // lines already in the file sees the file as it was at the open, not later.
  void set_on_open(std::function<void()> fn) { on_open_ = std::move(fn); }

  bool is_open() const { return fd_ >= 0; }
  int64_t cut_lines() const { return cut_lines_; }
  int64_t reopens() const { return reopens_; }
  bool uses_inotify() const { return inotify_fd_ >= 0; }

 private:
  bool Open();
  void Close();
  // Reads what was appended and delivers complete lines.
  size_t Drain(const std::function<void(const FollowedLine&)>& sink, const std::stop_token& stop);
  void WatchDirectory();

  std::string path_;
  std::string dir_;
  size_t max_line_bytes_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;      // bytes read from the open file
  std::string pending_;   // the start of a line whose line feed has not arrived
  bool cutting_ = false;  // skipping the rest of a line that was cut
  int64_t next_number_ = 1;
  int64_t cut_lines_ = 0;
  int64_t reopens_ = 0;
  int inotify_fd_ = -1;
  int dir_watch_ = -1;
  int wake_fd_ = -1;  // an eventfd that a stop request writes to
  std::function<void()> on_open_;
};

}  // namespace agent::klog
