// Small file helpers shared by the readers of host files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace agent::common {

// True when the path can be examined (stat succeeds), whatever it is.
bool IsExist(const std::string& path);
// The whole file as text.
absl::StatusOr<std::string> ToString(const std::string& path);
// The whole file without leading and trailing white space.
absl::StatusOr<std::string> ToTrimString(const std::string& path);

// Writes all of `data` to a descriptor, going on after short writes and interruptions. False on
// an error.
bool WriteFully(int fd, std::string_view data);

// Strips ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Reads lines of any length from an open stream. Each line comes without its "\n" (and without
// a "\r" before it). A last line without a line end is still returned.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}
  // Opens `path` for reading from byte `from` on; the reader closes it.
  static absl::StatusOr<LineReader> Open(const std::string& path, uint64_t from = 0);
  LineReader(LineReader&& o) noexcept : f_(o.f_), owned_(o.owned_), offset_(o.offset_) {
    o.owned_ = false;
  }
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  // The next line; absent at the end of the file. A read error ends the scan with an error.
  absl::StatusOr<std::optional<std::string>> ReadLine();
  // The same with at most `max_bytes` of a line kept: the rest of a longer line is read past
  // without being held, and `*cut` tells it was.
  absl::StatusOr<std::optional<std::string>> ReadLine(size_t max_bytes, bool* cut);
  // The byte of the stream just past the last line returned (counted from where reading began,
  // plus `from` for a reader made by Open).
  uint64_t offset() const { return offset_; }

 private:
  std::FILE* f_;
  bool owned_ = false;
  uint64_t offset_ = 0;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// Splits text into lines the same way LineReader does.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace agent::common
