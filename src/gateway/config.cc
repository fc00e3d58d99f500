// Reading the gateway's configuration: one table of rows per JSON object, each row the key, its
// type and bounds and where its value goes; the checks that join keys run once the rows are read.
#include "gateway/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>

#include "common/utf8.h"
#include "model/json.h"

namespace agent::gateway {
namespace {

using model::JsonValue;

// Every error starts with this; LoadGatewayConfig removes it by its length to put the path in.
constexpr std::string_view kPrefix = "gateway config: ";
// The caps are printed by Size: 1 << 20 gives "1 MiB", 64 << 10 gives "64 KiB".
constexpr size_t kMaxConfigBytes = size_t{1} << 20;
constexpr size_t kMaxSecretFileBytes = size_t{64} << 10;
constexpr size_t kMaxTokenBytes = 256;
constexpr size_t kMaxFixedLabels = 16;
constexpr size_t kMaxFixedValueBytes = 1024;
constexpr size_t kMaxQuotedName = 64;
constexpr size_t kMaxQuotedPath = 4096;

absl::Status Error(std::string_view what) {
  std::string text(kPrefix);
  text += what;
  return absl::InvalidArgumentError(text);
}

// A name or path from the file in quotes, escaped and cut short.
std::string Quote(std::string_view s, size_t max = kMaxQuotedName) {
  // A cut steps back past UTF-8 continuation bytes (10xxxxxx) to a lead byte, so no character is
  // split; s[end] exists because s.size() > max.
  bool cut = s.size() > max;
  if (cut) {
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s = s.substr(0, end);
  }
  std::string out;
  model::AppendJsonString(s, &out);
  // The marker goes inside the closing quote: a cut name comes out as "abc...".
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

// Child("", "listen") gives "listen"; Child("remote_write", "url") gives "remote_write.url".
std::string Child(std::string_view path, std::string_view key) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

std::string QuotePath(std::string_view path) { return Quote(path, kMaxQuotedPath); }

// Milliseconds as seconds: 100 -> "0.1", 300000 -> "300".
std::string Seconds(int64_t ms) {
  // 1250 gives "1", then 1000 + 250 = 1250, "250", trimmed to "25": "1.25"; 100 gives "0" and
  // "100" trimmed to "1": "0.1".
  std::string out = std::to_string(ms / 1000);
  if (int64_t frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    out += "." + digits.substr(0, digits.find_last_not_of('0') + 1);
  }
  return out;
}

// "1 MiB", "64 KiB".
std::string Size(size_t bytes) {
  // Sizes that are not whole MiB are printed in whole KiB, rounded down.
  return bytes % (size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                        : std::to_string(bytes >> 10) + " KiB";
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Tab and newline count as control characters; bytes from 0x80 up do not, so UTF-8 text
    // passes.
    return u < 0x20 || u == 0x7F;
  });
}

bool IsVisibleAscii(std::string_view s) {
  // Space and every byte from 0x80 up fail whether char is signed or not.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// "host:port" with a host and a port from 1 to 65535; an IPv6 host in brackets.
bool IsHostPort(std::string_view s) {
  // The last colon splits, so "[::1]:80" gives host "[::1]"; colon == 0 refuses ":80".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  // "[]:80" fails the length test; an unbracketed host holding ':' ("::1:80") is refused.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Five digits at most, so stoi cannot overflow; "00080" reads as 80 and passes.
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

// A ZooKeeper node path: "/" and names, no empty, "." or ".." names, no "/" at the end.
bool IsNodePath(std::string_view s) {
  if (s.size() < 2 || s.front() != '/' || s.back() == '/') return false;
  // i runs one past the last name: for "/a/b", i=1 gives "a", i=3 gives "b" (slash clamped to 4),
  // i=5 ends; "//a" yields an empty name.
  for (size_t i = 1; i <= s.size();) {
    size_t slash = std::min(s.find('/', i), s.size());
    std::string_view name = s.substr(i, slash - i);
    if (name.empty() || name == "." || name == "..") return false;
    i = slash + 1;
  }
  return true;
}

// What the file says, before the files it names are read.
struct Draft {
  // File paths and presence flags wait here until Finish, which reads the files only after every
  // other check.
  GatewayConfig cfg;
  std::string token_file, bearer_token_file, password_file;
  // Set as soon as the object key appears, even for {}, so Finish can tell an absent remote_write
  // from one lacking its url.
  bool remote_write = false, basic_auth = false;
};

struct Row;
absl::Status ReadObject(const JsonValue& obj, const std::string& path, std::span<const Row> rows,
                        Draft& d);

enum class Kind { kText, kWhole, kSeconds, kObject };

struct Row {
  std::string_view key;
  Kind kind;
  // kWhole: the bounds; kSeconds: the bounds in milliseconds.
  int64_t min = 0, max = 0;
  // ReadValue calls, unchecked, the pointer matching the kind: text for kText, number for kWhole
  // and kSeconds, object for kObject.
  std::string* (*text)(Draft&) = nullptr;
  void (*number)(Draft&, int64_t) = nullptr;
  absl::Status (*object)(const JsonValue&, const std::string& path, Draft&) = nullptr;
};

// Captureless lambdas convert to these function pointers, so the tables below can be constexpr.
constexpr Row Text(std::string_view key, std::string* (*to)(Draft&)) {
  return {.key = key, .kind = Kind::kText, .text = to};
}
constexpr Row Whole(std::string_view key, int64_t min, int64_t max, void (*to)(Draft&, int64_t)) {
  return {.key = key, .kind = Kind::kWhole, .min = min, .max = max, .number = to};
}
constexpr Row Object(std::string_view key,
                     absl::Status (*to)(const JsonValue&, const std::string&, Draft&)) {
  return {.key = key, .kind = Kind::kObject, .object = to};
}

absl::Status ReadLabels(const JsonValue& obj, const std::string& path, Draft& d) {
  if (!obj.IsObject()) return Error(path + ": must be an object, not " + obj.Describe());
  std::vector<Label>& labels = d.cfg.labels;
  for (const model::JsonMember& m : obj.members()) {
    const std::string name = path + "." + Quote(m.key);
    // "endpoint" is refused because max_labels reserves room for it alongside "__name__".
    if (!IsPlainLabelName(m.key) || m.key == "endpoint") {
      return Error(name +
                   ": not a label name of ours (letters, digits and \"_\", not starting with a "
                   "digit or \"__\", not \"endpoint\")");
    }
    if (!m.value.IsString()) return Error(name + ": must be a string, not " + m.value.Describe());
    std::string_view v = m.value.GetString();
    if (v.empty() || v.size() > kMaxFixedValueBytes || !common::IsValidUtf8(v)) {
      return Error(name + ": must be 1 to 1024 bytes of UTF-8");
    }
    // Duplicate names are caught here rather than relying on the JSON reader; the linear search
    // covers at most 16 entries.
    if (std::any_of(labels.begin(), labels.end(),
                    [&](const Label& l) { return l.name == m.key; })) {
      return Error(name + ": given twice");
    }
    // Checked before the push, so the seventeenth label fails.
    if (labels.size() == kMaxFixedLabels) return Error(path + ": more than 16 labels");
    labels.push_back({std::string(m.key), std::string(v)});
  }
  // Sorted by name, so the result does not depend on the order in the file.
  std::sort(labels.begin(), labels.end(),
            [](const Label& a, const Label& b) { return a.name < b.name; });
  return absl::OkStatus();
}

constexpr Row kBasicAuthRows[] = {
    Text("user", [](Draft& d) { return &d.cfg.store.basic_user; }),
    Text("password_file", [](Draft& d) { return &d.password_file; }),
};

constexpr Row kRemoteWriteRows[] = {
    Text("url", [](Draft& d) { return &d.cfg.store.url; }),
    {.key = "timeout",
     .kind = Kind::kSeconds,
     .min = 100,
     .max = 300'000,
     .number = [](Draft& d, int64_t ms) { d.cfg.store.timeout = std::chrono::milliseconds(ms); }},
    Whole("max_inflight", 1, 1024,
          [](Draft& d, int64_t n) { d.cfg.max_inflight = static_cast<size_t>(n); }),
    Whole("max_samples_per_write", 1, 100'000,
          [](Draft& d, int64_t n) { d.cfg.max_samples_per_write = static_cast<size_t>(n); }),
    Text("bearer_token_file", [](Draft& d) { return &d.bearer_token_file; }),
    Object("basic_auth",
           [](const JsonValue& v, const std::string& path, Draft& d) {
             d.basic_auth = true;
             return ReadObject(v, path, kBasicAuthRows, d);
           }),
};

constexpr Row kRows[] = {
    Text("listen", [](Draft& d) { return &d.cfg.listen; }),
    Text("zk", [](Draft& d) { return &d.cfg.zk; }),
    Text("ns", [](Draft& d) { return &d.cfg.ns; }),
    Text("token", [](Draft& d) { return &d.cfg.token; }),
    Text("token_file", [](Draft& d) { return &d.token_file; }),
    Text("metrics_listen", [](Draft& d) { return &d.cfg.metrics_listen; }),
    Object("labels", ReadLabels),
    Text("string_log", [](Draft& d) { return &d.cfg.string_log; }),
    Whole("string_log_max_mb", 1, 10240,
          [](Draft& d, int64_t n) { d.cfg.string_log_max_bytes = static_cast<uint64_t>(n) << 20; }),
    Whole("max_values_per_call", 1, 10'000'000,
          [](Draft& d, int64_t n) { d.cfg.max_values_per_call = static_cast<size_t>(n); }),
    Whole("max_message_mb", 1, 1024,
          [](Draft& d, int64_t n) { d.cfg.max_message_bytes = static_cast<uint64_t>(n) << 20; }),
    Whole("max_labels", 2, 1000,
          [](Draft& d, int64_t n) { d.cfg.mapping.max_labels = static_cast<size_t>(n); }),
    Whole(
        "max_label_value_bytes", 16, int64_t{1} << 20,
        [](Draft& d, int64_t n) { d.cfg.mapping.max_label_value_bytes = static_cast<size_t>(n); }),
    Whole("drain_seconds", 0, 300,
          [](Draft& d, int64_t n) { d.cfg.drain = std::chrono::seconds(n); }),
    Object("remote_write",
           [](const JsonValue& v, const std::string& path, Draft& d) {
             d.remote_write = true;
             return ReadObject(v, path, kRemoteWriteRows, d);
           }),
};

absl::Status ReadValue(const Row& row, const JsonValue& v, const std::string& name, Draft& d) {
  switch (row.kind) {
    case Kind::kText: {
      if (!v.IsString()) return Error(name + ": must be a string, not " + v.Describe());
      std::string_view s = v.GetString();
      if (s.empty()) return Error(name + ": must not be empty");
      if (HasControl(s)) return Error(name + ": must not hold control characters");
      row.text(d)->assign(s);
      return absl::OkStatus();
    }
    case Kind::kWhole:
      // Bounds are inclusive; a value that is not an int64 fails before its bounds are read.
      if (!v.IsInt64() || v.GetInt64() < row.min || v.GetInt64() > row.max) {
        return Error(name + ": must be a whole number from " + std::to_string(row.min) + " to " +
                     std::to_string(row.max) + ", not " + v.Describe());
      }
      row.number(d, v.GetInt64());
      return absl::OkStatus();
    case Kind::kSeconds: {
      // A non-number becomes -1, below every minimum; the negated test also refuses NaN. 0.1 gives
      // 100 and passes; 0.0004 rounds to 0 and fails; 300.0004 rounds to 300000 and passes.
      double ms = v.IsNumber() ? std::round(v.GetDouble() * 1000) : -1;
      if (!(ms >= static_cast<double>(row.min) && ms <= static_cast<double>(row.max))) {
        return Error(name + ": must be a number of seconds from " + Seconds(row.min) + " to " +
                     Seconds(row.max) + ", not " + v.Describe());
      }
      row.number(d, static_cast<int64_t>(ms));
      return absl::OkStatus();
    }
    case Kind::kObject:
      return row.object(v, name, d);
  }
  // Reached only by a value outside the four enumerators.
  return absl::OkStatus();
}

absl::Status ReadObject(const JsonValue& obj, const std::string& path, std::span<const Row> rows,
                        Draft& d) {
  // The root has an empty path, so its error says "the file".
  if (!obj.IsObject()) {
    return Error((path.empty() ? std::string("the file") : path) + ": must be an object, not " +
                 obj.Describe());
  }
  // One flag per row index, so a key given twice is refused whatever the JSON reader keeps.
  std::vector<bool> seen(rows.size());
  for (const model::JsonMember& m : obj.members()) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == m.key; });
    // The unknown key is quoted with its full path, e.g. "remote_write.urll".
    if (row == rows.end()) return Error("unknown key " + Quote(Child(path, m.key)));
    const std::string name = Child(path, m.key);
    auto i = static_cast<size_t>(row - rows.begin());
    if (seen[i]) return Error(name + ": given twice");
    seen[i] = true;
    // The first error ends the read; the half-filled Draft is dropped by the caller.
    if (absl::Status st = ReadValue(*row, m.value, name, d); !st.ok()) return st;
  }
  return absl::OkStatus();
}

// The whole of a regular file of at most `limit` bytes. Errors name the file, never its content.
absl::StatusOr<std::string> ReadBounded(const std::string& what, const std::string& path,
                                        size_t limit) {
  const std::string where = what + " " + QuotePath(path) + ": ";
  // Non-blocking, so a FIFO put there cannot hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error(where + std::strerror(errno));
  struct stat st {};
  // Directories, devices and FIFOs are refused here, after the open succeeded.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(where + "not a regular file");
  }
  std::string out;
  // One byte beyond the limit is read, so an oversized file is detected (got > limit) without
  // reading all of it.
  out.resize(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(where + std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > limit) {
    return Error(where + "larger than " + Size(limit));
  }
  out.resize(got);
  return out;
}

// A secret's file: read whole, the line ends at its end dropped, not empty.
absl::StatusOr<std::string> ReadSecret(const std::string& key, const std::string& path) {
  absl::StatusOr<std::string> text = ReadBounded(key, path, kMaxSecretFileBytes);
  if (!text.ok()) return text.status();
  std::string& s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) return Error(key + " " + QuotePath(path) + ": empty");
  return text;
}

// The checks that join keys, then the secrets read from their files.
absl::Status Finish(Draft& d) {
  GatewayConfig& c = d.cfg;
  // Checks run in order and the first failure is returned; no file is opened until all of them
  // pass.
  if (c.listen.empty()) return Error("listen: required");
  if (!IsHostPort(c.listen)) return Error("listen: must be host:port, port 1 to 65535");
  if (!c.metrics_listen.empty() && !IsHostPort(c.metrics_listen)) {
    return Error("metrics_listen: must be host:port, port 1 to 65535");
  }
  if (c.zk.empty() != c.ns.empty()) return Error("zk and ns: give both or neither");
  if (!c.zk.empty()) {
    std::string_view rest = c.zk;
    while (true) {
      size_t comma = rest.find(',');
      // Each comma-separated piece is checked; the last uses substr(0, npos), so "a:1," leaves an
      // empty piece that fails.
      if (!IsHostPort(rest.substr(0, comma))) {
        return Error("zk: must be host:port[,host:port...], port 1 to 65535");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!IsNodePath(c.ns)) {
      return Error("ns: must be a node path like \"/a/b\", without \"/\" at the end");
    }
  }
  // token_file's content would replace c.token below, so giving both is refused.
  if (!c.token.empty() && !d.token_file.empty()) {
    return Error("token and token_file: give one, not both");
  }
  if (!c.token.empty() && (c.token.size() > kMaxTokenBytes || !IsVisibleAscii(c.token))) {
    return Error("token: must be 1 to 256 visible ASCII characters");
  }
  for (const Label& l : c.labels) {
    // Checked here because "labels" may come before "max_label_value_bytes" in the file.
    if (l.value.size() > c.mapping.max_label_value_bytes) {
      return Error("labels." + Quote(l.name) + ": longer than max_label_value_bytes");
    }
  }
  // With 16 labels max_labels must be at least 18; the minimum, 2, allows no labels.
  if (c.mapping.max_labels < c.labels.size() + 2) {
    return Error("max_labels: must leave room for \"__name__\", \"endpoint\" and the " +
                 std::to_string(c.labels.size()) + " labels");
  }
  if (!d.remote_write) return Error("remote_write: required");
  StoreOptions& s = c.store;
  if (s.url.empty()) return Error("remote_write.url: required");
  std::string_view url = s.url;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else {
    return Error("remote_write.url: must start with http:// or https://");
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.empty()) return Error("remote_write.url: no host");
  if (authority.find('@') != std::string_view::npos) {
    return Error("remote_write.url: no credentials in the URL; use basic_auth");
  }
  // A blank anywhere after the scheme is refused; the message never quotes the URL.
  if (url.find(' ') != std::string_view::npos) return Error("remote_write.url: holds a blank");
  if (!d.bearer_token_file.empty() && d.basic_auth) {
    return Error("remote_write: bearer_token_file and basic_auth: give one, not both");
  }
  if (d.basic_auth) {
    if (s.basic_user.empty()) return Error("remote_write.basic_auth.user: required");
    if (s.basic_user.find(':') != std::string::npos) {
      return Error("remote_write.basic_auth.user: must not hold \":\"");
    }
    if (d.password_file.empty()) return Error("remote_write.basic_auth.password_file: required");
  }

  // Secrets are read last, so a file is only opened once the whole configuration has passed.
  if (!d.token_file.empty()) {
    absl::StatusOr<std::string> t = ReadSecret("token_file", d.token_file);
    if (!t.ok()) return t.status();
    // The same rules as a token given inline.
    if (t->size() > kMaxTokenBytes || !IsVisibleAscii(*t)) {
      return Error("token_file " + QuotePath(d.token_file) +
                   ": must hold 1 to 256 visible ASCII characters");
    }
    c.token = std::move(*t);
  }
  if (!d.bearer_token_file.empty()) {
    const std::string key = "remote_write.bearer_token_file";
    absl::StatusOr<std::string> t = ReadSecret(key, d.bearer_token_file);
    if (!t.ok()) return t.status();
    // It goes into a header line as it is.
    if (HasControl(*t)) {
      return Error(key + " " + QuotePath(d.bearer_token_file) + ": holds a control character");
    }
    s.bearer_token = std::move(*t);
  }
  if (!d.password_file.empty()) {
    absl::StatusOr<std::string> p =
        ReadSecret("remote_write.basic_auth.password_file", d.password_file);
    if (!p.ok()) return p.status();
    s.basic_password = std::move(*p);
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<GatewayConfig> ParseGatewayConfig(std::string_view text) {
  // The size is checked before any parsing.
  if (text.size() > kMaxConfigBytes) return Error("larger than " + Size(kMaxConfigBytes));
  model::JsonDocument doc;
  if (absl::Status st = doc.Parse(text); !st.ok()) return Error(std::string(st.message()));
  Draft d;
  // Reading starts at the root with an empty path, so error names begin at top-level keys.
  if (absl::Status st = ReadObject(doc.root(), "", kRows, d); !st.ok()) return st;
  if (absl::Status st = Finish(d); !st.ok()) return st;
  return std::move(d.cfg);
}

absl::StatusOr<GatewayConfig> LoadGatewayConfig(const std::string& path) {
  absl::StatusOr<std::string> text = ReadBounded("file", path, kMaxConfigBytes);
  if (!text.ok()) return text.status();
  absl::StatusOr<GatewayConfig> cfg = ParseGatewayConfig(*text);
  if (!cfg.ok()) {
    // "gateway config: <what>" becomes "gateway config: <path>: <what>".
    std::string what(cfg.status().message());
    // Every error from ParseGatewayConfig comes from Error and so starts with kPrefix: "gateway
    // config: listen: required" becomes "gateway config: \"/etc/g.json\": listen: required".
    return Error(QuotePath(path) + ": " + what.substr(kPrefix.size()));
  }
  return cfg;
}

}  // namespace agent::gateway
