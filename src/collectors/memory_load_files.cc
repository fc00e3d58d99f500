/*
 * Reads the host's meminfo, loadavg, file-nr, file-max and limits.conf through HostPaths, parses
 * each into a Mem, a Loadavg or a word list, and derives used, free, percent and limit values from
 * them. Each collector method builds its own Emitter on kMemoryLoadFilesMirrors, so one Emit
 * writes both the sample and the mirrored gauge. Each method logs and returns nullopt when a read
 * or parse fails, so a pass yields all of its samples or none. MemMetrics also registers the
 * memory gauges with the registry after its first successful reading, tracked by registerMem.
 */
#include "collectors/memory_load_files.h"

#include <cmath>

#include <algorithm>
#include <optional>

#include "absl/strings/cord.h"
#include "common/file.h"
#include "common/parse.h"
#include "log/logger.h"
#include "model/catalogue.h"

namespace agent::collectors {
namespace {

namespace cat = model::catalogue;

// Swap has samples only.
constexpr MirrorRow kMemoryLoadFilesRows[] = {
    // clang-format off
    {"sys.host.memory.used",            &metrics::Gauges::ProMemUsed,             NoLabels()},
    {"sys.host.memory.free",            &metrics::Gauges::ProMemFree,             NoLabels()},
    {"sys.host.memory.used.percent",    &metrics::Gauges::ProMemUsedPercent,      NoLabels()},
    {"sys.host.memory.free.percent",    &metrics::Gauges::ProMemFreePercent,      NoLabels()},
    {cat::LoadAvg1Min.Name,             &metrics::Gauges::ProLoadAvg1Min,         NoLabels()},
    {cat::LoadAvg5Min.Name,             &metrics::Gauges::ProLoadAvg5Min,         NoLabels()},
    {cat::LoadAvg15Min.Name,            &metrics::Gauges::ProLoadAvg15Min,        NoLabels()},
    {"sys.host.open.file.used",         &metrics::Gauges::ProOpenFileNumUsed,     NoLabels()},
    {"sys.host.open.file.used.percent", &metrics::Gauges::ProOpenFileUsedPercent, NoLabels()},
    {"sys.host.open.file.max",          &metrics::Gauges::ProOpenFileNumMax,      NoLabels()},
    // clang-format on
};

}  // namespace

// A span over the static array, so it stays valid for any Emitter. No row sets a prune mode, so
// these gauges keep their last value and are never pruned.
const MirrorTable kMemoryLoadFilesMirrors = kMemoryLoadFilesRows;

// A wanted key that is absent or has a malformed line stays 0. If a key appears twice, the later
// line wins. For example, "MemTotal:   16316412 kB" splits into three words and sets MemTotal to
// 16316412, in kB as the file gives it.
Mem ParseMemInfo(std::string_view text) {
  Mem m;
  struct Want {
    std::string_view key;
    uint64_t Mem::*field;
  };
  static constexpr Want kWant[] = {
      {"Buffers:", &Mem::Buffers},           {"Cached:", &Mem::Cached},
      {"MemTotal:", &Mem::MemTotal},         {"MemFree:", &Mem::MemFree},
      {"MemAvailable:", &Mem::MemAvailable}, {"SwapTotal:", &Mem::SwapTotal},
      {"SwapFree:", &Mem::SwapFree},
  };
  common::ForEachLine(text, [&m](std::string_view line) {
    // Most of the file is keys nobody reads: match the key before splitting the line.
    std::string_view head = common::TrimSpace(line);
    // Cuts at the first space or tab; with none, find_first_of returns npos and the whole trimmed
    // line is kept.
    head = head.substr(0, head.find_first_of(" \t"));
    for (const Want& w : kWant) {
      if (head != w.key) continue;
      auto words = common::Fields(line);
      // Only the three-word form "key value kB" is taken; this return leaves the lambda for this
      // line alone, not the parse.
      if (words.size() != 3) return;
      auto v = common::ParseUint(words[1]);
      if (v.ok()) m.*w.field = *v;
      return;
    }
  });
  // An unsigned difference would wrap to about 2^64 KiB should the file ever say so.
  m.SwapUsed = m.SwapTotal > m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text) {
  auto words = common::Fields(common::TrimSpace(text));
  if (words.size() < 3) {
    return absl::InvalidArgumentError("loadavg has " + std::to_string(words.size()) +
                                      " words, want at least 3");
  }
  Loadavg l;
  // The three fields in file order, so one loop fills and checks them.
  double* out[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (int i = 0; i < 3; ++i) {
    auto v = common::ParseFloat(words[i]);
    if (!v.ok()) return v.status();
    *out[i] = *v;
  }
  return l;
}

// A read error is passed on unchanged; the content itself never fails, because ParseMemInfo
// defaults what it lacks to 0.
absl::StatusOr<Mem> MemInfo(const common::HostPaths& paths) {
  auto text = common::ToString(paths.Proc("meminfo"));
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

absl::StatusOr<Loadavg> LoadAvg(const common::HostPaths& paths) {
  auto text = common::ToString(paths.Proc("loadavg"));
  if (!text.ok()) return text.status();
  return ParseLoadAvg(*text);
}

// A single status built once. OpenFileNum tells "no matching line" apart from a real read error by
// comparing with it, and absl::Status equality also compares the payload.
const absl::Status& LimitUnable() {
  static const absl::Status kLimitUnable = [] {
    absl::Status s = absl::NotFoundError("/etc/security/limits.conf is commented, limit unable");
    s.SetPayload("agent/limit-unable", absl::Cord("1"));
    return s;
  }();
  return kLimitUnable;
}

// Mode 0 returns the words of the first line, and an empty file is an error. Mode 1 returns the
// four words of the first "* hard nofile N" line, or LimitUnable when there is none. Any other
// mode is an error.
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = common::ToString(path);
  if (!text.ok()) return text.status();
  auto to_strings = [](const std::vector<std::string_view>& words) {
    return std::vector<std::string>(words.begin(), words.end());
  };
  if (mode == 0) {
    if (text->empty()) return absl::InvalidArgumentError("bad mode");
    std::string_view content = *text;
    // With no newline, find gives npos and substr keeps the whole text.
    return to_strings(common::Fields(content.substr(0, content.find('\n'))));
  }
  if (mode == 1) {
    std::optional<std::vector<std::string>> found;
    common::ForEachLine(*text, [&found, &to_strings](std::string_view line) {
      // The first matching line wins; once it is found, every later line is skipped.
      if (found) return;
      // Only a line whose first word is "*" can match; the file is mostly comments.
      std::string_view t = common::TrimSpace(line);
      // "*\thard\tnofile\t65535" passes this check, while "#* hard ..." or "*hard" do not.
      if (t.size() < 2 || t[0] != '*' || (t[1] != ' ' && t[1] != '\t')) return;
      auto words = common::Fields(line);
      // A line with a trailing comment has more than four words and does not match.
      if (words.size() == 4 && words[0] == "*" && words[1] == "hard" && words[2] == "nofile") {
        found = to_strings(words);
      }
    });
    if (found) return *found;
    return LimitUnable();
  }
  return absl::InvalidArgumentError("bad mode");
}

MemoryLoadFiles::MemoryLoadFiles(const common::HostPaths& paths, metrics::Gauges& gauges,
                                 metrics::Registry& registry)
    : paths_(paths), gauges_(gauges), registry_(registry) {}

model::CollectResult MemoryLoadFiles::MemMetrics() {
  auto mem = MemInfo(paths_);
  if (!mem.ok()) {
    log::ERROR("[funcs][MemMetrics] get memory info failed:", mem.status().message());
    return std::nullopt;
  }
  const Mem& m = *mem;
  // Kernels before 3.14 have no MemAvailable.
  uint64_t avail = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // Available memory can exceed the total where the file is synthesised for a container, and
  // the fallback sum is only an estimate: used memory is then 0, not a wrapped unsigned
  // difference, and the free percent 100.
  uint64_t used = m.MemTotal > avail ? m.MemTotal - avail : 0;
  // No more can be free than there is; a file without MemTotal leaves the estimate as it is.
  if (m.MemTotal != 0) avail = std::min(avail, m.MemTotal);
  // Capped at 100 and rounded to one decimal. For example, 4000000 available of 16000000 gives
  // 25.0. Callers pass only a nonzero whole.
  auto percent = [](uint64_t part, uint64_t whole) {
    return model::RoundOneDecimal(
        std::min(100.0, static_cast<double>(part) * 100 / static_cast<double>(whole)));
  };
  // The percents stay 0 when the total they divide by is 0.
  double free_pct = 0, used_pct = 0, swap_free_pct = 0, swap_used_pct = 0;
  if (m.MemTotal != 0) {
    free_pct = percent(avail, m.MemTotal);
    used_pct = percent(used, m.MemTotal);
  }
  if (m.SwapTotal != 0) {
    swap_free_pct = percent(m.SwapFree, m.SwapTotal);
    swap_used_pct = percent(m.SwapUsed, m.SwapTotal);
  }
  Emitter emit(gauges_, kMemoryLoadFilesMirrors);
  emit.Emit({.metric = "sys.host.memory.used", .value = static_cast<double>(used)});
  emit.Emit({.metric = "sys.host.memory.free", .value = static_cast<double>(avail)});
  emit.Emit({.metric = "sys.host.memory.swap.used", .value = static_cast<double>(m.SwapUsed)});
  emit.Emit({.metric = "sys.host.memory.swap.free", .value = static_cast<double>(m.SwapFree)});
  emit.Emit({.metric = "sys.host.memory.free.percent", .value = free_pct});
  emit.Emit({.metric = "sys.host.memory.used.percent", .value = used_pct});
  emit.Emit({.metric = "sys.host.memory.swap.free.percent", .value = swap_free_pct});
  emit.Emit({.metric = "sys.host.memory.swap.used.percent", .value = swap_used_pct});
  // Registered once the gauges hold a reading, so the exposition never shows them empty.
  if (!registerMem) {
    if (absl::Status s = gauges_.RegisterMemory(registry_); !s.ok()) {
      log::ERROR("[funcs][MemMetrics] register memory gauges failed:", s.message());
    }
    // Set even when registration failed, so registration is tried only once, not logged again on
    // every pass.
    registerMem = true;
  }
  return emit.TakeSamples();
}

model::CollectResult MemoryLoadFiles::LoadAvgMetrics() {
  auto load = LoadAvg(paths_);
  if (!load.ok()) {
    log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.status().message());
    return std::nullopt;
  }
  Emitter emit(gauges_, kMemoryLoadFilesMirrors);
  emit.Emit({.metric = cat::LoadAvg1Min.Name, .value = load->Avg1min});
  emit.Emit({.metric = cat::LoadAvg5Min.Name, .value = load->Avg5min});
  emit.Emit({.metric = cat::LoadAvg15Min.Name, .value = load->Avg15min});
  return emit.TakeSamples();
}

// Used is the first word of file-nr and the global maximum is the first word of file-max. Local is
// N from limits.conf, or the global maximum when limits.conf has no such line. For example, 3000
// used, a file-max of 9223372036854775807 and a nofile of 65535 give a limit of 65535 and a
// fraction of about 0.0458.
model::CollectResult MemoryLoadFiles::OpenFileNum() {
  // The first word of a mode-0 read; a first line without words is reported like a bad number.
  auto first_number = [](const std::vector<std::string>& words) -> absl::StatusOr<double> {
    // An empty first line fails here instead of indexing words[0].
    if (words.empty()) return absl::InvalidArgumentError("parsing \"\": invalid syntax");
    return common::ParseFloat(words[0]);
  };
  auto nr = getSysOpenFileStat(paths_.Proc("sys/fs/file-nr"), 0);
  if (!nr.ok()) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                nr.status().message());
    return std::nullopt;
  }
  auto used = first_number(*nr);
  if (!used.ok()) {
    log::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s",
                used.status().message());
    return std::nullopt;
  }
  auto max = getSysOpenFileStat(paths_.Proc("sys/fs/file-max"), 0);
  if (!max.ok()) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                max.status().message());
    return std::nullopt;
  }
  auto global = first_number(*max);
  if (!global.ok()) {
    log::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s",
                global.status().message());
    return std::nullopt;
  }
  double local = *global;
  auto limits = getSysOpenFileStat(paths_.Etc("security/limits.conf"), 1);
  if (!limits.ok()) {
    // LimitUnable means limits.conf sets no hard nofile for "*", so local stays the global value.
    // Any other read error ends the pass.
    if (limits.status() != LimitUnable()) {
      log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                  limits.status().message());
      return std::nullopt;
    }
  } else {
    // Index 3 is in range, because mode 1 returns only four-word lines.
    auto v = common::ParseFloat((*limits)[3]);
    if (!v.ok()) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s",
                  v.status().message());
      return std::nullopt;
    }
    local = *v;
  }
  // The smaller of the kernel-wide and the limits.conf bound.
  double limit = std::min(*global, local);
  Emitter emit(gauges_, kMemoryLoadFilesMirrors);
  emit.Emit({.metric = "sys.host.open.file.used", .value = *used});
  // A fraction of a limit of 0 (or of a negative or unbounded one) means nothing; the handles of
  // the whole host can pass a per-process limit from limits.conf, which is then full.
  if (limit > 0 && std::isfinite(limit) && *used >= 0) {
    // The value is a ratio capped at 1.0, not scaled to 100.
    emit.Emit({.metric = "sys.host.open.file.used.percent", .value = std::min(1.0, *used / limit)});
  } else {
    log::DEBUGF("[funcs][OpenFileNum] open file limit %v, no used fraction\n", limit);
  }
  // Emitted even when the fraction was skipped, so the limit is reported whenever it could be
  // read.
  emit.Emit({.metric = "sys.host.open.file.max", .value = limit});
  return emit.TakeSamples();
}

}  // namespace agent::collectors
