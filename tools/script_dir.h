// The plugin scripts the control plane serves: the regular files directly inside one
// directory, their MD5 digests for the answers, and their bytes for "/scripts/<name>".
//
// A name is served when it is a plain file name (valid UTF-8, no "/", no ",", which the agent
// reads as a separator, not starting with ".", so "..", hidden files and editors' temporary
// files are not),
// and the file is a regular file of at most kMaxScriptBytes. Symbolic links are never followed,
// so nothing outside the directory is reachable through it. Digests are kept per file and
// computed again only when its inode, size, modification or change time differ.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::tools {

// True for a name the directory may serve (see above).
bool IsServableScriptName(std::string_view name);

class ScriptDir {
 public:
  static constexpr size_t kMaxScripts = 10000;
  static constexpr int64_t kMaxScriptBytes = 8 << 20;

  explicit ScriptDir(std::string dir) : dir_(std::move(dir)) {}

  // Looks at the directory again (one lstat per file, reading only changed files); true when the
  // set of served scripts or a digest changed. Not safe to call concurrently with itself or
  // digests().
  bool Rescan();
  // Name -> MD5 of the scripts served as of the last Rescan.
  const std::map<std::string, std::string, std::less<>>& digests() const { return digests_; }
  // Files of the directory left out at the last Rescan, with why ("big.sh: 9000000 bytes, ...").
  const std::vector<std::string>& left_out() const { return left_out_; }

  // The bytes of a served script as they are now on disk. NotFound for anything that is not
  // (a name that is not servable, no such file, a link, a directory, a device, too large).
  // Safe to call from any thread.
  absl::StatusOr<std::string> Read(std::string_view name) const;

  const std::string& dir() const { return dir_; }

 private:
  struct Seen {
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    std::string md5;
  };
  const std::string dir_;
  std::map<std::string, Seen, std::less<>> seen_;
  std::map<std::string, std::string, std::less<>> digests_;
  std::vector<std::string> left_out_;
};

}  // namespace agent::tools
