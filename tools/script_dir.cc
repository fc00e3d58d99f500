/*
 * Lists one directory, keeps the servable names, sorts and caps them, then examines each through
 * the same open directory descriptor. A cached digest is reused when inode, size, mtime and ctime
 * match; otherwise the file is read and hashed. The new name-to-stat map, digests and left-out
 * reasons replace the old ones together, and Rescan reports whether the digests differ. Read opens
 * the directory afresh for each call and uses no member but dir_.
 */
#include "script_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/excerpt.h"
#include "common/md5.h"
#include "common/utf8.h"

namespace agent::tools {
namespace {

struct Fd {
  // Closes the descriptor on every return path.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Nanoseconds as one 64-bit count, so two stamps compare with one ==.
int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Reads a served script through the open directory `dir_fd`: never through a link, never a
// FIFO's open that blocks, never more than the cap.
absl::StatusOr<std::string> ReadAt(int dir_fd, const std::string& name, struct stat* st) {
  // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer.
  Fd f{::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return absl::NotFoundError(std::strerror(errno));
  // fstat on the opened descriptor, so the type and size checks apply to the file actually read.
  if (::fstat(f.fd, st) != 0) return absl::NotFoundError(std::strerror(errno));
  if (!S_ISREG(st->st_mode)) return absl::NotFoundError("not a regular file");
  // Checked before the buffer is allocated; a file that grows afterwards is read only up to the
  // size seen here.
  if (st->st_size > ScriptDir::kMaxScriptBytes) {
    return absl::NotFoundError(std::to_string(st->st_size) + " bytes, at most " +
                               std::to_string(ScriptDir::kMaxScriptBytes));
  }
  std::string out(static_cast<size_t>(st->st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(f.fd, out.data() + done, out.size() - done);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::NotFoundError(std::strerror(errno));
    if (n == 0) break;  // shrank while read: what is there now
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

bool IsServableScriptName(std::string_view name) {
  // The three-character view includes a NUL, so an embedded NUL is refused too.
  return !name.empty() && name.size() <= 255 && name.front() != '.' &&
         name.find_first_of(std::string_view("/,\0", 3)) == std::string_view::npos &&
         common::IsValidUtf8(name);
}

bool ScriptDir::Rescan() {
  std::vector<std::string> names;
  std::vector<std::string> left_out;
  // On failure the error goes to left_out, names stays empty and the scan ends with no scripts
  // served.
  Fd dir{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) {
    // fdopendir takes the descriptor over; a duplicate keeps ours for the reads below.
    if (DIR* d = ::fdopendir(::dup(dir.fd)); d != nullptr) {
      // A directory of millions of entries costs a bounded look, not a pause of the answers.
      size_t listed = 0;
      while (dirent* e = ::readdir(d)) {
        // Counts every entry read, "." and ".." included: at most 100000 with kMaxScripts at
        // 10000.
        if (++listed > 10 * kMaxScripts) {
          left_out.push_back("the entries past the first " + std::to_string(10 * kMaxScripts));
          break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!IsServableScriptName(name)) {
          left_out.push_back(common::Excerpt(name, 64) + ": not a name that is served");
          continue;
        }
        names.push_back(std::move(name));
      }
      ::closedir(d);
    }
  } else {
    left_out.push_back(common::Excerpt(dir_, 256) + ": " + std::strerror(errno));
  }
  // Sorted so the cap keeps the alphabetically first names, whatever order readdir gave.
  std::sort(names.begin(), names.end());
  // With 10005 names this notes "5 files past the first 10000" and keeps 10000.
  if (names.size() > kMaxScripts) {
    left_out.push_back(std::to_string(names.size() - kMaxScripts) + " files past the first " +
                       std::to_string(kMaxScripts));
    names.resize(kMaxScripts);
  }

  std::map<std::string, Seen, std::less<>> seen;
  for (std::string& name : names) {
    struct stat st {};
    // Relative to the directory already open, without following links; a name that vanished since
    // listing is dropped silently.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      // Subdirectories are skipped without a note; other non-regular kinds are reported.
      if (!S_ISDIR(st.st_mode))
        left_out.push_back(common::Excerpt(name, 64) + ": not a regular file");
      continue;
    }
    Seen now{st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim), ""};
    // With the same inode, size, mtime and ctime, the old digest is reused without reading.
    if (auto old = seen_.find(name);
        old != seen_.end() && old->second.ino == now.ino && old->second.size == now.size &&
        old->second.mtime_ns == now.mtime_ns && old->second.ctime_ns == now.ctime_ns) {
      seen.emplace(std::move(name), old->second);
      continue;
    }
    struct stat opened {};
    auto bytes = ReadAt(dir.fd, name, &opened);
    if (!bytes.ok()) {
      left_out.push_back(common::Excerpt(name, 64) + ": " + std::string(bytes.status().message()));
      continue;
    }
    // The file as opened; a change after the lstat above is seen at the next look.
    now = {opened.st_ino, opened.st_size, Nanos(opened.st_mtim), Nanos(opened.st_ctim),
           common::Md5Hex(*bytes)};
    seen.emplace(std::move(name), std::move(now));
  }

  std::map<std::string, std::string, std::less<>> digests;
  for (const auto& [name, s] : seen) digests.emplace(name, s.md5);
  // Compares names and digests only, so a touched file with unchanged bytes gives false.
  const bool changed = digests != digests_;
  // Rebuilt from scratch, so deleted files drop out of seen_ as well.
  seen_ = std::move(seen);
  digests_ = std::move(digests);
  left_out_ = std::move(left_out);
  return changed;
}

absl::StatusOr<std::string> ScriptDir::Read(std::string_view name) const {
  // Checked before touching the filesystem.
  if (!IsServableScriptName(name)) return absl::NotFoundError("not a name that is served");
  Fd dir{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return absl::NotFoundError(std::strerror(errno));
  struct stat st {};
  return ReadAt(dir.fd, std::string(name), &st);
}

}  // namespace agent::tools
