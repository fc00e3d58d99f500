/*
 * Joins host paths under a root kept without a trailing slash, so root "/" is stored empty and
 * paths come out as the real host's own.
 */
#include "common/host_paths.h"

namespace agent::common {

// Stripping every trailing '/' turns "/" into "" and "/mnt/host/" into "/mnt/host", so the joins
// below never double a slash.
HostPaths::HostPaths(std::string_view root) : root_(root) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string HostPaths::Host(std::string_view absolute) const {
  std::string p = root_;
  // A relative or empty path still gets a separator: root "/r" with "proc/stat" gives
  // "/r/proc/stat".
  if (absolute.empty() || absolute.front() != '/') p.push_back('/');
  p.append(absolute);
  return p;
}

std::string HostPaths::Under(std::string_view dir, std::string_view rel) const {
  std::string p = root_;
  p.append(dir);
  // An empty rel yields the directory itself, so Proc("") gives "<root>/proc".
  if (!rel.empty()) {
    if (rel.front() != '/') p.push_back('/');
    p.append(rel);
  }
  return p;
}

}  // namespace agent::common
