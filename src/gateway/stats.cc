/*
 * Counts the gateway's own events and renders them in the Prometheus text format. Counters live in
 * a map from family name to rendered label block to value, guarded by one mutex. Every counting
 * method builds its label block with Labels and adds through Add. The write-time histogram keeps
 * its per-bucket counts under the same mutex, while the in-flight gauge is a lone atomic. Render
 * walks kFamilies in order, so counters come out sorted by name, then appends the histogram and
 * the gauge.
 */
#include "gateway/stats.h"

#include <string>

#include "metrics/registry.h"

namespace agent::gateway {
namespace {

struct Family {
  std::string_view name, type, help;
};

// Every family the gateway exposes, in name order.
constexpr Family kFamilies[] = {
    {"kestrel3_gateway_calls_total", "counter",
     "Transfer calls by method and outcome (accepted, failed, refused_token, refused_full, "
     "refused_limits, stopping)."},
    {"kestrel3_gateway_label_values_cut_total", "counter",
     "Label values shortened to the configured maximum length."},
    {"kestrel3_gateway_labels_cut_total", "counter",
     "Labels left out of a series over the configured maximum count."},
    {"kestrel3_gateway_samples_refused_total", "counter",
     "Samples the store refused for good, by reason; they are not retried."},
    {"kestrel3_gateway_samples_written_total", "counter", "Samples the store answered 2xx for."},
    {"kestrel3_gateway_store_answers_total", "counter",
     "Answers of the store to writes, by HTTP status, or timeout and unreachable."},
    {"kestrel3_gateway_string_values_dropped_total", "counter",
     "Text values the string log could not take."},
    {"kestrel3_gateway_string_values_logged_total", "counter",
     "Text values written to the string log (counted when it is off, too)."},
    {"kestrel3_gateway_tags_dropped_total", "counter",
     "Tag items without \"=\" or with an empty key, dropped."},
    {"kestrel3_gateway_values_dropped_total", "counter",
     "Values not written, by reason (non_finite, bad_timestamp, no_name)."},
    {"kestrel3_gateway_values_received_total", "counter", "Values received, by method."},
};

// Backslash, double quote and newline are escaped, as the text format requires inside label
// values.
void AppendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// For example {{"method", "update"}, {"outcome", "accepted"}} gives
// {method="update",outcome="accepted"}; unlabelled counters pass "" instead.
std::string Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v);
    out += '"';
  }
  out += '}';
  return out;
}

void AppendHead(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

GatewayStats::GatewayStats() {
  // Shown from the start, so a rate over them works before the first count.
  for (std::string_view name :
       {"kestrel3_gateway_samples_written_total", "kestrel3_gateway_tags_dropped_total",
        "kestrel3_gateway_labels_cut_total", "kestrel3_gateway_label_values_cut_total",
        "kestrel3_gateway_string_values_logged_total",
        "kestrel3_gateway_string_values_dropped_total"}) {
    // The empty label block renders as the bare family name with value 0.
    counters_[std::string(name)][""] = 0;
  }
}

void GatewayStats::Add(std::string_view family, std::string labels, double n) {
  std::lock_guard lock(mu_);
  // The transparent comparator lets a string_view be looked up without building a string; one is
  // built only for a new family.
  auto it = counters_.find(family);
  if (it == counters_.end())
    it = counters_.emplace(std::string(family), std::map<std::string, double>{}).first;
  // A label block seen for the first time starts at 0 before `n` is added.
  it->second[std::move(labels)] += n;
}

void GatewayStats::ValuesReceived(std::string_view method, int64_t n) {
  Add("kestrel3_gateway_values_received_total", Labels({{"method", method}}),
      static_cast<double>(n));
}

void GatewayStats::SamplesWritten(int64_t n) {
  Add("kestrel3_gateway_samples_written_total", "", static_cast<double>(n));
}

void GatewayStats::SamplesRefused(std::string_view reason, int64_t n) {
  Add("kestrel3_gateway_samples_refused_total", Labels({{"reason", reason}}),
      static_cast<double>(n));
}

void GatewayStats::Mapped(const MappingTally& t) {
  const std::pair<std::string_view, int64_t> dropped[] = {
      {"non_finite", t.non_finite}, {"bad_timestamp", t.bad_timestamp}, {"no_name", t.no_name}};
  for (const auto& [reason, n] : dropped) {
    // Zero counts are skipped, so a reason appears only with its first drop.
    if (n != 0) {
      Add("kestrel3_gateway_values_dropped_total", Labels({{"reason", reason}}),
          static_cast<double>(n));
    }
  }
  if (t.bad_tags != 0) {
    Add("kestrel3_gateway_tags_dropped_total", "", static_cast<double>(t.bad_tags));
  }
  if (t.labels_cut != 0) {
    Add("kestrel3_gateway_labels_cut_total", "", static_cast<double>(t.labels_cut));
  }
  if (t.values_cut != 0) {
    Add("kestrel3_gateway_label_values_cut_total", "", static_cast<double>(t.values_cut));
  }
}

void GatewayStats::StoreAnswered(std::string_view status) {
  Add("kestrel3_gateway_store_answers_total", Labels({{"status", status}}), 1);
}

void GatewayStats::WriteTook(double seconds) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < kBucketCount; ++i) {
    // Each write lands in the first bucket whose bound it does not exceed: 0.03 s goes to 0.05.
    // Over 10 s it lands in none and counts only toward +Inf, through write_count_.
    if (seconds <= kBuckets[i]) {
      ++bucket_counts_[i];
      break;
    }
  }
  ++write_count_;
  write_sum_ += seconds;
}

// The gauge is atomic and updated without the mutex.
void GatewayStats::WritesInFlight(int64_t delta) { in_flight_ += delta; }

void GatewayStats::Call(std::string_view method, std::string_view outcome) {
  Add("kestrel3_gateway_calls_total", Labels({{"method", method}, {"outcome", outcome}}), 1);
}

void GatewayStats::StringValues(int64_t logged, int64_t dropped) {
  if (logged != 0) {
    Add("kestrel3_gateway_string_values_logged_total", "", static_cast<double>(logged));
  }
  if (dropped != 0) {
    Add("kestrel3_gateway_string_values_dropped_total", "", static_cast<double>(dropped));
  }
}

std::string GatewayStats::Render() const {
  std::string out;
  std::lock_guard lock(mu_);
  // The counters come first in name order, then the histogram and the gauge ("wr" > "va").
  for (const Family& f : kFamilies) {
    auto it = counters_.find(f.name);
    if (it == counters_.end()) continue;  // a labelled family appears with its first count
    AppendHead(out, f.name, f.type, f.help);
    // Label blocks come out in the inner map's string order.
    for (const auto& [labels, v] : it->second) {
      out.append(f.name).append(labels).append(" ");
      metrics::AppendValue(out, v);
      out += '\n';
    }
  }
  {
    const std::string_view name = "kestrel3_gateway_write_duration_seconds";
    AppendHead(out, name, "histogram", "Time of one write to the store, answer included.");
    int64_t cumulative = 0;
    // The extra pass, i == kBucketCount, writes the +Inf bucket. It uses the total count, so
    // writes over 10 s are included.
    for (size_t i = 0; i <= kBucketCount; ++i) {
      std::string le = "+Inf";
      if (i < kBucketCount) {
        // Stored counts are per bucket, so the running sum makes each line cumulative: counts 2,
        // 3, 0 render as 2, 5, 5.
        cumulative += bucket_counts_[i];
        le.clear();
        metrics::AppendValue(le, kBuckets[i]);
      } else {
        cumulative = write_count_;
      }
      out.append(name).append("_bucket{le=\"").append(le).append("\"} ");
      out.append(std::to_string(cumulative)).append("\n");
    }
    out.append(name).append("_sum ");
    metrics::AppendValue(out, write_sum_);
    out.append("\n").append(name).append("_count ").append(std::to_string(write_count_));
    out += '\n';
  }
  AppendHead(out, "kestrel3_gateway_writes_in_flight", "gauge", "Writes to the store running now.");
  // The gauge is read without the lock; it may change while the rest is rendered.
  out.append("kestrel3_gateway_writes_in_flight ").append(std::to_string(in_flight_.load()));
  out += '\n';
  return out;
}

}  // namespace agent::gateway
