// The text-value log: lines formatted by the caller, queued, written and rotated by one thread.
#include "gateway/string_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file.h"
#include "common/utf8.h"
#include "log/logger.h"
#include "model/json_writer.h"

namespace agent::gateway {
namespace {

// Text made valid UTF-8 only when it is not already (a copy is made only then).
class ValidText {
 public:
  explicit ValidText(std::string_view s) : view_(s) {
    if (!common::IsValidUtf8(s)) {
      repaired_ = common::ToValidUtf8(s);
      view_ = repaired_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string_view view_;
  std::string repaired_;
};

void AppendLine(const kestrel3::TransferStringRequest::MetricValue& v, std::string* out) {
  model::JsonWriter w(out);
  w.BeginObject();
  auto text = [&w](std::string_view key, const std::string& s) {
    if (!s.empty()) w.Key(key).String(ValidText(s).view());
  };
  text("Metric", v.metric());
  text("Endpoint", v.endpoint());
  text("Tags", v.tags());
  text("Value", v.value());
  if (v.timestamp() != 0) w.Key("Timestamp").Int(v.timestamp());
  w.EndObject();
  out->push_back('\n');
}

int64_t CountLines(std::string_view lines) {
  return static_cast<int64_t>(std::count(lines.begin(), lines.end(), '\n'));
}

}  // namespace

StringLog::StringLog(std::string path, uint64_t max_bytes, size_t max_queued_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes), max_queued_(max_queued_bytes) {
  if (!path_.empty()) thread_ = std::thread([this] { Loop(); });
}

StringLog::~StringLog() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

int64_t StringLog::Append(const kestrel3::TransferStringRequest& req) {
  if (path_.empty()) return 0;
  int64_t dropped = 0;
  std::string lines;
  for (const auto& v : req.metricvalues()) {
    const size_t start = lines.size();
    AppendLine(v, &lines);
    if (lines.size() - start > max_bytes_) {
      lines.resize(start);
      ++dropped;
    }
  }
  {
    std::lock_guard lk(mu_);
    if (queued_.size() + lines.size() <= max_queued_) {
      queued_ += lines;
    } else {
      // Line by line: the ones that still fit go in.
      std::string_view rest = lines;
      while (!rest.empty()) {
        size_t n = rest.find('\n') + 1;
        if (queued_.size() + n <= max_queued_) {
          queued_.append(rest.substr(0, n));
        } else {
          ++dropped;
        }
        rest.remove_prefix(n);
      }
    }
  }
  cv_.notify_one();
  return dropped;
}

void StringLog::Flush() {
  if (!thread_.joinable()) return;
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [this] { return queued_.empty() && !busy_; });
}

void StringLog::Loop() {
  std::string batch;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) break;  // stopping, and everything written
    batch.clear();
    batch.swap(queued_);
    busy_ = true;
    lk.unlock();
    Write(batch);
    lk.lock();
    busy_ = false;
    idle_cv_.notify_all();
  }
  lk.unlock();
  if (fd_ >= 0) ::close(fd_);
  if (lost_ > 0) log::ERRORF("string log %q: %d lines lost", path_, lost_);
}

void StringLog::Write(std::string_view lines) {
  while (!lines.empty()) {
    if (fd_ < 0 && !Open()) return Fail("open", errno, lines);
    // The longest run of whole lines that fits under the cap; a file of its own for a line that
    // is larger (Append keeps those out, so only by a change of the cap's meaning).
    size_t end = 0;
    while (end < lines.size()) {
      size_t next = lines.find('\n', end) + 1;
      if (size_ + next > max_bytes_ && !(end == 0 && size_ == 0)) break;
      end = next;
    }
    if (end == 0) {
      if (!Rotate()) return Fail("rotate", errno, lines);
      continue;
    }
    if (!common::WriteFully(fd_, lines.substr(0, end))) {
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      return Fail("write", err, lines);
    }
    size_ += end;
    lines.remove_prefix(end);
    if (failing_) {
      log::INFOF("string log %q: writing again; %d lines lost", path_, lost_);
      failing_ = false;
      lost_ = 0;
    }
  }
}

bool StringLog::Open() {
  // Read access too, to look at the last byte of a file that is there already.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  // A line cut short by an earlier failed write is ended, so the next line starts a line.
  char last = '\n';
  if (size_ > 0 && ::pread(fd_, &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last != '\n') {
    if (common::WriteFully(fd_, "\n")) ++size_;
  }
  return true;
}

bool StringLog::Rotate() {
  ::close(fd_);
  fd_ = -1;
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0 && errno != ENOENT) return false;
  return Open();
}

void StringLog::Fail(std::string_view what, int err, std::string_view lines_left) {
  lost_ += CountLines(lines_left);
  if (failing_) return;  // said once per spell of failures
  failing_ = true;
  log::ERRORF("string log %q: %s: %s; lines are lost until it works again", path_, what,
              std::strerror(err));
}

}  // namespace agent::gateway
