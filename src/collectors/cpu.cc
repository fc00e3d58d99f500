#include "collectors/cpu.h"

#include <cmath>
#include <mutex>

#include "common/excerpt.h"
#include "common/file.h"
#include "common/parse.h"
#include "log/logger.h"
#include "model/catalogue.h"

namespace agent::collectors {
namespace {

namespace cat = model::catalogue;

// The ten shares of one cpu between two readings, in percent.
struct CpuPercents {
  double usage, idle, iowait, irq, softirq, user, nice, system, steal, guest;
};

double Delta(uint64_t now, uint64_t before) { return static_cast<double>(now - before); }

// Whether a counter the percentages divide went backwards between the readings; its difference
// would wrap to a huge number. Iowait is left to its own rule: the kernel's iowait accounting may
// step back on an idle processor.
bool WentBackwards(const CpuUsage& s0, const CpuUsage& s1) {
  return s0.Total < s1.Total || s0.User < s1.User || s0.Nice < s1.Nice || s0.System < s1.System ||
         s0.Idle < s1.Idle || s0.Irq < s1.Irq || s0.SoftIrq < s1.SoftIrq || s0.Steal < s1.Steal ||
         s0.Guest < s1.Guest;
}

CpuPercents Percents(const CpuUsage& s0, const CpuUsage& s1) {
  double total = Delta(s0.Total, s1.Total);
  auto pct = [total](uint64_t a, uint64_t b) { return 100 * Delta(a, b) / total; };
  CpuPercents p{};
  p.usage = 100 * (total - Delta(s0.Idle, s1.Idle)) / total;
  p.idle = pct(s0.Idle, s1.Idle);
  if (s1.Iowait > s0.Iowait) {
    log::WARN(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait");
    p.iowait = 0;
  } else {
    p.iowait = pct(s0.Iowait, s1.Iowait);
  }
  p.irq = pct(s0.Irq, s1.Irq);
  p.softirq = pct(s0.SoftIrq, s1.SoftIrq);
  p.user = pct(s0.User, s1.User);
  p.nice = pct(s0.Nice, s1.Nice);
  p.system = pct(s0.System, s1.System);
  p.steal = pct(s0.Steal, s1.Steal);
  p.guest = pct(s0.Guest, s1.Guest);
  return p;
}

void AppendCpuJson(const ProcStat& ps, std::string* out) {
  auto num = [out](std::string_view key, uint64_t v, bool comma = true) {
    if (comma) out->push_back(',');
    out->push_back('"');
    out->append(key);
    out->append("\":");
    out->append(std::to_string(v));
  };
  out->append("{\"Cpus\":{");
  bool first = true;
  for (const auto& [name, u] : ps.Cpus) {
    if (!first) out->push_back(',');
    first = false;
    model::AppendJsonString(name, out);
    out->push_back(':');
    out->push_back('{');
    num("User", u.User, false);
    num("Nice", u.Nice);
    num("System", u.System);
    num("Idle", u.Idle);
    num("Iowait", u.Iowait);
    num("Irq", u.Irq);
    num("SoftIrq", u.SoftIrq);
    num("Steal", u.Steal);
    num("Guest", u.Guest);
    num("Total", u.Total);
    out->push_back('}');
  }
  out->push_back('}');
  num("Ctxt", ps.Ctxt);
  num("Processes", ps.Processes);
  num("ProcsRunning", ps.ProcsRunning);
  num("ProcsBlocked", ps.ProcsBlocked);
  out->push_back('}');
}

// The gauges carry each processor's unrounded shares under its cpu name; the soft-interrupt
// counts sit under the fixed name "cpu".
constexpr MirrorRow kCpuRows[] = {
    // clang-format off
    {cat::CpuUsage.Name,           &metrics::Gauges::ProCpuUsage,           TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuIoWait.Name,          &metrics::Gauges::ProCpuIowait,          TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuIrq.Name,             &metrics::Gauges::ProCpuIrq,             TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuSoftIrq.Name,         &metrics::Gauges::ProCpuSoftIrq,         TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuIdle.Name,            &metrics::Gauges::ProcCpuIdle,           TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuUser.Name,            &metrics::Gauges::ProcCpuUser,           TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuNice.Name,            &metrics::Gauges::ProcCpuNice,           TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuSystem.Name,          &metrics::Gauges::ProcCpuSystem,         TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuSteal.Name,           &metrics::Gauges::ProcCpuSteal,          TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuGuest.Name,           &metrics::Gauges::ProcCpuGuest,          TagKeys("cpu"), Pruning::kUnproduced},
    {cat::CpuSoftIrqHigher50.Name, &metrics::Gauges::ProCpuSoftIrqHigher50, FixedLabels("cpu")},
    {cat::CpuSoftIrqHigher70.Name, &metrics::Gauges::ProCpuSoftIrqHigher70, FixedLabels("cpu")},
    {cat::CpuSoftIrqHigher85.Name, &metrics::Gauges::ProCpuSoftIrqHigher85, FixedLabels("cpu")},
    {cat::CpuSoftIrqHigher90.Name, &metrics::Gauges::ProCpuSoftIrqHigher90, FixedLabels("cpu")},
    // clang-format on
};

}  // namespace

const MirrorTable kCpuMirrors = kCpuRows;

CpuUsage parseCpuFields(const std::vector<std::string_view>& words, bool* all_parsed) {
  if (all_parsed != nullptr) *all_parsed = true;
  CpuUsage u;
  uint64_t* slots[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                       &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  for (size_t i = 1; i < words.size(); ++i) {
    auto v = common::ParseUint(words[i]);
    if (!v.ok()) {
      log::WARN("[funcs][parseCpuFields] ParseUint failed:", v.status().message());
      if (all_parsed != nullptr) *all_parsed = false;
      continue;
    }
    u.Total += *v;
    if (i <= 9) *slots[i - 1] = *v;
  }
  return u;
}

void parseLine(std::string_view line, ProcStat& ps) {
  // "intr" and "softirq" carry hundreds of counters nobody reads: look at the first word before
  // splitting the rest.
  std::string_view head = common::TrimSpace(line);
  head = head.substr(0, head.find_first_of(" \t"));
  if (!head.starts_with("cpu") && !head.starts_with("ctxt") && !head.starts_with("proc")) return;
  std::vector<std::string_view> words = common::Fields(line);
  if (words.size() < 2) return;
  std::string_view first = words[0];
  if (first.size() > 2 && first.substr(0, 3) == "cpu") {
    // A line with a word that did not parse lacks that counter and part of its total; a window
    // against it would show the missing time as moved to the other states, or back. The cpu is
    // left out of this reading, so no window uses the line.
    bool all_parsed = true;
    CpuUsage usage = parseCpuFields(words, &all_parsed);
    if (all_parsed) {
      ps.Cpus.insert_or_assign(std::string(first), usage);
    } else {
      ps.Cpus.erase(std::string(first));
    }
  } else if (first == "ctxt") {
    ps.Ctxt = common::ParseUintOr(words[1]);
  } else if (first == "processes") {
    ps.Processes = common::ParseUintOr(words[1]);
  } else if (first == "procs_running") {
    ps.ProcsRunning = common::ParseUintOr(words[1]);
  } else if (first == "procs_blocked") {
    ps.ProcsBlocked = common::ParseUintOr(words[1]);
  }
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat ps;
  common::ForEachLine(text, [&ps](std::string_view line) { parseLine(line, ps); });
  return ps;
}

std::string ProcStatsJson(const std::optional<ProcStat> (&slots)[2]) {
  std::string out = "[";
  for (int i = 0; i < 2; ++i) {
    if (i > 0) out.push_back(',');
    if (slots[i]) {
      AppendCpuJson(*slots[i], &out);
    } else {
      out.append("null");
    }
  }
  out.push_back(']');
  return out;
}

Cpu::Cpu(const common::HostPaths& paths, metrics::Gauges& gauges)
    : paths_(paths), gauges_(gauges) {}

absl::StatusOr<ProcStat> Cpu::CurrentProcStat() const {
  auto text = common::ToString(paths_.Proc("stat"));
  if (!text.ok()) {
    log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status().message());
    return text.status();
  }
  return ParseProcStat(*text);
}

absl::Status Cpu::UpdateCpuStat() {
  auto reading = CurrentProcStat();
  if (!reading.ok()) return reading.status();
  Push(*std::move(reading));
  return absl::OkStatus();
}

void Cpu::Push(ProcStat reading) {
  std::unique_lock lock(psLock);
  if (procStatHistory[0] && procStatHistory[1]) {
    // A cpu whose counters did not move keeps the pair of its last moving window, so its
    // percentages repeat that window instead of dividing by a zero difference.
    ProcStat& s0 = *procStatHistory[0];
    const ProcStat& s1 = *procStatHistory[1];
    for (auto& [name, usage] : reading.Cpus) {
      auto in0 = s0.Cpus.find(name);
      if (in0 == s0.Cpus.end() || in0->second.Total != usage.Total) continue;
      usage = in0->second;
      auto in1 = s1.Cpus.find(name);
      if (in1 != s1.Cpus.end()) in0->second = in1->second;
    }
  }
  procStatHistory[1] = std::move(procStatHistory[0]);
  procStatHistory[0] = std::move(reading);
}

bool Cpu::CpuPrepared() const {
  std::shared_lock lock(psLock);
  return procStatHistory[1].has_value();
}

void Cpu::GetProcStats(std::optional<ProcStat> (&out)[2]) const {
  std::unique_lock lock(psLock);
  out[0] = procStatHistory[0];
  out[1] = procStatHistory[1];
}

model::CollectResult Cpu::CpuMetrics() {
  if (!CpuPrepared()) return model::MetricList();
  std::vector<std::string> names;
  {
    std::shared_lock lock(psLock);
    if (!procStatHistory[0]) return model::MetricList();
    for (const auto& kv : procStatHistory[0]->Cpus) names.push_back(kv.first);
  }
  Emitter emit(gauges_, kCpuMirrors);
  int higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  for (const std::string& name : names) {
    CpuPercents p{};
    uint64_t total = 0;
    bool backwards = false;
    {
      std::shared_lock lock(psLock);
      const ProcStat& s0 = *procStatHistory[0];
      const ProcStat& s1 = *procStatHistory[1];
      auto in0 = s0.Cpus.find(name);
      auto in1 = s1.Cpus.find(name);
      // A processor brought online since the older reading has no window yet: it is left out
      // until both readings hold it.
      if (in0 == s0.Cpus.end() || in1 == s1.Cpus.end()) {
        log::DEBUGF("[funcs][CpuMetrics] cpu %s not in both readings yet, skipped\n", name);
        continue;
      }
      total = in0->second.Total;
      backwards = WentBackwards(in0->second, in1->second);
      if (!backwards) p = Percents(in0->second, in1->second);
    }
    // Like a window that did not move: no percentages rather than ones far outside 0..100.
    if (backwards) {
      log::DEBUGF("[funcs][CpuMetrics] cpu %s counters went backwards, window skipped\n",
                  common::Excerpt(name));
      continue;
    }
    const double values[] = {p.usage, p.idle, p.iowait, p.irq,   p.softirq,
                             p.user,  p.nice, p.system, p.steal, p.guest};
    bool nan = false;
    for (double v : values) nan = nan || std::isnan(v);
    if (nan) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", name, total);
      continue;
    }
    // The columns after guest count in the total only; one of them stepping back makes the total
    // grow less than the states it holds.
    bool out_of_range = false;
    for (double v : values) out_of_range = out_of_range || v < 0 || v > 100;
    if (out_of_range) {
      log::DEBUGF("[funcs][CpuMetrics] cpu %s percentages outside 0..100, window skipped\n",
                  common::Excerpt(name));
      continue;
    }
    if (name != "cpu") {
      higher50 += p.softirq >= 50;
      higher70 += p.softirq >= 70;
      higher85 += p.softirq >= 85;
      higher90 += p.softirq >= 90;
    }
    Record r{.tags = {"cpu=" + name}};
    auto add = [&](const cat::Metric& m, double v) {
      r.metric = m.Name;
      r.value = v;
      emit.Emit(r);
    };
    add(cat::CpuUsage, p.usage);
    add(cat::CpuIoWait, p.iowait);
    add(cat::CpuIrq, p.irq);
    add(cat::CpuSoftIrq, p.softirq);
    add(cat::CpuIdle, p.idle);
    add(cat::CpuUser, p.user);
    add(cat::CpuNice, p.nice);
    add(cat::CpuSystem, p.system);
    add(cat::CpuSteal, p.steal);
    add(cat::CpuGuest, p.guest);
  }
  // A processor taken offline leaves the newest reading, and its series go with it; one whose
  // window was skipped keeps its last values.
  for (const std::string& name : names) emit.KeepTags({"cpu=" + name});
  emit.Prune();
  emit.Emit({.metric = cat::CpuSoftIrqHigher50.Name, .value = static_cast<double>(higher50)});
  emit.Emit({.metric = cat::CpuSoftIrqHigher70.Name, .value = static_cast<double>(higher70)});
  emit.Emit({.metric = cat::CpuSoftIrqHigher85.Name, .value = static_cast<double>(higher85)});
  emit.Emit({.metric = cat::CpuSoftIrqHigher90.Name, .value = static_cast<double>(higher90)});
  return emit.TakeSamples();
}

}  // namespace agent::collectors
