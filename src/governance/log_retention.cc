#include "governance/log_retention.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"

namespace agent::governance {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMinRetention = 3600;
constexpr int64_t kDefaultLogSize = 50;  // the logger's own size for 0 or less

void Remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log::ERRORF("[cron][CleanLog] remove log %s failed: %s", path.string(), ec.message());
  } else {
    log::INFOF("[cron][CleanLog] remove log %s success", path.string());
  }
}

}  // namespace

std::optional<int64_t> LogFileIndex(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() < 13) return std::nullopt;
  std::string_view digits = stem.substr(13);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
  return v;
}

LogRetention::LogRetention(config::ConfigStore& config, common::Clock& clock)
    : config_(config), clock_(clock) {}

void LogRetention::CleanLog(std::stop_token stop) {
  do {
    cleanLog();
  } while (clock_.SleepFor(std::chrono::seconds(600), stop));
}

void LogRetention::cleanLog() {
  auto cfg = config_.Get();
  const std::string prefix = cfg->log.logprefix;
  if (prefix.empty()) return;
  if (cfg->log.logretention < kMinRetention) {
    config_.Update([](config::GlobalConfig& c) {
      if (c.log.logretention < kMinRetention) c.log.logretention = kMinRetention;
    });
    cfg = config_.Get();
  }
  const int64_t retention = cfg->log.logretention;
  const int64_t size = cfg->log.logsize > 0 ? cfg->log.logsize : kDefaultLogSize;
  const int64_t limit = cfg->log.logtotalsize / size;

  std::error_code ec;
  fs::path dir = fs::absolute(cfg->log.logdir.empty() ? "log" : cfg->log.logdir, ec);
  if (ec) {
    log::ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    log::ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  const auto now = clock_.Now();
  std::vector<std::pair<fs::path, int64_t>> remaining;
  for (const fs::directory_entry& e : entries) {
    std::error_code type_ec;
    if (e.is_directory(type_ec)) continue;
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code time_ec;
    auto mtime = fs::last_write_time(e.path(), time_ec);
    if (!time_ec) {
      auto modified = std::chrono::file_clock::to_sys(mtime);
      if (now - modified > std::chrono::seconds(retention)) {
        Remove(dir / name);
        continue;
      }
    }
    // A name too short to carry an index stays and does not count against the limit.
    if (auto idx = LogFileIndex(name)) remaining.emplace_back(dir / name, *idx);
  }
  if (limit >= static_cast<int64_t>(remaining.size())) return;
  int64_t newest = 0;
  for (const auto& r : remaining) newest = std::max(newest, r.second);
  for (const auto& [path, idx] : remaining) {
    if (newest - idx > limit) Remove(path);
  }
}

}  // namespace agent::governance
