#include "klog/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/excerpt.h"
#include "log/logger.h"

namespace agent::klog {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr std::chrono::milliseconds kWatchedPoll{60000};
constexpr std::chrono::milliseconds kUnwatchedPoll{1000};
constexpr uint32_t kDirEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileFollower::FileFollower(std::string path, size_t max_line_bytes)
    : path_(std::move(path)),
      dir_(DirOf(path_)),
      max_line_bytes_(max_line_bytes == 0 ? 1 : max_line_bytes) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  WatchDirectory();
}

FileFollower::~FileFollower() {
  Close();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FileFollower::WatchDirectory() {
  if (inotify_fd_ < 0 || dir_watch_ >= 0) return;
  // Watching the directory, not the file, sees the file created, renamed away and recreated.
  dir_watch_ = inotify_add_watch(inotify_fd_, dir_.c_str(), kDirEvents);
}

bool FileFollower::Open() {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever and past any stop.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO, device or directory has no end to read to: waited on like a missing file.
    ::close(fd);
    log::ERRORF("[sys][klog] %s is not a regular file, not followed", common::Excerpt(path_));
    return false;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  pending_.clear();
  cutting_ = false;
  next_number_ = 1;
  if (on_open_) on_open_();
  return true;
}

void FileFollower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // An unterminated last line of a file we leave is never completed: it is dropped.
  pending_.clear();
  cutting_ = false;
}

size_t FileFollower::Drain(const std::function<void(const FollowedLine&)>& sink,
                           const std::stop_token& stop) {
  if (fd_ < 0) return 0;
  size_t delivered = 0;
  std::string chunk(kReadChunk, '\0');
  FollowedLine line;
  // A large log is read chunk by chunk; a stop request ends the read between two chunks.
  while (!stop.stop_requested()) {
    const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset_ += n;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      const std::string_view piece = data.substr(0, lf);
      if (!cutting_) {
        const size_t room = max_line_bytes_ - pending_.size();
        if (piece.size() > room) {
          pending_.append(piece.substr(0, room));
          cutting_ = true;
          ++cut_lines_;
        } else {
          pending_.append(piece);
        }
      }
      if (lf == std::string_view::npos) break;
      line.text.swap(pending_);
      line.number = next_number_++;
      sink(line);
      ++delivered;
      pending_.clear();
      cutting_ = false;
      data.remove_prefix(lf + 1);
    }
  }
  return delivered;
}

size_t FileFollower::Poll(const std::function<void(const FollowedLine&)>& sink,
                          std::stop_token stop) {
  WatchDirectory();
  size_t delivered = 0;
  if (fd_ < 0) {
    if (!Open()) return 0;
  }
  delivered += Drain(sink, stop);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    // Moved away or deleted (and maybe created anew): what the writer added to the old file before
    // it went is read first, then the new file from its start.
    delivered += Drain(sink, stop);
    Close();
    ++reopens_;
    if (Open()) delivered += Drain(sink, stop);
    return delivered;
  }
  struct stat open_st;
  if (fstat(fd_, &open_st) == 0 && open_st.st_size < offset_) {
    // Truncated in place: start again from the top.
    Close();
    ++reopens_;
    if (Open()) delivered += Drain(sink, stop);
  }
  return delivered;
}

bool FileFollower::Wait(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  });
  WatchDirectory();
  const auto deadline =
      std::chrono::steady_clock::now() + (dir_watch_ >= 0 ? kWatchedPoll : kUnwatchedPoll);
  const std::string_view base = BaseOf(path_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !stop.stop_requested();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {dir_watch_ >= 0 ? inotify_fd_ : -1, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (stop.stop_requested()) return false;
    if (r <= 0) continue;
    if (!(fds[1].revents & POLLIN)) continue;
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          ours = true;
          if (ev->mask & IN_IGNORED) dir_watch_ = -1;  // the directory went; watch it again later
        } else if (ev->len > 0 && std::string_view(ev->name) == base) {
          ours = true;
        }
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    // Other files of the same directory (a busy /var/log) wake the poll but not the reader.
    if (ours) return true;
  }
}

void FileFollower::Run(const std::function<void(const FollowedLine&)>& sink, std::stop_token stop) {
  do {
    Poll(sink, stop);
  } while (Wait(stop));
}

}  // namespace agent::klog
