/*
 * Keeps the plugins and the monitor targets in line with the heartbeat server's monitor items.
 * SyncOnce makes one call and publishes the process and port targets. It then makes the plugin
 * directory if needed, removes script files that no item names and withdraws or adds plugins keyed
 * by script MD5. CleanupRefusal protects the clean-up from system paths. The two task loops read
 * their period once and run until stopped.
 */
#include "heartbeat/plugin_sync.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "common/excerpt.h"
#include "common/format.h"
#include "log/logger.h"
#include "plugins/script.h"

namespace agent::heartbeat {
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

seconds Period(config::ConfigStore& config) {
  const int64_t sleepTime = config.Get()->heartbeat.interval;
  // Example: an interval of 0 or -5 gives 60 seconds, and an interval of 30 gives 30.
  return seconds(sleepTime > 0 ? sleepTime : 60);
}

bool IsSystemDirectory(const std::string& r) {
  static const char* const kSystem[] = {"/",     "/bin",  "/boot",    "/dev",     "/etc",
                                        "/home", "/proc", "/root",    "/sbin",    "/sys",
                                        "/usr",  "/var",  "/usr/bin", "/usr/sbin"};
  for (const char* s : kSystem) {
    if (r == s) return true;
  }
  // Besides exact matches, "/lib64", "/usr/lib32" and any other name that begins with "/lib" or
  // "/usr/lib" and has no further slash count; "/lib/foo" does not.
  for (std::string_view top : {"/lib", "/usr/lib"}) {
    if (r.starts_with(top) && r.find('/', top.size()) == std::string::npos) return true;
  }
  return false;
}

// Entry names are printed as they are unless they hold control bytes.
std::string NameForLine(const std::string& name) {
  for (unsigned char c : name) {
    // Any byte below 0x20 or equal to 0x7f switches the name to an escaped excerpt of at most 512
    // bytes.
    if (c < 0x20 || c == 0x7f) return common::Excerpt(name, 512);
  }
  return name;
}

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  // Flushed so that each line shows at once even when stdout is buffered.
  std::fflush(stdout);
}

// The scripts' directory, made (mode 0755, as an install makes it) when missing: the sync lists
// it before any plugin starts, so without it no plugin would ever run.
void MakeDirectory(const std::string& dir) {
  std::error_code ec;
  // symlink_status treats a dangling link as present, so nothing is created in its place.
  if (dir.empty() || fs::exists(fs::symlink_status(dir, ec))) return;
  if (!plugins::MakePluginDirectory(dir, ec)) return;  // the listing reports it
  log::INFOF("[cron][syncMinePlugins] created plugin dir %s", common::Excerpt(dir, 512));
}

}  // namespace

std::string CleanupRefusal(const std::string& dir) {
  // The checks run in order: empty, relative, unresolvable, then system directory; the first
  // failure is the reason given.
  if (dir.empty()) return "the plugin directory is not set";
  if (dir[0] != '/') return "the plugin directory is not an absolute path";
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) return "the plugin directory cannot be resolved: " + ec.message();
  // Both the path as written and where it leads: /lib may be a link to /usr/lib.
  for (const fs::path& p : {fs::path(dir).lexically_normal(), resolved.lexically_normal()}) {
    std::string r = p.string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r.starts_with("//")) r.erase(0, r.find_first_not_of('/') - 1);
    if (IsSystemDirectory(r)) return "the plugin directory is a system directory";
  }
  return "";
}

PluginSync::PluginSync(HeartbeatCalls& calls, config::ConfigStore& config, common::Clock& clock,
                       plugins::PluginSet& plugins, config::MonitorTargets& targets)
    : calls_(calls), config_(config), clock_(clock), plugins_(plugins), targets_(targets) {}

bool PluginSync::CleanDirectory(const kestrel3::MonitorItemsResponse& resp,
                                const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The whole listing is collected before anything is removed; an error at any entry aborts the
  // clean-up.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    PrintLine(
        common::Sprintf("[cron][syncMinePlugins] Read dir error: %s\n", common::Excerpt(dir, 512)));
    return false;
  }
  // Sorted so that the delete lines print in name order.
  std::sort(names.begin(), names.end());
  // A refused directory still returns true: the listing worked, so the sync goes on to update the
  // plugins with nothing deleted.
  if (std::string why = CleanupRefusal(dir); !why.empty()) {
    log::ERRORF("[cron][syncMinePlugins] refuse to clean plugin dir %s: %s",
                common::Excerpt(dir, 512), why);
    return true;
  }
  for (const std::string& name : names) {
    bool named = false;
    for (const auto& item : resp.monitoritems()) {
      // A substring test: file "a.sh" is kept when any script name contains "a.sh", for example
      // "/opt/a.sh" or "ba.sh". With no items at all, every file and link is removed.
      if (item.scriptname().find(name) != std::string::npos) {
        named = true;
        break;
      }
    }
    if (named) continue;
    const fs::path path = fs::path(dir) / name;
    // Only files and links: a subdirectory of the plugin directory is not ours to remove.
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) continue;
    // Because the status comes from symlink_status, a link is removed itself and its target is
    // left alone.
    if (fs::remove(path, ec) && !ec) {
      PrintLine(common::Sprintf("[cron][syncMinePlugins] Succeed to delete file: %s\n",
                                NameForLine(name)));
    } else {
      PrintLine(
          common::Sprintf("[cron][syncMinePlugins] Fail to delete file: %s\n", NameForLine(name)));
    }
  }
  return true;
}

bool PluginSync::SyncOnce(std::stop_token stop) {
  auto resp = calls_.MinePlugins(config_.Get()->ip, stop);
  if (!resp.ok()) return false;
  // Each sync publishes a new vector through Set; no earlier vector is modified.
  auto processes = std::make_shared<std::vector<config::MonitorProcess>>();
  for (const auto& p : resp->monitorprocesses())
    processes->push_back({p.processname(), p.processtype()});
  targets_.MonitorProcesses.Set(std::move(processes));
  targets_.Ports.Set(std::make_shared<const std::vector<uint32_t>>(resp->monitorports().begin(),
                                                                   resp->monitorports().end()));

  // Read again here rather than reusing the first snapshot, so the directory follows the
  // configuration at this moment.
  const std::string dir = config_.Get()->plugin.dir;
  MakeDirectory(dir);
  // Listed again at the next period when it cannot be listed now.
  if (!CleanDirectory(*resp, dir)) return true;

  if (resp->monitoritems_size() > 0) {
    std::map<std::string, plugins::MonitorItem> newPlugins;
    for (const auto& item : resp->monitoritems()) {
      // Items with an empty MD5 are skipped, and when two items share an MD5 the later one wins.
      if (!item.scriptmd5().empty()) newPlugins[item.scriptmd5()] = item;
    }
    std::vector<std::string> gone;
    // Keys are gathered first, and Withdraw runs only after the loop over Plugins() has ended.
    for (const auto& [key, item] : plugins_.Plugins()) {
      if (!newPlugins.contains(key)) gone.push_back(key);
    }
    for (const std::string& key : gone) plugins_.Withdraw(key);
    plugins_.AddNewPlugins(newPlugins);
  } else {
    log::INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    // An answer with no items withdraws every running plugin; the directory clean-up above has
    // already removed their files.
    std::vector<std::string> all;
    for (const auto& [key, item] : plugins_.Plugins()) all.push_back(key);
    for (const std::string& key : all) plugins_.Withdraw(key);
  }
  return true;
}

void PluginSync::syncMinePlugins(std::stop_token stop) {
  const seconds period = Period(config_);
  while (clock_.SleepFor(period, stop)) SyncOnce(stop);
}

void CopyPluginGauges(const plugins::PluginStats& stats, metrics::Gauges& gauges) {
  auto set = [](const std::map<std::string, int64_t>& table, metrics::GaugeVec& vec) {
    // The label value is "plugin=" followed by the name, for example "plugin=disk", and each
    // entry's gauge is set to the table's value.
    for (const auto& [name, value] : table)
      vec.WithLabelValues({"plugin=" + name}).Set(static_cast<double>(value));
  };
  set(stats.GetCurrentLatencyMap(), gauges.ProPluginCurrentLatency);
  set(stats.GetMaxLantencyMap(), gauges.ProPluginMaxLatency);
  set(stats.GetFailedNumMap(), gauges.ProPluginFailNum);
}

void pluginsToPrometheus(const plugins::PluginStats& stats, metrics::Gauges& gauges,
                         config::ConfigStore& config, common::Clock& clock, std::stop_token stop) {
  const seconds period = Period(config);
  // Unlike the sync task, this one copies at once and then waits.
  do {
    CopyPluginGauges(stats, gauges);
  } while (clock.SleepFor(period, stop));
}

}  // namespace agent::heartbeat
