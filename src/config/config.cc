// Configuration decoding and encoding are driven by one table of keys per record (Schema<S>).
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include "common/file.h"
#include "common/format.h"
#include "common/parse.h"
#include "log/stderr_log.h"
#include "model/json.h"
#include "model/json_writer.h"
#include "re2/re2.h"

namespace agent::config {
namespace {

using Value = model::JsonValue;

// What the loader does with a whole-number setting once the file is read.
struct Bounds {
  // ApplyBounds replaces a value of 0 or less with this default; leaving it at 0 keeps such values
  // as they are.
  int64_t unset = 0;  // the value that 0 or less stands for; 0: none
  // The two limits are applied after the unset default, so a default outside them is clamped as
  // well.
  int64_t at_least = std::numeric_limits<int64_t>::min();
  int64_t at_most = std::numeric_limits<int64_t>::max();
};

// One row of a record's key table: the JSON key, the member it fills, whether Encode masks it, and
// the limits ApplyBounds uses for an int64_t member.
template <typename S, typename T>
struct Field {
  std::string_view key;  // as written out; matched without regard to case on input
  T S::*member;
  // Only a non-empty std::string member is masked; the flag has no effect on other types.
  bool secret = false;
  Bounds bounds{};
};

// Bounds whose only rule is that 0 or less becomes kDefaultInterval.
constexpr Bounds kInterval{kDefaultInterval};

template <typename S>
struct Schema;

template <>
struct Schema<PluginConfig> {
  // For max_concurrent, 0 or less first becomes the default, and then the value is clamped to
  // 1..kMaxPluginMaxConcurrent.
  static constexpr auto fields = std::tuple{
      Field<PluginConfig, std::string>{"dir", &PluginConfig::dir},
      Field<PluginConfig, std::string>{"wget", &PluginConfig::wget},
      Field<PluginConfig, int64_t>{
          "max_output_mb", &PluginConfig::max_output_mb, false, {kDefaultMaxOutputMb}},
      Field<PluginConfig, int64_t>{"max_concurrent",
                                   &PluginConfig::max_concurrent,
                                   false,
                                   {kDefaultPluginMaxConcurrent, 1, kMaxPluginMaxConcurrent}},
      Field<PluginConfig, int64_t>{
          "max_values", &PluginConfig::max_values, false, {kDefaultPluginMaxValues}}};
};
template <>
struct Schema<HeartbeatConfig> {
  using S = HeartbeatConfig;
  // These rows have no bounds, so interval, timeout and alive_interval keep whatever the file
  // says, 0 and negatives included.
  static constexpr auto fields =
      std::tuple{Field<S, std::string>{"addr", &S::addr},
                 Field<S, std::string>{"ns", &S::ns},
                 Field<S, bool>{"enabled", &S::enabled},
                 Field<S, int64_t>{"interval", &S::interval},
                 Field<S, int64_t>{"timeout", &S::timeout},
                 Field<S, int64_t>{"alive_interval", &S::alive_interval}};
};
template <>
struct Schema<TransferConfig> {
  using S = TransferConfig;
  // The token row is the secret one, so ToJson shows it masked.
  static constexpr auto fields =
      std::tuple{Field<S, std::string>{"addr", &S::addr},
                 Field<S, std::string>{"ns", &S::ns},
                 Field<S, std::string>{"gray", &S::gray},
                 Field<S, bool>{"enabled", &S::enabled},
                 Field<S, int64_t>{"interval", &S::interval, false, kInterval},
                 Field<S, int64_t>{"timeout", &S::timeout},
                 Field<S, std::string>{"token", &S::token, true}};
};
template <>
struct Schema<IntervalConfig> {
  using S = IntervalConfig;
  static constexpr auto fields =
      std::tuple{Field<S, int64_t>{"cpu", &S::cpu, false, kInterval},
                 Field<S, int64_t>{"net", &S::net, false, kInterval},
                 Field<S, int64_t>{"mem", &S::mem, false, kInterval},
                 Field<S, int64_t>{"load", &S::load, false, kInterval},
                 Field<S, int64_t>{"diskio", &S::diskio, false, kInterval},
                 Field<S, int64_t>{"agent", &S::agent, false, kInterval}};
};
template <>
struct Schema<LogConfig> {
  using S = LogConfig;
  // logretention has no default for 0, but any smaller value is raised to kMinLogRetention.
  static constexpr auto fields =
      std::tuple{Field<S, std::string>{"logdir", &S::logdir},
                 Field<S, std::string>{"logprefix", &S::logprefix},
                 Field<S, std::string>{"logsuffix", &S::logsuffix},
                 Field<S, int64_t>{"logsize", &S::logsize, false, {kDefaultLogSize}},
                 Field<S, int64_t>{"logtotalsize", &S::logtotalsize},
                 Field<S, std::string>{"loglevel", &S::loglevel},
                 Field<S, int64_t>{"logretention", &S::logretention, false, {0, kMinLogRetention}}};
};
template <>
struct Schema<LimitConfig> {
  using S = LimitConfig;
  // ApplyBounds touches only int64_t members, so the double cpu and the int32_t memory pass
  // through unbounded.
  static constexpr auto fields =
      std::tuple{Field<S, bool>{"cpu_disable", &S::cpu_disable},
                 Field<S, bool>{"memory_disable", &S::memory_disable},
                 Field<S, double>{"cpu", &S::cpu}, Field<S, int32_t>{"memory", &S::memory}};
};
template <>
struct Schema<BlackWhiteList> {
  using S = BlackWhiteList;
  static constexpr auto fields =
      std::tuple{Field<S, std::vector<std::string>>{"whitelist", &S::whitelist},
                 Field<S, std::vector<std::string>>{"blacklist", &S::blacklist}};
};
template <>
struct Schema<DiskStatsConfig> {
  static constexpr auto fields = std::tuple{
      Field<DiskStatsConfig, BlackWhiteList>{"deviceName", &DiskStatsConfig::device_name}};
};
template <>
struct Schema<FileSysConfig> {
  using S = FileSysConfig;
  static constexpr auto fields =
      std::tuple{Field<S, BlackWhiteList>{"fileSystem", &S::file_system},
                 Field<S, BlackWhiteList>{"mountDevice", &S::mount_device},
                 Field<S, BlackWhiteList>{"mountPoint", &S::mount_point}};
};
template <>
struct Schema<CollectorConfig> {
  using S = CollectorConfig;
  static constexpr auto fields =
      std::tuple{Field<S, std::vector<std::string>>{"ifaceprefix", &S::ifaceprefix},
                 Field<S, DiskStatsConfig>{"diskstats", &S::diskstats},
                 Field<S, FileSysConfig>{"filesys", &S::filesys},
                 Field<S, bool>{"use_commands", &S::use_commands}};
};
template <>
struct Schema<HttpConfig> {
  using S = HttpConfig;
  static constexpr auto fields = std::tuple{
      Field<S, bool>{"enabled", &S::enabled},
      Field<S, int64_t>{"listen_port", &S::listen_port},
      Field<S, int64_t>{"max_body_mb", &S::max_body_mb, false, {kDefaultMaxBodyMb}},
      Field<S, int64_t>{"read_timeout", &S::read_timeout, false, {kDefaultReadTimeout}},
      Field<S, std::string>{"relay_addr", &S::relay_addr},
      Field<S, int64_t>{
          "max_inflight_body_mb", &S::max_inflight_body_mb, false, {kDefaultMaxInflightBodyMb}},
      Field<S, int64_t>{"max_values", &S::max_values, false, {kDefaultMaxValues}},
      Field<S, int64_t>{"max_string_kb", &S::max_string_kb, false, {kDefaultMaxStringKb}},
      Field<S, int64_t>{
          "relay_max_body_mb", &S::relay_max_body_mb, false, {kDefaultRelayMaxBodyMb}}};
};
template <>
struct Schema<PackageConfig> {
  using S = PackageConfig;
  static constexpr auto fields =
      std::tuple{Field<S, int64_t>{"size", &S::size}, Field<S, int64_t>{"frequency", &S::frequency},
                 Field<S, int64_t>{"queuelen", &S::queuelen}};
};
template <>
struct Schema<ResenderConfig> {
  using S = ResenderConfig;
  static constexpr auto fields = std::tuple{
      Field<S, bool>{"enabled", &S::enabled},
      Field<S, int64_t>{"splittime", &S::splittime, false, {kDefaultSplitTime}},
      Field<S, int64_t>{"retentiontime", &S::retentiontime, false, {kDefaultRetentionTime}},
      Field<S, std::string>{"datadir", &S::datadir},
      Field<S, std::string>{"datadirgray", &S::datadirgray}};
};
template <>
struct Schema<KlogConfig> {
  static constexpr auto fields =
      std::tuple{Field<KlogConfig, std::string>{"path", &KlogConfig::path}};
};
template <>
struct Schema<GlobalConfig> {
  using S = GlobalConfig;
  // Keys match without regard to case, so a file's "plugin" fills the "Plugin" row, and ToJson
  // writes it back as "Plugin". zk_spread_ms has no default; a negative value is raised to 0.
  static constexpr auto fields =
      std::tuple{Field<S, std::string>{"ip", &S::ip},
                 Field<S, std::string>{"zk", &S::zk},
                 Field<S, int64_t>{"zk_spread_ms", &S::zk_spread_ms, false, {0, 0}},
                 Field<S, std::string>{"hostroot", &S::hostroot},
                 Field<S, PluginConfig>{"Plugin", &S::plugin},
                 Field<S, HeartbeatConfig>{"heartbeat", &S::heartbeat},
                 Field<S, TransferConfig>{"transfer", &S::transfer},
                 Field<S, IntervalConfig>{"interval", &S::interval},
                 Field<S, LogConfig>{"log", &S::log},
                 Field<S, LimitConfig>{"limit", &S::limit},
                 Field<S, CollectorConfig>{"collector", &S::collector},
                 Field<S, HttpConfig>{"http", &S::http},
                 Field<S, PackageConfig>{"package", &S::package},
                 Field<S, ResenderConfig>{"resend", &S::resend},
                 Field<S, KlogConfig>{"klog", &S::klog}};
};

// A type counts as a Record when it has a Schema row table; that selects the object overloads of
// Decode, ApplyBounds and Encode.
template <typename T>
concept Record = requires {
  Schema<T>::fields;
};

using common::EqualFold;

// Names the setting by its dotted path and the JSON value by its Describe text, in the form
// "cannot unmarshal ... into transfer.interval of type int64".
absl::Status TypeError(const std::string& path, std::string_view want, const Value& got) {
  return absl::InvalidArgumentError(
      common::Sprintf("cannot unmarshal %s into %s of type %s", got.Describe(), path, want));
}

std::string Child(const std::string& path, std::string_view key) {
  // The root path is empty, so the top record's members get bare keys: "" and "transfer" give
  // "transfer", then "transfer.interval".
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

absl::Status Decode(const Value& v, std::string& out, const std::string& path) {
  // On a kind mismatch the member is left unchanged and the dotted path goes into the error.
  if (!v.IsString()) return TypeError(path, "string", v);
  out.assign(v.GetString());
  return absl::OkStatus();
}
absl::Status Decode(const Value& v, bool& out, const std::string& path) {
  if (!v.IsBool()) return TypeError(path, "bool", v);
  out = v.GetBool();
  return absl::OkStatus();
}
absl::Status Decode(const Value& v, int64_t& out, const std::string& path) {
  if (!v.IsInt64()) return TypeError(path, "int64", v);
  out = v.GetInt64();
  return absl::OkStatus();
}
absl::Status Decode(const Value& v, int32_t& out, const std::string& path) {
  if (!v.IsInt32()) return TypeError(path, "int32", v);
  // The cast is reached only after IsInt32 has accepted the value.
  out = static_cast<int32_t>(v.GetInt64());
  return absl::OkStatus();
}
absl::Status Decode(const Value& v, double& out, const std::string& path) {
  // Any JSON number is taken as a double, whole numbers included.
  if (!v.IsNumber()) return TypeError(path, "float64", v);
  out = v.GetDouble();
  return absl::OkStatus();
}
absl::Status Decode(const Value& v, std::vector<std::string>& out, const std::string& path) {
  if (!v.IsArray()) return TypeError(path, "[]string", v);
  // The list is built locally and moved in only once every element is valid, so a bad element
  // leaves the member's old list intact.
  std::vector<std::string> items;
  for (const Value& item : v.items()) {
    // A null element becomes an empty string rather than being skipped or refused.
    if (item.IsNull()) {
      items.emplace_back();
      continue;
    }
    // The element path gains "[]", as in "collector.ifaceprefix[]".
    if (!item.IsString()) return TypeError(path + "[]", "string", item);
    items.emplace_back(item.GetString());
  }
  out = std::move(items);
  return absl::OkStatus();
}

template <Record S>
absl::Status Decode(const Value& v, S& out, const std::string& path) {
  // At the root, where the path is empty, the message names "the configuration" instead.
  if (!v.IsObject()) return TypeError(path.empty() ? "the configuration" : path, "object", v);
  for (const model::JsonMember& m : v.members()) {
    std::string_view key = m.key;
    if (m.value.IsNull()) continue;  // null leaves the field as it is
    absl::Status st;
    bool matched = false;
    // The fold visits the rows in order. The first row whose key matches decodes into its member
    // and sets matched, so later rows are passed over. A key that matches no row leaves st OK and
    // is ignored. A key repeated in the object decodes once per occurrence, so the last occurrence
    // wins.
    std::apply(
        [&](const auto&... f) {
          ((!matched && EqualFold(key, f.key)
                ? (matched = true, st = Decode(m.value, out.*(f.member), Child(path, f.key)))
                : st),
           ...);
        },
        Schema<S>::fields);
    // Decoding stops at the first failing member; members already decoded keep their new values.
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

// Puts every whole-number setting of `rec` within its row's bounds.
template <Record S>
void ApplyBounds(S& rec) {
  std::apply(
      [&rec](const auto&... f) {
        (
            [&rec](const auto& field) {
              auto& value = rec.*(field.member);
              using T = std::decay_t<decltype(value)>;
              // A nested record is bounded by recursing into its own row table.
              if constexpr (Record<T>) {
                ApplyBounds(value);
              } else if constexpr (std::is_same_v<T, int64_t>) {
                // logsize 0 becomes kDefaultLogSize, and a transfer interval of -5 becomes
                // kDefaultInterval.
                if (value <= 0 && field.bounds.unset != 0) value = field.bounds.unset;
                // A negative zk_spread_ms, with bounds {0, 0}, is raised to 0 here.
                if (value < field.bounds.at_least) value = field.bounds.at_least;
                if (value > field.bounds.at_most) value = field.bounds.at_most;
              }
            }(f),
            ...);
      },
      Schema<S>::fields);
}

void Encode(model::JsonWriter& w, const std::string& v) { w.String(v); }
void Encode(model::JsonWriter& w, bool v) { w.Bool(v); }
// A bool argument still picks the non-template Bool overload above, because an exact non-template
// match beats this template.
template <typename T>
requires std::is_integral_v<T>
void Encode(model::JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}
void Encode(model::JsonWriter& w, double v) {
  // The reader refuses numbers beyond a double's range, so a setting is finite; should one not
  // be, null keeps the view valid JSON (and reads back as "leave the setting as it is").
  if (!std::isfinite(v)) {
    w.Null();
    return;
  }
  w.Double(v);
}
void Encode(model::JsonWriter& w, const std::vector<std::string>& v) {
  // An empty list is written as null, which Decode skips, so reading the output back leaves the
  // member at its default.
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& item : v) Encode(w, item);
  w.EndArray();
}

template <Record S>
void Encode(model::JsonWriter& w, const S& rec) {
  // Each row becomes a key plus a deferred writer, so the members can be sorted before any is
  // written. The lambdas capture w, rec and the row by reference and all run before this function
  // returns.
  std::vector<std::pair<std::string_view, std::function<void()>>> members;
  std::apply(
      [&](const auto&... f) {
        (members.emplace_back(
             f.key,
             [&w, &rec, &f] {
               if constexpr (std::is_same_v<std::decay_t<decltype(rec.*(f.member))>, std::string>) {
                 // An empty secret is written as an empty string, so the output still shows that
                 // it is unset.
                 if (f.secret && !(rec.*(f.member)).empty()) {
                   w.String(kMaskedSecret);
                   return;
                 }
               }
               Encode(w, rec.*(f.member));
             }),
         ...);
      },
      Schema<S>::fields);
  // The comparison is byte-wise, so "Plugin" sorts before every lower-case key, for example
  // "collector".
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [key, write] : members) {
    w.Key(key);
    write();
  }
  w.EndObject();
}

// Checks the settings the agent cannot run without.
absl::Status Validate(const Value& root, const GlobalConfig& cfg) {
  // Presence is checked in the JSON, not in the decoded record, because a missing record and a
  // defaulted one look the same after Decode. A record given as null counts as missing. "klog" is
  // not required, and "plugin" matches the file's key in any case.
  static constexpr std::string_view kRecords[] = {"plugin",  "heartbeat", "transfer",  "interval",
                                                  "log",     "limit",     "collector", "http",
                                                  "package", "resend"};
  for (std::string_view rec : kRecords) {
    bool present = false;
    for (const model::JsonMember& m : root.members()) {
      if (!m.value.IsNull() && EqualFold(m.key, rec)) present = true;
    }
    if (!present) {
      return absl::InvalidArgumentError(
          common::Sprintf("missing key \"%s\": the record is required", rec));
    }
  }
  // Validate runs before ApplyBounds, but the package rows have no bounds, so these checks see the
  // final values.
  if (cfg.package.frequency < 1) {
    return absl::InvalidArgumentError(common::Sprintf(
        "package.frequency must be at least 1 second, got %d", cfg.package.frequency));
  }
  if (cfg.package.queuelen < 0) {
    return absl::InvalidArgumentError(
        common::Sprintf("package.queuelen must not be negative, got %d", cfg.package.queuelen));
  }
  const std::string& token = cfg.transfer.token;
  // An empty token means none is set; otherwise it must be exactly ten ASCII digits. "0123456789"
  // passes, while "12345" and "01234x6789" fail.
  if (!token.empty() && (token.size() != 10 || !std::all_of(token.begin(), token.end(), [](char c) {
                           return c >= '0' && c <= '9';
                         }))) {
    // The value itself is a secret and stays out of the message.
    return absl::InvalidArgumentError("transfer.token must be ten decimal digits");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text) {
  model::JsonDocument doc;
  if (absl::Status st = doc.Parse(text); !st.ok()) {
    std::string_view why(st.message().data(), st.message().size());
    // The parser's "json: " prefix is dropped, so the message reads "invalid JSON: ..." with no
    // doubled label.
    if (why.starts_with("json: ")) why.remove_prefix(6);
    return absl::InvalidArgumentError(common::Sprintf("invalid JSON: %s", why));
  }
  GlobalConfig cfg;
  if (absl::Status st = Decode(doc.root(), cfg, ""); !st.ok()) return st;
  if (absl::Status st = Validate(doc.root(), cfg); !st.ok()) return st;
  // The agent's own CPU follows interval.agent as written; unset, it is measured every 10
  // seconds while the self-metric group runs every 60.
  cfg.interval.agent_refresh = cfg.interval.agent > 0 ? cfg.interval.agent : kDefaultAgentRefresh;
  // Bounds run last, after agent_refresh was taken from the unbounded interval.agent. A raw 0
  // therefore becomes kDefaultAgentRefresh in agent_refresh and kDefaultInterval in
  // interval.agent.
  ApplyBounds(cfg);
  return cfg;
}

std::string ToJson(const GlobalConfig& cfg) {
  std::string out;
  model::JsonWriter w(&out);
  Encode(w, cfg);
  return out;
}

void ConfigStore::Replace(GlobalConfig cfg) {
  // Holding writer_ orders this replacement with the other operations that take the same lock,
  // including the config-file path accessors.
  std::lock_guard lock(writer_);
  current_.Set(std::make_shared<const GlobalConfig>(std::move(cfg)));
}

std::string ConfigStore::config_file() const {
  std::lock_guard lock(writer_);
  return config_file_;
}

void ConfigStore::set_config_file(std::string path) {
  std::lock_guard lock(writer_);
  config_file_ = std::move(path);
}

absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& path) {
  if (path.empty()) {
    return absl::InvalidArgumentError(
        "[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  struct stat st;
  // Any stat failure, not only a missing file, is reported as NotFound with the not-existent text.
  if (::stat(path.c_str(), &st) != 0) {
    return absl::NotFoundError(
        common::Join("[ERROR][config][LoadConfig] config file:", path,
                     "is not existent. maybe you need `mv cfg.example.json cfg.json`"));
  }
  auto text = common::ToString(path);
  if (!text.ok()) {
    // The read error's own status code is kept; only the message gains the path and prefix.
    return absl::Status(text.status().code(),
                        common::Join("[ERROR][config][LoadConfig] read config file:", path,
                                     "fail:", text.status()));
  }
  auto cfg = ParseConfig(*text);
  if (!cfg.ok()) {
    // Every parse or validation failure becomes InvalidArgument, with ParseConfig's message
    // appended after "fail:".
    return absl::InvalidArgumentError(common::Join(
        "[ERROR][config][LoadConfig] parse config file:", path, "fail:", cfg.status()));
  }
  return cfg;
}

void LoadConfig(ConfigStore& store, const std::string& path, bool announce) {
  // The path is remembered only when the file exists, so a later reload reads the same file. A
  // failed read reaches Fatalln before anything is stored.
  if (!path.empty() && common::IsExist(path)) store.set_config_file(path);
  auto cfg = ReadConfigFile(path);
  if (!cfg.ok()) log::stderr_log::Fatalln(cfg.status().message());
  store.Replace(*std::move(cfg));
  if (announce) {
    log::stderr_log::Println("[INFO][config][LoadConfig] read config file:", path, "success");
  }
}

bool IpConfigured(std::string_view ip) {
  static const RE2 kAddressPattern(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return RE2::PartialMatch(re2::StringPiece(ip.data(), ip.size()), kAddressPattern);
}

absl::Status ReloadConfig(ConfigStore& store,
                          const std::function<absl::Status(const GlobalConfig&)>& prepare) {
  auto next = ReadConfigFile(store.config_file());
  if (!next.ok()) return next.status();
  // When the new file has no dotted address, the running address is kept instead of the file's
  // value.
  const bool keep_ip = !IpConfigured(next->ip);
  if (keep_ip) next->ip = store.Get()->ip;
  // prepare sees the candidate before it is stored; an error from it ends the reload with the
  // store unchanged.
  if (absl::Status s = prepare(*next); !s.ok()) return s;
  // The running address is taken under the writer lock: the late re-resolution may have
  // written one meanwhile.
  store.Update([&](GlobalConfig& c) {
    // The running address is read inside the update, so the value kept is the one current at the
    // moment of the swap.
    std::string running_ip = std::move(c.ip);
    c = *std::move(next);
    if (keep_ip) c.ip = std::move(running_ip);
  });
  return absl::OkStatus();
}

}  // namespace agent::config
