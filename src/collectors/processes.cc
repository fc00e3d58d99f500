#include "collectors/processes.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "absl/strings/str_join.h"
#include "collectors/memory_load_files.h"
#include "common/excerpt.h"
#include "common/file.h"
#include "common/host_paths.h"
#include "log/logger.h"
#include "model/catalogue.h"

namespace agent::collectors {
namespace {

namespace cat = model::catalogue;

int64_t UnixSeconds(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// The last path element, the way a path's base name is usually taken: trailing "/" dropped,
// "." for an empty text and "/" for one made only of "/".
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string TargetText(const config::MonitorProcess& t) {
  return "ProcessName:" + common::Excerpt(t.ProcessName, 128) +
         " ProcessType:" + std::to_string(t.ProcessType);
}

// Each running instance of a watched process has its series, named by the target's name and the
// instance's pid.
constexpr MirrorRow kProcessesRows[] = {
    // clang-format off
    {cat::ProcOpenFile.Name, &metrics::Gauges::ProProcessOpenFile, TagKeys("process", "pid"), Pruning::kUnproduced},
    {cat::ProcETime.Name,    &metrics::Gauges::ProProcessEtime,    TagKeys("process", "pid"), Pruning::kUnproduced},
    {cat::ProcCpuUsage.Name, &metrics::Gauges::ProProcessCpu,      TagKeys("process", "pid"), Pruning::kUnproduced},
    {cat::ProcMemUsage.Name, &metrics::Gauges::ProProcessMem,      TagKeys("process", "pid"), Pruning::kUnproduced},
    {cat::ProcMemRss.Name,   &metrics::Gauges::ProProcessRss,      TagKeys("process", "pid"), Pruning::kUnproduced},
    {cat::ProcAlive.Name,    &metrics::Gauges::ProProcessAlive,    TagKeys("process", "pid"), Pruning::kUnproduced},
    // clang-format on
};

}  // namespace

const MirrorTable kProcessesMirrors = kProcessesRows;

std::string_view ProcessTypeName(int32_t type) {
  switch (type) {
    case 1:
      return "cmd";
    case 2:
      return "arg";
    default:
      return "";
  }
}

ProcHistoryWithName::ProcHistoryWithName(common::Clock& clock, const config::MonitorProcess& target)
    : Name(target.ProcessName),
      Type(target.ProcessType),
      TagItems{"process=" + target.ProcessName,
               "type=" + std::string(ProcessTypeName(target.ProcessType))},
      ThreadsMap(clock, kPidLifetime, kPidSweep) {}

std::string ProcHistoryWithName::Tag() const { return absl::StrJoin(TagItems, ","); }

void ProcHistoryWithName::setProcRecord(int& stable, int32_t pid, int64_t now) {
  const std::string type = "type=" + std::string(ProcessTypeName(Type));
  if (status) TagItems = {"process=" + Name, "pid=" + std::to_string(pid), type};
  if (!newCreate) {
    bool known = ThreadsMap.Get(pid).has_value();
    if (status && !known) ++newThreadNum;
    if (!status && known) ++stable;
  }
  ThreadsMap.Set(pid, true);
  if (now - sleepTime < kSleepSeconds) TagItems = {"process=" + Name, "pid=-1", type};
}

CommandLine CommandLine::FromCmdline(std::string text) {
  CommandLine c;
  if (text.empty()) return c;  // kernel threads and zombies
  if (text.back() == '\0') text.pop_back();
  size_t nul = text.find('\0');
  if (nul == std::string::npos) {
    // One string: its words between blanks, when it has any blank.
    size_t blank = text.find(' ');
    c.count_ = blank == std::string::npos ? 1 : 2;
    c.first_len_ = blank == std::string::npos ? text.size() : blank;
  } else {
    c.count_ = 1 + static_cast<size_t>(
                       std::count(text.begin() + static_cast<ptrdiff_t>(nul), text.end(), '\0'));
    c.first_len_ = nul;
    std::replace(text.begin() + static_cast<ptrdiff_t>(nul), text.end(), '\0', ' ');
  }
  c.text_ = std::move(text);
  return c;
}

CommandLine CommandLine::FromArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) {
    text += a;
    text.push_back('\0');
  }
  return FromCmdline(text);
}

ProcessList::ProcessList(const ProcFs& fs, std::vector<int32_t> pids)
    : fs_(fs), pids_(std::move(pids)), cmdlines_(pids_.size()) {}

const absl::StatusOr<CommandLine>& ProcessList::Cmdline(size_t i) {
  if (!cmdlines_[i]) {
    absl::StatusOr<std::string> text = common::ToString(fs_.PidPath(pids_[i], "cmdline"));
    cmdlines_[i] = std::make_unique<absl::StatusOr<CommandLine>>(
        text.ok() ? absl::StatusOr<CommandLine>(CommandLine::FromCmdline(std::move(*text)))
                  : text.status());
  }
  return *cmdlines_[i];
}

bool MatchesTarget(const config::MonitorProcess& target, const CommandLine& cmdline, int32_t pid) {
  if (cmdline.count() == 0) return false;
  if (log::Glogger()->Enabled(log::kLevelDebug)) {
    const std::string rest = "[" + std::string(cmdline.rest()) + "]";
    const std::string all = "[" + std::string(cmdline.first()) +
                            (cmdline.count() > 1 ? " " + std::string(cmdline.rest()) : "") + "]";
    log::DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", pid, common::Excerpt(all),
                common::Excerpt(cmdline.first()), common::Excerpt(rest));
  }
  switch (target.ProcessType) {
    case 1: {
      std::string_view text = BaseName(cmdline.first());
      log::DEBUG("getInfoByProcName cmd target", common::Excerpt(text));
      return text == target.ProcessName;
    }
    case 2: {
      if (cmdline.count() < 2) return false;
      log::DEBUG("getInfoByProcName arg target", common::Excerpt(cmdline.rest()));
      return cmdline.rest().find(target.ProcessName) != std::string_view::npos;
    }
    default:
      return false;
  }
}

absl::StatusOr<std::vector<int32_t>> getInfoByProcName(const config::MonitorProcess& target,
                                                       ProcessList& procs) {
  std::vector<int32_t> found;
  if (target.ProcessType != 1 && target.ProcessType != 2) return found;
  for (size_t i = 0; i < procs.pids().size(); ++i) {
    const absl::StatusOr<CommandLine>& cmdline = procs.Cmdline(i);
    if (!cmdline.ok()) {
      if (absl::IsNotFound(cmdline.status())) {
        log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", cmdline.status());
        continue;
      }
      return cmdline.status();
    }
    if (MatchesTarget(target, *cmdline, procs.pids()[i])) found.push_back(procs.pids()[i]);
  }
  return found;
}

Processes::Processes(const ProcFs& fs, common::Clock& clock, metrics::Gauges& gauges,
                     const config::MonitorTargets& targets, const ProcessCpu& cpu)
    : fs_(fs),
      clock_(clock),
      gauges_(gauges),
      targets_(targets),
      cpu_(cpu),
      ProcessDataMap(clock, kRecordLifetime, kRecordSweep) {}

std::shared_ptr<ProcHistoryWithName> Processes::getProcRecordByName(
    const config::MonitorProcess& target) {
  std::optional<std::shared_ptr<ProcHistoryWithName>> found =
      ProcessDataMap.Get(target.ProcessName);
  if (!found) return std::make_shared<ProcHistoryWithName>(clock_, target);
  ProcHistoryWithName& r = **found;
  r.newCreate = false;
  if (r.newThreadNum > kNewPidThreshold) {
    r.TagItems = {"pid=-1", "process=" + r.Name, "type=" + std::string(ProcessTypeName(r.Type))};
    r.status = false;
    r.sleepTime = UnixSeconds(clock_);
    log::INFOF(
        "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
        "-1, name: %s\n",
        kNewPidThreshold, common::Excerpt(r.Name));
  }
  return *found;
}

model::CollectResult Processes::ProcessMetricsSafe() {
  log::INFO("[ProcessMetricsSafe] start");
  absl::StatusOr<std::vector<int32_t>> pids = fs_.Pids();
  if (!pids.ok()) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", pids.status());
    return model::MetricList();
  }
  std::shared_ptr<const std::vector<config::MonitorProcess>> targets =
      targets_.MonitorProcesses.Get();
  if (log::Glogger()->Enabled(log::kLevelInfo)) {
    std::vector<std::string> texts;
    for (const auto& t : *targets) texts.push_back("{" + TargetText(t) + "}");
    log::INFO("MonitorProcesses", "[" + absl::StrJoin(texts, " ") + "]");
  }
  ProcessList procs(fs_, std::move(*pids));
  const int64_t now = UnixSeconds(clock_);
  // Read once per pass, on first need.
  std::optional<absl::StatusOr<uint64_t>> boot;
  std::optional<absl::StatusOr<uint64_t>> mem_total;
  auto boot_time = [&]() -> const absl::StatusOr<uint64_t>& {
    if (!boot) boot = fs_.BootTime();
    return *boot;
  };
  auto total_bytes = [&]() -> const absl::StatusOr<uint64_t>& {
    if (!mem_total) {
      absl::StatusOr<Mem> m = MemInfo(fs_.paths());
      if (!m.ok()) {
        mem_total = m.status();
      } else if (m->MemTotal == 0) {
        mem_total = absl::FailedPreconditionError("MemTotal is 0");
      } else {
        mem_total = m->MemTotal * 1024;
      }
    }
    return *mem_total;
  };

  Emitter emit(gauges_, kProcessesMirrors);
  // Per target, the mirrored records of this pass: a target that cannot be read next time keeps
  // their series.
  std::map<std::string, std::vector<Record>> mirrored;

  for (const config::MonitorProcess& target : *targets) {
    log::INFO("monitorProcess", TargetText(target));
    std::shared_ptr<ProcHistoryWithName> record = getProcRecordByName(target);
    absl::StatusOr<std::vector<int32_t>> found = getInfoByProcName(target, procs);
    if (!found.ok()) {
      log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", found.status());
      // The series of the last pass stay until the target can be read again.
      if (auto it = last_records_.find(target.ProcessName); it != last_records_.end()) {
        for (const Record& r : it->second) emit.Keep(r);
        mirrored[target.ProcessName] = it->second;
      }
      continue;
    }
    std::vector<Record>& mine = mirrored[target.ProcessName];
    // The gauges name the target and the instance's real pid, whatever the tags say while the
    // record sleeps.
    auto instance = [&](std::string_view metric, std::string pid, double v) {
      Record r{.metric = metric,
               .tags = record->TagItems,
               .value = v,
               .labels = {"process=" + target.ProcessName, "pid=" + std::move(pid)}};
      emit.Emit(r);
      mine.push_back(std::move(r));
    };
    if (found->empty()) {
      instance(cat::ProcAlive.Name, "", 0);
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n",
                 common::Excerpt(target.ProcessName));
      continue;
    }
    // The target as a whole is alive; its gauge series are those of its instances.
    emit.SampleOnly({.metric = cat::ProcAlive.Name, .tags = record->TagItems, .value = 1});
    int stable = 0;
    int total = 0;
    for (int32_t pid : *found) {
      record->setProcRecord(stable, pid, now);
      const std::string pid_text = std::to_string(pid);
      auto value = [&](std::string_view metric, const absl::StatusOr<double>& v) {
        if (!v.ok()) {
          log::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", metric,
                      v.status());
          return;
        }
        instance(metric, pid_text, *v);
      };
      absl::StatusOr<int64_t> fds = fs_.NumFds(pid);
      value(cat::ProcOpenFile.Name,
            fds.ok() ? absl::StatusOr<double>(static_cast<double>(*fds)) : fds.status());
      absl::StatusOr<PidStat> st = fs_.Stat(pid);
      absl::StatusOr<double> etime = absl::UnknownError("");
      if (!st.ok()) {
        etime = st.status();
      } else if (!boot_time().ok()) {
        etime = boot_time().status();
      } else {
        int64_t start_ms = static_cast<int64_t>(*boot_time()) * 1000 +
                           static_cast<int64_t>(st->starttime * 1000 /
                                                static_cast<uint64_t>(fs_.units().clock_ticks));
        etime = static_cast<double>(now - start_ms / 1000);
      }
      value(cat::ProcETime.Name, etime);
      value(cat::ProcCpuUsage.Name, cpu_.getProcessStat(pid));
      absl::StatusOr<uint64_t> rss = fs_.RssBytes(pid);
      absl::StatusOr<double> mem = absl::UnknownError("");
      if (!rss.ok()) {
        mem = rss.status();
      } else if (!total_bytes().ok()) {
        mem = total_bytes().status();
      } else {
        mem = static_cast<double>(*rss) * 100 / static_cast<double>(*total_bytes());
      }
      value(cat::ProcMemUsage.Name, mem);
      value(cat::ProcMemRss.Name,
            rss.ok() ? absl::StatusOr<double>(static_cast<double>(*rss)) : rss.status());
      instance(cat::ProcAlive.Name, pid_text, 1);
      ++total;
    }
    if (isRecoveryProcState(stable, total)) {
      record->status = true;
      record->newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %d\n",
          common::Excerpt(target.ProcessName), stable, record->sleepTime);
    }
    ProcessDataMap.Set(target.ProcessName, record);
  }

  // The series of instances that are gone, and of targets no longer named, leave.
  emit.Prune();
  last_records_ = std::move(mirrored);
  log::INFO("[ProcessMetricsSafe] end");
  return emit.TakeSamples();
}

model::CollectResult Processes::ProcessStatus() {
  absl::StatusOr<std::vector<int32_t>> pids = fs_.Pids();
  if (!pids.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: %s", pids.status());
    return model::MetricList();
  }
  std::map<char, int64_t> counts;
  for (int32_t pid : *pids) {
    absl::StatusOr<PidStatus> st = fs_.Status(pid);
    if (st.ok() && st->ppid == 2) {
      log::DEBUGF("[processStatus] kernel process %s", "{\"pid\":" + std::to_string(pid) + "}");
      continue;
    }
    if (!st.ok() || st->state == 0) {
      log::ERRORF("[processStatus] get process status failed, err: %s",
                  st.ok() ? absl::NotFoundError("no state letter") : st.status());
      continue;
    }
    ++counts[st->state];
  }
  Emitter emit(gauges_, kProcessesMirrors);
  for (const auto& [letter, metric] :
       {std::pair{'R', cat::ProcCountStatusR.Name}, std::pair{'D', cat::ProcCountStatusD.Name},
        std::pair{'S', cat::ProcCountStatusS.Name}, std::pair{'Z', cat::ProcCountStatusZ.Name}}) {
    emit.Emit({.metric = metric, .value = static_cast<double>(counts[letter])});
  }
  return emit.TakeSamples();
}

absl::StatusOr<Process> Processes::ProcessPercentThread() {
  absl::StatusOr<uint64_t> pid_max = fs_.PidMax();
  if (!pid_max.ok()) return pid_max.status();
  absl::StatusOr<std::vector<int32_t>> pids = fs_.Pids();
  if (!pids.ok()) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return pids.status();
  }
  std::unordered_set<std::string> tasks;
  for (int32_t pid : *pids) {
    const std::string entry = std::to_string(pid);
    absl::StatusOr<std::vector<std::string>> ids = fs_.TaskIds(entry);
    // A process that ended after the listing has no tasks left to count.
    if (absl::IsNotFound(ids.status())) continue;
    if (!ids.ok()) {
      log::ERRORF("[sys][ProcessPercentThread] read file %s error",
                  fs_.paths().Proc(entry + "/task"));
      return ids.status();
    }
    for (std::string& id : *ids) tasks.insert(std::move(id));
  }
  Process p;
  p.Count = static_cast<double>(tasks.size());
  p.UsedPercent = p.Count * 100 / static_cast<double>(*pid_max);
  return p;
}

model::CollectResult Processes::ProcessPercent() {
  absl::StatusOr<Process> p = ProcessPercentThread();
  if (!p.ok()) {
    log::ERROR("[funcs][ProcessPercent] get process percent failed:", p.status().message());
    return model::MetricList();
  }
  Emitter emit(gauges_, kProcessesMirrors);
  emit.Emit({.metric = cat::ProcCountUsedPercent.Name, .value = p->UsedPercent});
  emit.Emit({.metric = cat::ProcTotalCount.Name, .value = p->Count});
  return emit.TakeSamples();
}

}  // namespace agent::collectors
