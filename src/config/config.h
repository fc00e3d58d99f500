// The configuration record, its loader, and the process-wide holder of the current record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/snapshot.h"

namespace agent::config {

// Defaults of the settings that 0 or less leaves unset, and the bounds of those that have one.
// The loader applies them when it reads a file (the rows of config.cc), so every reader of the
// running record sees the value in force; a record built in code starts from them too.
inline constexpr int64_t kDefaultInterval = 60;
inline constexpr int64_t kDefaultAgentRefresh = 10;
inline constexpr int64_t kDefaultMaxOutputMb = 1;
inline constexpr int64_t kDefaultPluginMaxValues = 10000;
// Plugin runs under way at once: each is a worker thread of the plugin pool, so this bounds the
// agent's threads whatever the number of plugins assigned.
inline constexpr int64_t kDefaultPluginMaxConcurrent = 8;
inline constexpr int64_t kMaxPluginMaxConcurrent = 256;
inline constexpr int64_t kDefaultLogSize = 50;
inline constexpr int64_t kMinLogRetention = 3600;
inline constexpr int64_t kDefaultMaxBodyMb = 64;
inline constexpr int64_t kDefaultMaxInflightBodyMb = 64;
inline constexpr int64_t kDefaultMaxValues = 100000;
inline constexpr int64_t kDefaultMaxStringKb = 1024;
inline constexpr int64_t kDefaultRelayMaxBodyMb = 4;
inline constexpr int64_t kDefaultReadTimeout = 10;
inline constexpr int64_t kDefaultSplitTime = 300;
inline constexpr int64_t kDefaultRetentionTime = 86400;
// Milliseconds over which an agent spreads its name-service reads after a change, a refresh or a
// new session: a fleet of N agents then reads at N / 10 s instead of N at once. 0: no spreading.
inline constexpr int64_t kDefaultZkSpreadMs = 10000;

struct PluginConfig {
  std::string dir;
  std::string wget;
  // Bytes of standard output and of standard error a plugin run may write, in MiB.
  int64_t max_output_mb = kDefaultMaxOutputMb;
  // Entries a plugin's output may list; an output with more is refused as undecodable.
  int64_t max_values = kDefaultPluginMaxValues;
  // Plugin runs under way at once (read at start); a run due while all are busy is skipped.
  int64_t max_concurrent = kDefaultPluginMaxConcurrent;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
};

struct TransferConfig {
  std::string addr;
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = kDefaultInterval;
  int64_t timeout = 0;
  // Request token the transfer servers expect: ten decimal digits. A secret: never shown.
  std::string token;
};

struct IntervalConfig {
  int64_t cpu = kDefaultInterval;
  int64_t net = kDefaultInterval;
  int64_t mem = kDefaultInterval;
  int64_t load = kDefaultInterval;
  int64_t diskio = kDefaultInterval;
  // 0 until the loader has seen whether the file sets it (then at least 1), since the refresh
  // below depends on that.
  int64_t agent = 0;
  // Not a key of the file: how often the agent's own CPU is measured, `agent` as written, or 10
  // seconds when the file leaves it unset (its collector group then runs every 60).
  int64_t agent_refresh = kDefaultAgentRefresh;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = kDefaultLogSize;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = kMinLogRetention;  // seconds, at least an hour
};

// The kernel-log watcher. `path` is the followed file as a host path (under the host root);
// empty means "/var/log/messages". Debian and Ubuntu write kernel lines to "/var/log/kern.log".
struct KlogConfig {
  std::string path;
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
};

struct DiskStatsConfig {
  BlackWhiteList device_name;
};

struct FileSysConfig {
  BlackWhiteList file_system;
  BlackWhiteList mount_device;
  BlackWhiteList mount_point;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  DiskStatsConfig diskstats;
  FileSysConfig filesys;
  // Run the shell pipelines ("ss", "top", ...) instead of the native readers, for sites that
  // must reproduce those commands' outputs.
  bool use_commands = false;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
  // A request body above this many MiB is refused with 413 before it is read.
  int64_t max_body_mb = kDefaultMaxBodyMb;
  // MiB the bodies being received may hold at once, over every listener (both API addresses and
  // the relay); a body that does not fit is refused with 503 before it is read.
  int64_t max_inflight_body_mb = kDefaultMaxInflightBodyMb;
  // Values a push or relay body may carry; a body with more is refused as undecodable.
  int64_t max_values = kDefaultMaxValues;
  // KiB one string of a push or relay body may take (a metric, a tag block, a text value): the
  // largest value then stays a few MiB, so a body can be delivered in bounded pieces.
  int64_t max_string_kb = kDefaultMaxStringKb;
  // The relay's body cap, in MiB: guests send small bodies.
  int64_t relay_max_body_mb = kDefaultRelayMaxBodyMb;
  // Seconds a request may take to arrive, headers and body, before its connection is cut, so
  // idle or trickling clients cannot hold the request threads.
  int64_t read_timeout = kDefaultReadTimeout;
  // The address of the bare-metal relay, on the private network of the host's guests.
  std::string relay_addr = "192.168.101.1";
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResenderConfig {
  bool enabled = false;
  // A split or retention time of 0 or less would have every spool file read back, or deleted
  // unread, a second after it was written: such values read as the defaults.
  int64_t splittime = kDefaultSplitTime;
  int64_t retentiontime = kDefaultRetentionTime;
  std::string datadir;
  std::string datadirgray;

  // The same rule for a record built in code, which the loader has not seen.
  int64_t SplitTime() const { return splittime > 0 ? splittime : kDefaultSplitTime; }
  int64_t RetentionTime() const {
    return retentiontime > 0 ? retentiontime : kDefaultRetentionTime;
  }
};

struct GlobalConfig {
  std::string ip;
  std::string zk;
  // Name-service reads after a change wait a random delay below this many milliseconds.
  int64_t zk_spread_ms = kDefaultZkSpreadMs;
  // Where the host's /proc, /sys, /etc and /var/log are found; empty means "/".
  std::string hostroot;
  PluginConfig plugin;
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;
  KlogConfig klog;
};

// What a JSON view shows instead of a secret.
inline constexpr char kMaskedSecret[] = "******";

// Decodes the configuration text: keys matched without regard to case, the last of duplicate
// keys wins, null leaves a field as it is, unknown keys are ignored; a wrong type, a fraction for
// a whole number or a number out of range fails the whole text, and so does a missing nested
// record or a setting the agent cannot run with. The text is read by model::JsonDocument: what
// it refuses (a number beyond a double's range, nesting deeper than 64, invalid UTF-8) is an
// "invalid JSON: ..." error; a number below a double's range is its zero or subnormal value.
absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text);

// The record as JSON with sorted member names; the plugin record stands under "Plugin". Secrets
// are masked.
std::string ToJson(const GlobalConfig& cfg);

// The holder of the current record. Readers take a snapshot that never changes under them;
// writers copy, change and swap under one lock, so no reader sees half a record.
class ConfigStore {
 public:
  std::shared_ptr<const GlobalConfig> Get() const { return current_.Get(); }
  void Replace(GlobalConfig cfg);
  // Applies `change` to a copy of the current record and makes the copy current.
  template <typename Fn>
  void Update(Fn&& change) {
    std::lock_guard lock(writer_);
    auto next = std::make_shared<GlobalConfig>(*current_.Get());
    change(*next);
    current_.Set(std::move(next));
  }

  std::string config_file() const;
  void set_config_file(std::string path);

 private:
  common::Snapshot<GlobalConfig> current_;
  mutable std::mutex writer_;
  std::string config_file_;
};

// Reads and decodes `path`. The error carries the loader's whole message, e.g.
// "[ERROR][config][LoadConfig] parse config file: <path> fail: <reason>".
absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& path);

// Loads `path` and makes it current; any failure ends the process with status 1 through the
// standard-error logger. With `announce` the success line is written.
void LoadConfig(ConfigStore& store, const std::string& path, bool announce);

// Whether `ip` names the host's address: it contains four groups of one to three digits joined
// by dots. Otherwise (empty, "localhost", ...) the agent resolves its address at start.
bool IpConfigured(std::string_view ip);

// Re-reads the file the running record came from and puts the new record in place. `prepare`
// is given the new record first (the agent starts the new logger there); when the file cannot
// be read or parsed, or `prepare` fails, the running record is left as it is and the error is
// returned. A file whose `ip` is not an address keeps the running address, which the agent
// may have resolved at start: a reload never leaves samples without their endpoint.
absl::Status ReloadConfig(ConfigStore& store,
                          const std::function<absl::Status(const GlobalConfig&)>& prepare);

}  // namespace agent::config
