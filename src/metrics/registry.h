// Gauges, gauge vectors and the registry that renders the registered ones in the Prometheus text
// exposition format (version 0.0.4), which "/api/metrics" serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"

namespace agent::metrics {

// The parts of a metric's identity. The exposed name joins the non-empty parts of Namespace,
// Subsystem and Name with "_".
struct Opts {
  // Each has a default so that a call may name only the parts it sets.
  std::string Namespace{}, Subsystem{}, Name{}, Help{};
};

std::string ExposedName(const Opts& opts);

// One series. Setting and reading never lock, so collectors on any thread may use it while the
// exposition reads it.
class Gauge {
 public:
  explicit Gauge(Opts opts);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v);
  void Add(double delta);
  double Value() const;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  friend class Registry;
  void AppendFamily(std::string& out) const;
  size_t SizeHint() const;

  std::string name_, help_;
  std::atomic<uint64_t> bits_{0};  // the double's bit pattern; 0 is +0.0
};

// A family of series told apart by label values. Series are created on first use and live until
// they are removed (Remove, KeepOnly) or the vec goes, so a reference returned by
// WithLabelValues may be kept and set later by the task that owns the family. Removal is how a
// family follows things that come and go (interfaces, processes): a series naming something
// that is gone would otherwise stay for the life of the process, and a host whose pids churn
// would grow the family without bound.
class GaugeVec {
 public:
  GaugeVec(Opts opts, std::vector<std::string> label_names);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // `values` are given in the order of the label names. Values that are not valid UTF-8 have
  // each bad byte replaced by U+FFFD, because the exposition must be UTF-8; two values that differ
  // only in such bytes therefore share a series.
  //
  // A wrong number of values is a bug in the caller. Crashing a monitoring agent over it would be
  // worse than losing the one reading, so the call returns this vec's spare gauge, which is never
  // rendered and which all such calls share.
  Gauge& WithLabelValues(std::initializer_list<std::string_view> values);
  Gauge& WithLabelValues(const std::vector<std::string>& values);

  // Removes the series with these values, given as to WithLabelValues (so the same bad bytes
  // find the same series); true when there was one. A reference to the removed series dangles,
  // so only the task that sets a family should remove from it.
  bool Remove(std::initializer_list<std::string_view> values);
  bool Remove(const std::vector<std::string>& values);
  // Removes every series whose values are not among `keep`, each list given as to
  // WithLabelValues, and returns how many went. A collector that sets a family for the things it
  // saw in a pass passes those things here, and the series of the gone ones leave.
  size_t KeepOnly(const std::vector<std::vector<std::string>>& keep);

  size_t SeriesCount() const;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

 private:
  friend class Registry;
  struct Series {
    Series(std::string text, const std::string& name)
        : labels(std::move(text)), gauge(Opts{.Name = name}) {}
    std::string labels;  // the rendered label block, {a="x",b="y"}
    Gauge gauge;
  };

  // The series key of `values`, with bad UTF-8 replaced; absent for a wrong number of values.
  // `fixed` receives the values as the series' labels show them.
  template <typename Str>
  std::optional<std::string> Key(const Str* values, size_t n,
                                 std::vector<std::string>* fixed = nullptr) const;
  template <typename Str>
  Gauge& Find(const Str* values, size_t n);
  template <typename Str>
  bool Erase(const Str* values, size_t n);
  void AppendFamily(std::string& out) const;
  size_t SizeHint() const;

  std::string name_, help_;
  std::vector<std::string> label_names_;
  std::vector<size_t> sorted_;  // label indexes in label-name order, the order of the exposition
  mutable std::shared_mutex mu_;
  // Keyed by the values in label-name order, encoded so that the key order is the order in which
  // the exposition lists the series; rendering then needs no sort.
  std::map<std::string, Series, std::less<>> series_;
  Gauge spare_;
};

// The set of exposed gauges. It keeps pointers: a registered gauge or vec must outlive it.
class Registry {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Refuses (AlreadyExists) a second registration of the same object or of another one with the
  // same exposed name, and (InvalidArgument) names the exposition format cannot carry.
  absl::Status Register(Gauge& gauge);
  absl::Status Register(GaugeVec& vec);

  // Every registered family, sorted by name; a vec without series is left out entirely.
  std::string Render() const;
  // The number of series Render shows: one per plain gauge, one per series of a vec.
  size_t SeriesCount() const;

 private:
  using Entry = std::variant<const Gauge*, const GaugeVec*>;
  absl::Status Add(const std::string& name, Entry entry);

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> families_;
};

// The text form of a sample value in the exposition: Go's shortest 'g' formatting, as the
// reference client writes it ("+Inf", "-Inf", "NaN"; negative zero as "0").
void AppendValue(std::string& out, double v);

}  // namespace agent::metrics
