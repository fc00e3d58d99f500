// A host root for running the real agent on this machine without touching its control groups:
// proc, etc and var/log lead to the host's own, and sys holds every entry of /sys except fs/
// (where the control-group mounts live). The same layout as scripts/host-view.
#pragma once

#include <filesystem>
#include <string>

namespace agent::testing {

// Lays the view out under `dir` and returns `dir`.
inline std::string HostView(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(dir) / "sys");
  fs::create_directories(fs::path(dir) / "var");
  fs::create_directory_symlink("/proc", fs::path(dir) / "proc");
  fs::create_directory_symlink("/etc", fs::path(dir) / "etc");
  fs::create_directory_symlink("/var/log", fs::path(dir) / "var" / "log");
  for (const auto& e : fs::directory_iterator("/sys")) {
    if (e.path().filename() == "fs") continue;
    fs::create_directory_symlink(e.path(), fs::path(dir) / "sys" / e.path().filename());
  }
  return dir;
}

}  // namespace agent::testing
