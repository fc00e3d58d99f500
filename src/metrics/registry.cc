// Gauge storage, series lookup and the text exposition. The exposition follows what the reference
// Go client writes, so scrapers and promtool see the same text the agent has always served.
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>
#include <numeric>

#include <type_traits>
#include "common/utf8.h"

namespace agent::metrics {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty name or one starting with a digit is refused. Otherwise only letters, digits, '_' and
// ':' pass. Register applies this before adding a gauge or vec.
bool ValidMetricName(std::string_view s) {
  if (s.empty() || IsDigit(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == ':'; });
}

// Names starting with "__" are reserved for Prometheus' own use.
bool ValidLabelName(std::string_view s) {
  // Same rule as for metric names but without ':', and the "__" prefix is refused as well.
  if (s.empty() || IsDigit(s[0]) || s.starts_with("__")) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; });
}

// Appends one label value to a series key. A NUL byte becomes "\0\1" and every value ends with
// "\0\0", so comparing two keys bytewise compares their value lists element by element, the order
// in which the exposition lists series.
void AppendKeyPart(std::string& key, std::string_view v) {
  // For values "a" and "b" the key is "a\0\0b\0\0". The "\0\1" escape keeps "a" (a\0\0) sorting
  // before "a\0" (a\0\1\0\0), so an embedded NUL cannot be mistaken for the end of a value.
  for (char c : v) {
    key.push_back(c);
    if (c == '\0') key.push_back('\1');
  }
  key.append(2, '\0');
}

// Backslash and newline are always escaped. A double quote is escaped only inside label values
// (quote=true); HELP text keeps it as is.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

void AppendHeader(std::string& out, const std::string& name, const std::string& help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, /*quote=*/false);
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

// Room for a header without its help text, and for one value with its separator and line end.
constexpr size_t kHeaderBytes = 32;
// Both sizes only feed the reservation in Render; a longer value or help text just makes the
// string grow.
constexpr size_t kValueBytes = 26;

}  // namespace

// {"sys","host","cpu_usage"} gives sys_host_cpu_usage. {.Name="x"} gives plain "x", with no
// leading underscore, because empty parts are skipped.
std::string ExposedName(const Opts& opts) {
  std::string name;
  for (const std::string* part : {&opts.Namespace, &opts.Subsystem, &opts.Name}) {
    if (part->empty()) continue;
    if (!name.empty()) name += '_';
    name += *part;
  }
  return name;
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The reference client writes both zeros as "0"; Prometheus reads them as the same value.
  if (v == 0) {
    out += '0';
    return;
  }
  // The shortest digits that read back as `v`, as d.ddde±XX; laid out again below by Go's rule
  // for 'g' with the shortest precision: exponent form when the exponent is below -4 or at
  // least 6 (16384000 is 1.6384e+07, 123456 stays as it is).
  char buf[40];
  // Scientific format without a precision yields the shortest round-trip digits, e.g. 16384000
  // gives "1.6384e+07".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // "e+07" has its '+' dropped and parses to 7. "e-05" parses to -5, since from_chars accepts the
  // minus.
  size_t e = s.find('e');
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  char digits[24];
  size_t nd = 0;
  // The mantissa without its point: "1.6384" becomes digits "16384", nd = 5.
  for (char c : s.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }

  // Here 16384000 is written 1.6384e+07. The exponent always has at least two digits, so 1e-5 is
  // written 1e-05.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int mag = std::abs(exp);
    if (mag < 10) out += '0';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, mag);
    out.append(eb, er.ptr);
  } else if (exp >= 0) {
    // 123456 (exp 5) fills 6 integer digits and gives "123456". 1500 ("15", exp 3) pads to "1500".
    // 12.5 ("125", exp 1) gives "12" then ".5".
    size_t int_digits = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < int_digits; ++i) out += i < nd ? digits[i] : '0';
    if (nd > int_digits) {
      out += '.';
      out.append(digits + int_digits, nd - int_digits);
    }
  } else {
    // For exp from -1 to -4: 0.00125 ("125", exp -3) gives "0." plus two zeros plus "125".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

// ---- Gauge

Gauge::Gauge(Opts opts) : name_(ExposedName(opts)), help_(std::move(opts.Help)) {}

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

// When the exchange fails, `old` is reloaded with the current bits and the sum is recomputed.
// Concurrent Adds therefore never lose an increment; a spurious failure just loops once more.
void Gauge::Add(double delta) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  while (!bits_.compare_exchange_weak(old,
                                      std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_relaxed)) {
  }
}

double Gauge::Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

// The name appears three times: in the HELP line, the TYPE line and the sample line.
size_t Gauge::SizeHint() const {
  return kHeaderBytes + 3 * name_.size() + help_.size() + kValueBytes;
}

void Gauge::AppendFamily(std::string& out) const {
  AppendHeader(out, name_, help_);
  out += name_;
  out += ' ';
  AppendValue(out, Value());
  out += '\n';
}

// ---- GaugeVec

GaugeVec::GaugeVec(Opts opts, std::vector<std::string> label_names)
    : name_(ExposedName(opts)),
      help_(std::move(opts.Help)),
      label_names_(std::move(label_names)),
      sorted_(label_names_.size()),
      spare_(Opts{.Name = name_}) {
  // Label names {"process","pid"} give sorted_ {1,0}, since "pid" < "process". {"device","mount"}
  // stays {0,1}.
  std::iota(sorted_.begin(), sorted_.end(), size_t{0});
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
}

Gauge& GaugeVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return Find(std::data(values), values.size());
}

Gauge& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  return Find(values.data(), values.size());
}

template <typename Str>
std::optional<std::string> GaugeVec::Key(const Str* values, size_t n,
                                         std::vector<std::string>* fixed) const {
  // A wrong count gives nullopt. Find turns it into spare_, Erase into false, and KeepOnly drops
  // that list.
  if (n != label_names_.size()) return std::nullopt;
  bool valid = true;
  for (size_t i = 0; i < n && valid; ++i) valid = common::IsValidUtf8(values[i]);
  // With all values valid and no `fixed` wanted, nothing is copied. Bad values are repaired into
  // `out` and the key is built from those strings; the recursion ends after one level because the
  // repaired strings are valid. When `fixed` is wanted and the values are valid, the copies are
  // kept and the key is built from the originals below.
  if (!valid || fixed != nullptr) {
    std::vector<std::string> own;
    std::vector<std::string>& out = fixed != nullptr ? *fixed : own;
    out.clear();
    out.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      out.push_back(valid ? std::string(values[k]) : common::ToValidUtf8(values[k]));
    }
    if (!valid) return Key(out.data(), n);
  }
  size_t key_size = 0;
  // Each value's key part is its bytes plus two terminator bytes; an embedded NUL adds one byte
  // beyond this reservation.
  for (size_t i = 0; i < n; ++i) key_size += std::string_view(values[i]).size() + 2;
  std::string key;
  key.reserve(key_size);
  // The key follows label-name order, not call order, so the map's order is the exposition's
  // order.
  for (size_t i : sorted_) AppendKeyPart(key, values[i]);
  return key;
}

template <typename Str>
Gauge& GaugeVec::Find(const Str* values, size_t n) {
  // The common case, a series that already exists, costs one key and a shared lock.
  std::optional<std::string> key = Key(values, n);
  if (!key) return spare_;
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(*key); it != series_.end()) return it->second.gauge;
  }

  // Built outside the lock so that writers of other series wait only for the insert.
  std::vector<std::string> fixed;
  // The second Key call only supplies the repaired values, which the label text shows.
  Key(values, n, &fixed);
  // Names {"process","pid"} with values {"nginx","42"} render as {pid="42",process="nginx"}.
  std::string labels = "{";
  for (size_t i : sorted_) {
    if (labels.size() > 1) labels += ',';
    labels += label_names_[i];
    labels += "=\"";
    AppendEscaped(labels, fixed[i], /*quote=*/true);
    labels += '"';
  }
  labels += '}';
  std::unique_lock lock(mu_);
  // If another thread inserted this key between the two locks, try_emplace keeps the existing
  // series and both callers get the same gauge. Map nodes never move, so the reference stays valid
  // until the series is removed.
  auto it = series_.try_emplace(*std::move(key), std::move(labels), name_).first;
  return it->second.gauge;
}

template <typename Str>
bool GaugeVec::Erase(const Str* values, size_t n) {
  std::optional<std::string> key = Key(values, n);
  if (!key) return false;
  std::unique_lock lock(mu_);
  return series_.erase(*key) > 0;
}

bool GaugeVec::Remove(std::initializer_list<std::string_view> values) {
  return Erase(std::data(values), values.size());
}

bool GaugeVec::Remove(const std::vector<std::string>& values) {
  return Erase(values.data(), values.size());
}

// An empty `keep` removes every series. Duplicate lists are harmless. Keys are sorted once, so
// each series costs a binary search rather than a scan of `keep`.
size_t GaugeVec::KeepOnly(const std::vector<std::vector<std::string>>& keep) {
  std::vector<std::string> keys;
  keys.reserve(keep.size());
  for (const auto& values : keep) {
    if (auto key = Key(values.data(), values.size())) keys.push_back(*std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  std::unique_lock lock(mu_);
  return std::erase_if(series_, [&](const auto& entry) {
    return !std::binary_search(keys.begin(), keys.end(), entry.first);
  });
}

size_t GaugeVec::SeriesCount() const {
  std::shared_lock lock(mu_);
  return series_.size();
}

// The name counts twice for the header, then once per series along with that series' label text.
size_t GaugeVec::SizeHint() const {
  std::shared_lock lock(mu_);
  size_t size = kHeaderBytes + 2 * name_.size() + help_.size();
  for (const auto& [key, s] : series_) size += name_.size() + s.labels.size() + kValueBytes;
  return size;
}

// The shared lock is held for the whole write, so an insert or removal waits until this family is
// rendered.
void GaugeVec::AppendFamily(std::string& out) const {
  std::shared_lock lock(mu_);
  if (series_.empty()) return;
  AppendHeader(out, name_, help_);
  for (const auto& [key, s] : series_) {
    out += name_;
    out += s.labels;
    out += ' ';
    AppendValue(out, s.gauge.Value());
    out += '\n';
  }
}

// ---- Registry

absl::Status Registry::Register(Gauge& gauge) {
  if (!ValidMetricName(gauge.name())) {
    return absl::InvalidArgumentError("invalid metric name \"" + gauge.name() + "\"");
  }
  return Add(gauge.name(), &gauge);
}

absl::Status Registry::Register(GaugeVec& vec) {
  if (!ValidMetricName(vec.name())) {
    return absl::InvalidArgumentError("invalid metric name \"" + vec.name() + "\"");
  }
  const auto& labels = vec.label_names();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!ValidLabelName(labels[i])) {
      return absl::InvalidArgumentError("metric " + vec.name() + ": invalid label name \"" +
                                        labels[i] + "\"");
    }
    // Each name is checked only against the earlier names: {"a","a"} is refused at i = 1.
    if (std::find(labels.begin(), labels.begin() + static_cast<ptrdiff_t>(i), labels[i]) !=
        labels.begin() + static_cast<ptrdiff_t>(i)) {
      return absl::InvalidArgumentError("metric " + vec.name() + ": duplicate label name \"" +
                                        labels[i] + "\"");
    }
  }
  return Add(vec.name(), &vec);
}

// An equal Entry means the same object pointer, which tells a repeated registration apart from a
// name clash. In both cases the map stays unchanged.
absl::Status Registry::Add(const std::string& name, Entry entry) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = families_.try_emplace(name, entry);
  if (inserted) return absl::OkStatus();
  if (it->second == entry) {
    return absl::AlreadyExistsError("metric " + name + " is already registered");
  }
  return absl::AlreadyExistsError("another metric named " + name + " is already registered");
}

size_t Registry::SeriesCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [name, entry] : families_) {
    // Only the series in series_ are counted; the spare gauge of a vec is not.
    n += std::visit(
        [](auto* c) -> size_t {
          if constexpr (std::is_same_v<decltype(c), const GaugeVec*>) {
            return c->SeriesCount();
          } else {
            return 1;
          }
        },
        entry);
  }
  return n;
}

// Families come out in name order, as the map keeps them. Each family takes its own lock, so a
// series added between SizeHint and AppendFamily only makes the reservation short.
std::string Registry::Render() const {
  std::shared_lock lock(mu_);
  size_t size = 0;
  for (const auto& [name, entry] : families_) {
    size += std::visit([](auto* c) { return c->SizeHint(); }, entry);
  }
  std::string out;
  out.reserve(size);
  for (const auto& [name, entry] : families_) {
    std::visit([&](auto* c) { c->AppendFamily(out); }, entry);
  }
  return out;
}

}  // namespace agent::metrics
