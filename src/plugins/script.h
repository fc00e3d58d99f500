// Plugin script files: the digest check of a script in the plugin directory and its download.
// A script is only ever left in place when its bytes match the digest the heartbeat server sent,
// and a download never leaves a half-written file where a run could execute it.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/md5.h"

namespace agent::plugins {

using common::Md5Hex;

// Whether `filename` is a plain file name: not empty, no "/", not "." or "..", and no control
// byte (a line break in a file name would reach every line that names the file).
bool IsPlainName(std::string_view filename);

// `filename` inside the plugin directory `dir`: `dir` names a directory whether or not it ends
// with "/" ("/var/lib/x/plugins" and "/var/lib/x/plugins/" both give "/var/lib/x/plugins/a.sh").
std::string PluginPath(std::string_view dir, std::string_view filename);

// Creates the plugin directory `dir` (and its parents) when missing, with mode 0755 whatever the
// umask: the script check refuses a directory others may write to. True when it was created now;
// `ec` holds what went wrong.
bool MakePluginDirectory(const std::string& dir, std::error_code& ec);

// An open script file, closed when dropped.
class ScriptFile {
 public:
  ScriptFile() = default;
  explicit ScriptFile(int fd) : fd_(fd) {}
  ~ScriptFile();
  ScriptFile(ScriptFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScriptFile& operator=(ScriptFile&& other) noexcept;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Verifies `dir`/`filename` against `checksum` (compared byte for byte, so letter case counts)
// and downloads it from `downloadDomainName` + `filename` when it is missing or differs. Returns
// the file, open for reading, whose own bytes were digested: the caller runs that very file (a
// name swapped afterwards does not change what runs). The directory and the file must belong to
// the agent's effective user and not be writable by group or others, and the file must be a
// regular file reached without a symbolic link; otherwise the check fails with a
// permission-denied error naming the path (escaped), and nothing is fetched. A file that passes
// is left with mode 0755.
absl::StatusOr<ScriptFile> checkScript(const std::string& downloadDomainName,
                                       const std::string& dir, const std::string& filename,
                                       const std::string& checksum);

// Fetches `url` + `filename` (GET, 5 seconds in all, proxies from the environment, redirects
// followed) and, when the body's digest equals `checksum`, writes it to a temporary file in `dir`
// that is then renamed to `dir`/`filename`. Nothing is written otherwise.
absl::Status downloadScript(const std::string& url, const std::string& dir,
                            const std::string& filename, const std::string& checksum);

}  // namespace agent::plugins
