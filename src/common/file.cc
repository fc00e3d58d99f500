/*
 * Reads and writes host files through raw descriptors and stdio streams, turning each failing
 * system call into a status built from its errno. ToString reads a whole file in 8 KiB chunks and
 * ToTrimString trims that text. LineReader walks a stream line by line and keeps a running byte
 * offset, so a later Open with that offset resumes where reading stopped. The reader closes its
 * stream only when Open made it, and frees the getline buffer on destruction.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"

namespace agent::common {

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

absl::StatusOr<std::string> ToString(const std::string& path) {
  // O_CLOEXEC closes the descriptor across exec, so programs the agent starts do not inherit it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read restarts it instead of failing the whole file.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data; the remainder is sent on the next pass.
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

absl::StatusOr<std::string> ToTrimString(const std::string& path) {
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  return std::string(TrimSpace(*text));
}

absl::StatusOr<LineReader> LineReader::Open(const std::string& path, uint64_t from) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return ErrnoError("open " + path, errno);
  // A failed seek closes the stream before returning, so the error path holds no open file.
  if (from > 0 && ::fseeko(f, static_cast<off_t>(from), SEEK_SET) != 0) {
    int e = errno;
    std::fclose(f);
    return ErrnoError("seek " + path, e);
  }
  LineReader r(f);
  r.owned_ = true;
  r.offset_ = from;
  return r;
}

LineReader::~LineReader() {
  std::free(buf_);
  if (owned_ && f_ != nullptr) std::fclose(f_);
}

absl::StatusOr<std::optional<std::string>> LineReader::ReadLine() {
  // errno is cleared so that a stream error which leaves it unset reports EIO, not a stale value.
  errno = 0;
  ssize_t n = ::getline(&buf_, &cap_, f_);
  if (n < 0) {
    if (std::ferror(f_)) return ErrnoError("read line", errno != 0 ? errno : EIO);
    return std::optional<std::string>();
  }
  // The offset counts the raw bytes including the line end, so it lands on the start of the next
  // line.
  offset_ += static_cast<uint64_t>(n);
  std::string_view line(buf_, static_cast<size_t>(n));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::optional<std::string>(std::string(line));
}

absl::StatusOr<std::optional<std::string>> LineReader::ReadLine(size_t max_bytes, bool* cut) {
  *cut = false;
  std::string line;
  bool any = false;
  errno = 0;
  for (;;) {
    const int c = getc_unlocked(f_);
    if (c == EOF) {
      if (std::ferror(f_)) return ErrnoError("read line", errno != 0 ? errno : EIO);
      // End of file with no byte read means there is no further line; a last line without "\n" is
      // still returned below.
      if (!any) return std::optional<std::string>();
      break;
    }
    any = true;
    ++offset_;
    if (c == '\n') break;
    // One byte over the limit is kept, for the "\r" a line of exactly the limit may end with.
    if (line.size() <= max_bytes) {
      line.push_back(static_cast<char>(c));
    } else {
      *cut = true;
    }
  }
  // With max_bytes 4, "abcd\r\n" keeps five bytes, drops the "\r" and returns "abcd" uncut;
  // "abcdef\n" keeps "abcde", then is cut to "abcd" with `*cut` set.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_bytes) {
    line.resize(max_bytes);
    *cut = true;
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace agent::common
