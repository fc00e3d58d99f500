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

std::optional<std::pair<std::string, int64_t>> LogFileOrder(std::string_view name,
                                                            std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  rest = rest.substr(0, rest.find('.'));
  if (rest.size() < 8) return std::nullopt;
  std::string_view digits = rest.substr(8);
  int64_t idx = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) idx = 0;
  return std::pair{std::string(rest.substr(0, 8)), idx};
}

std::string LogRetention::LoggerFile() {
  log::RotateLogger* rotate = log::Glogger()->rotate_logger();
  return rotate != nullptr ? rotate->current_name() : std::string();
}

LogRetention::LogRetention(config::ConfigStore& config, common::Clock& clock, CurrentFile current)
    : config_(config), clock_(clock), current_(std::move(current)) {}

void LogRetention::CleanLog(std::stop_token stop) {
  do {
    cleanLog();
  } while (clock_.SleepFor(std::chrono::seconds(600), stop));
}

void LogRetention::cleanLog() {
  auto cfg = config_.Get();
  const std::string prefix = cfg->log.logprefix;
  if (prefix.empty()) return;
  // The loader keeps both within bounds; a record built in code is held to them here, and a
  // size of 0 must not divide.
  const int64_t retention = std::max(cfg->log.logretention, config::kMinLogRetention);
  const int64_t size = cfg->log.logsize > 0 ? cfg->log.logsize : config::kDefaultLogSize;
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
  // Compared by what the file is, not by how the path was spelled.
  const std::string current_name = current_ ? current_() : std::string();
  std::error_code cur_ec;
  const fs::path current =
      current_name.empty() ? fs::path() : fs::weakly_canonical(current_name, cur_ec);
  auto is_current = [&](const fs::path& p) {
    if (current.empty()) return false;
    std::error_code pe;
    return fs::weakly_canonical(p, pe) == current;
  };
  struct Kept {
    fs::path path;
    std::pair<std::string, int64_t> order;
  };
  std::vector<Kept> remaining;
  bool current_seen = false;
  for (const fs::directory_entry& e : entries) {
    std::error_code type_ec;
    if (e.is_directory(type_ec)) continue;
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (is_current(dir / name)) {
      current_seen = true;
      continue;
    }
    std::error_code time_ec;
    auto mtime = fs::last_write_time(e.path(), time_ec);
    if (!time_ec) {
      auto modified = std::chrono::file_clock::to_sys(mtime);
      if (now - modified > std::chrono::seconds(retention)) {
        Remove(dir / name);
        continue;
      }
    }
    // A name too short to carry a date and index stays and does not count against the limit.
    if (auto order = LogFileOrder(name, prefix)) remaining.push_back({dir / name, *order});
  }
  // limit + 1 files stay, as when the indices of one day run from the newest down to the newest
  // minus limit; the file being written is the newest of all.
  const size_t keep = static_cast<size_t>(std::max<int64_t>(limit + 1 - (current_seen ? 1 : 0), 0));
  if (keep >= remaining.size()) return;
  // Newest first: by date, then by index within a day, so a restart on a later day whose index
  // starts again at 0 is not taken for the oldest file.
  std::sort(remaining.begin(), remaining.end(),
            [](const Kept& a, const Kept& b) { return a.order > b.order; });
  for (size_t i = keep; i < remaining.size(); ++i) Remove(remaining[i].path);
}

}  // namespace agent::governance
