#include "config/config_check.h"

#include <sys/stat.h>

#include "common/format.h"
#include "re2/re2.h"

namespace agent::config {

namespace {

// The collectors match these lists as RE2 patterns; a pattern that does not compile matches
// nothing, so a typo silently drops a device or file system from collection.
void CheckPatterns(const std::string& key, const BlackWhiteList& list,
                   std::vector<std::string>& problems) {
  auto check = [&](const std::string& which, const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(p, opts);
      if (!re.ok()) {
        problems.push_back(
            common::Sprintf("%s.%s: invalid pattern %q: %s", key, which, p, re.error()));
      }
    }
  };
  check("whitelist", list.whitelist);
  check("blacklist", list.blacklist);
}

}  // namespace

std::vector<std::string> CheckConfig(const GlobalConfig& cfg) {
  std::vector<std::string> problems;
  if (cfg.log.logprefix != "agent") {
    // The start retries the logger every 3 seconds while its prefix is not "agent", forever.
    problems.push_back(common::Sprintf(
        "log.logprefix is %q: the agent starts only with \"agent\" (it would retry its logger "
        "every 3 seconds and never start)",
        cfg.log.logprefix));
  }
  if (cfg.http.enabled && (cfg.http.listen_port < 1 || cfg.http.listen_port > 65535)) {
    problems.push_back(common::Sprintf(
        "http.listen_port must be 1 to 65535 with http.enabled, got %d", cfg.http.listen_port));
  }
  struct stat st;
  if (!cfg.hostroot.empty() && (::stat(cfg.hostroot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    // Every host file would be missing: the agent would run and report nothing.
    problems.push_back(common::Sprintf("hostroot %q is not a directory", cfg.hostroot));
  }
  CheckPatterns("collector.diskstats.deviceName", cfg.collector.diskstats.device_name, problems);
  CheckPatterns("collector.filesys.fileSystem", cfg.collector.filesys.file_system, problems);
  CheckPatterns("collector.filesys.mountDevice", cfg.collector.filesys.mount_device, problems);
  CheckPatterns("collector.filesys.mountPoint", cfg.collector.filesys.mount_point, problems);
  return problems;
}

std::vector<std::string> ConfigNotes(const GlobalConfig& cfg) {
  const std::string& dir = cfg.plugin.dir;
  if (dir.empty()) {
    return {
        "plugin.dir is empty: plugin scripts are kept in the working directory, which the "
        "plugin sync never cleans up"};
  }
  // A name without a final "/" still names the directory itself.
  std::string as_dir = dir;
  if (as_dir.back() != '/') as_dir.push_back('/');
  std::string note =
      common::Sprintf("plugin.dir %q: plugin scripts are kept in the directory %s", dir, as_dir);
  if (dir[0] != '/') {
    note += " (relative to the working directory; the plugin sync never cleans it up)";
  } else {
    note += " (made with mode 0755 when missing)";
  }
  return {note};
}

std::vector<std::string> CheckConfigFile(const std::string& path, std::vector<std::string>* notes) {
  auto cfg = ReadConfigFile(path);
  if (!cfg.ok()) return {std::string(cfg.status().message())};
  if (notes != nullptr) *notes = ConfigNotes(*cfg);
  return CheckConfig(*cfg);
}

}  // namespace agent::config
