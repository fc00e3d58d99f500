// Where the host's /proc, /sys, /etc, /var/log and control-group files are read from. Production
// uses "/"; a container with the host's filesystem mounted elsewhere, and every test, sets a root.
#pragma once

#include <string>
#include <string_view>

namespace agent::common {

class HostPaths {
 public:
  // `root` empty or "/" means the real host.
  explicit HostPaths(std::string_view root = "/");

  const std::string& root() const { return root_; }
  // Joins an absolute host path ("/proc/stat") under the root.
  std::string Host(std::string_view absolute) const;
  std::string Proc(std::string_view rel) const { return Under("/proc", rel); }
  std::string Sys(std::string_view rel) const { return Under("/sys", rel); }
  std::string Etc(std::string_view rel) const { return Under("/etc", rel); }
  std::string VarLog(std::string_view rel) const { return Under("/var/log", rel); }

 private:
  std::string Under(std::string_view dir, std::string_view rel) const;
  std::string root_;  // without a trailing "/"; empty for the real host
};

}  // namespace agent::common
