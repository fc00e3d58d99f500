/*
 * Turns the shared process scan into samples and mirrored gauges of three kinds: per-instance
 * values of the watched targets, host-wide counts of processes by state letter, and the task count
 * against pid_max. ProcessMetricsSafe walks the targets in the order of the scan's matches. For
 * each one it fetches a ProcHistoryWithName from a TTL cache and lets setProcRecord set its tags
 * pid by pid. It stores the record back once the target had instances. CPU values come from the
 * ProcessCpu table filled by its refreshers, and boot time and total memory are read at most once
 * per pass.
 */
#include "collectors/processes.h"

#include <algorithm>
#include <chrono>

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

// Whole seconds since the epoch, truncated; sleepTime and the pass's now are both in this unit, so
// their difference is in seconds.
int64_t UnixSeconds(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// The name goes through Excerpt with a limit of 128, and the type is shown as its number rather
// than its tag text.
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

// A new record's tags name the target and its type but carry no pid until setProcRecord runs for a
// pid while the record is awake.
ProcHistoryWithName::ProcHistoryWithName(common::Clock& clock, const config::MonitorProcess& target)
    : Name(target.ProcessName),
      Type(target.ProcessType),
      TagItems{"process=" + target.ProcessName,
               "type=" + std::string(ProcessTypeName(target.ProcessType))},
      ThreadsMap(clock, kPidLifetime, kPidSweep) {}

std::string ProcHistoryWithName::Tag() const { return absl::StrJoin(TagItems, ","); }

// Called once per matching pid, in the pass's order; while awake the tags are rebuilt with each
// pid, so after the loop they carry the last one. Nothing is counted in the pass that made the
// record: every pid is unknown there, and counting them would put a target with six instances to
// sleep on its next pass.
void ProcHistoryWithName::setProcRecord(int& stable, int32_t pid, int64_t now) {
  const std::string type = "type=" + std::string(ProcessTypeName(Type));
  if (status) TagItems = {"process=" + Name, "pid=" + std::to_string(pid), type};
  if (!newCreate) {
    // Awake and unknown counts toward kNewPidThreshold; asleep and known counts as stable for the
    // recovery test after the loop; the other two cases change no counter.
    bool known = ThreadsMap.Get(pid).has_value();
    if (status && !known) ++newThreadNum;
    if (!status && known) ++stable;
  }
  // Recorded only after the test above, so each pid is judged by what was known before this call.
  ThreadsMap.Set(pid, true);
  // Holds pid -1 for kSleepSeconds after sleepTime, even after the record woke: with sleepTime
  // 1300, now 1360 gives 60 < 180 and keeps pid -1, while now 1500 gives 200 and lets the real pid
  // through. With sleepTime 0 the difference is the whole Unix time, far above 180.
  if (now - sleepTime < kSleepSeconds) TagItems = {"process=" + Name, "pid=-1", type};
}

Processes::Processes(const ProcScanner& scanner, common::Clock& clock, metrics::Gauges& gauges,
                     const ProcessCpu& cpu)
    : scanner_(scanner),
      fs_(scanner.fs()),
      clock_(clock),
      gauges_(gauges),
      cpu_(cpu),
      ProcessDataMap(clock, kRecordLifetime, kRecordSweep) {}

// A new record is returned without being stored; ProcessMetricsSafe stores it at the end of a
// target that had instances. A found record is the cached object itself, so changes here and in
// setProcRecord apply to the stored one at once.
std::shared_ptr<ProcHistoryWithName> Processes::getProcRecordByName(
    const config::MonitorProcess& target) {
  std::optional<std::shared_ptr<ProcHistoryWithName>> found =
      ProcessDataMap.Get(target.ProcessName);
  if (!found) return std::make_shared<ProcHistoryWithName>(clock_, target);
  ProcHistoryWithName& r = **found;
  // Counting in setProcRecord starts from the second pass that sees the target.
  r.newCreate = false;
  // newThreadNum is cleared only on recovery, so while asleep this stays true every pass and
  // sleepTime moves to each pass's time; the kSleepSeconds hold therefore counts from the last
  // asleep pass. Six new pids counted while awake give 6 > 5 and put the record to sleep.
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
  // A failed scan returns an empty list before any Emitter is made, so gauges and last_records_
  // stay as they were.
  absl::StatusOr<SnapshotRef> snap = scanner_.Get();
  if (!snap.ok()) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", snap.status());
    return model::MetricList();
  }
  const ProcSnapshot& scan = **snap;
  // Without targets no command line is read.
  const config::MonitorTargets* watched = scanner_.interests().targets;
  // With no target list, or an empty one, an empty match set is used instead; the loop then runs
  // no times and last_records_ ends empty.
  const bool any = watched != nullptr && !watched->MonitorProcesses.Get()->empty();
  CmdlineMatches none;
  none.targets = std::make_shared<const std::vector<config::MonitorProcess>>();
  const CmdlineMatches& matches = any ? scan.Matches() : none;
  const std::shared_ptr<const std::vector<config::MonitorProcess>>& targets = matches.targets;
  // The target texts are built only when info logging is on.
  if (log::Glogger()->Enabled(log::kLevelInfo)) {
    std::vector<std::string> texts;
    for (const auto& t : *targets) texts.push_back("{" + TargetText(t) + "}");
    log::INFO("MonitorProcesses", "[" + absl::StrJoin(texts, " ") + "]");
  }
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
        // A zero total becomes an error here so the percent below never divides by zero.
        mem_total = absl::FailedPreconditionError("MemTotal is 0");
      } else {
        // MemTotal is counted in units of 1024 bytes; the product is bytes, the unit of rss below.
        mem_total = m->MemTotal * 1024;
      }
    }
    return *mem_total;
  };

  Emitter emit(gauges_, kProcessesMirrors);
  // Per target, the mirrored records of this pass: a target that cannot be read next time keeps
  // their series.
  std::map<std::string, std::vector<Record>> mirrored;

  for (size_t t = 0; t < targets->size(); ++t) {
    const config::MonitorProcess& target = (*targets)[t];
    log::INFO("monitorProcess", TargetText(target));
    // Fetched before the error check, so a record can fall asleep even in a pass whose matches
    // failed.
    std::shared_ptr<ProcHistoryWithName> record = getProcRecordByName(target);
    // The error belongs to the whole pass, so every target takes this path; its kept records are
    // copied into mirrored so they also survive a second failing pass. The record is not stored
    // back, and a target with no earlier records gets no series.
    if (!matches.error.ok()) {
      log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", matches.error);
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
    // instances is indexed like targets: entry t holds the pids matched for target t.
    const std::vector<int32_t>& found = matches.instances[t];
    // No instance gives one alive series with an empty pid and value 0; the record is neither
    // stored nor woken here.
    if (found.empty()) {
      instance(cat::ProcAlive.Name, "", 0);
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n",
                 common::Excerpt(target.ProcessName));
      continue;
    }
    // The target as a whole is alive; its gauge series are those of its instances.
    emit.SampleOnly({.metric = cat::ProcAlive.Name, .tags = record->TagItems, .value = 1});
    int stable = 0;
    int total = 0;
    for (int32_t pid : found) {
      // Run first so that every value of this pid carries the tags it sets.
      record->setProcRecord(stable, pid, now);
      const std::string pid_text = std::to_string(pid);
      // A failed value is logged and left out; the pid's other values are still emitted.
      auto value = [&](std::string_view metric, const absl::StatusOr<double>& v) {
        if (!v.ok()) {
          log::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", metric,
                      v.status());
          return;
        }
        instance(metric, pid_text, *v);
      };
      absl::StatusOr<int64_t> fds = scan.NumFds(pid);
      value(cat::ProcOpenFile.Name,
            fds.ok() ? absl::StatusOr<double>(static_cast<double>(*fds)) : fds.status());
      // Matched processes are those of the scan, whose stat it read.
      const PidStat* st = scan.Find(pid);
      absl::StatusOr<double> etime = absl::UnknownError("");
      if (st == nullptr) {
        etime = absl::NotFoundError("no stat");
      } else if (!boot_time().ok()) {
        etime = boot_time().status();
      } else {
        // Start in ms is boot*1000 plus ticks*1000/hz: boot 1,000,000 and starttime 25,000 at 100
        // Hz give 1,000,250,000; with now 1,000,400 the elapsed time is 150 seconds.
        int64_t start_ms = static_cast<int64_t>(*boot_time()) * 1000 +
                           static_cast<int64_t>(st->starttime * 1000 /
                                                static_cast<uint64_t>(fs_.units().clock_ticks));
        etime = static_cast<double>(now - start_ms / 1000);
      }
      value(cat::ProcETime.Name, etime);
      // The percent the refreshers last stored; a pid they never measured gives an error and no
      // CPU series.
      value(cat::ProcCpuUsage.Name, cpu_.getProcessStat(pid));
      // The stat's resident pages are the count statm gives.
      absl::StatusOr<uint64_t> rss = absl::NotFoundError("no stat");
      if (st != nullptr) {
        // A negative page count is taken as 0.
        rss = static_cast<uint64_t>(std::max<int64_t>(st->rss, 0)) *
              static_cast<uint64_t>(fs_.units().page_size);
      }
      absl::StatusOr<double> mem = absl::UnknownError("");
      if (!rss.ok()) {
        mem = rss.status();
      } else if (!total_bytes().ok()) {
        mem = total_bytes().status();
      } else {
        // 2560 pages of 4096 bytes are 10,485,760 bytes; against a MemTotal of 1,048,576 units
        // (1,073,741,824 bytes) that is about 0.977 percent.
        mem = static_cast<double>(*rss) * 100 / static_cast<double>(*total_bytes());
      }
      value(cat::ProcMemUsage.Name, mem);
      value(cat::ProcMemRss.Name,
            rss.ok() ? absl::StatusOr<double>(static_cast<double>(*rss)) : rss.status());
      // Emitted for every matched pid, even when some of its values failed.
      instance(cat::ProcAlive.Name, pid_text, 1);
      ++total;
    }
    // Never true in the pass that made the record (stable 0, total at least 1) nor while awake,
    // since stable grows only while asleep.
    if (isRecoveryProcState(stable, total)) {
      record->status = true;
      record->newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %d\n",
          common::Excerpt(target.ProcessName), stable, record->sleepTime);
    }
    // Stores new and existing records alike, in the cache made with kRecordLifetime.
    ProcessDataMap.Set(target.ProcessName, record);
  }

  // The series of instances that are gone, and of targets no longer named, leave.
  emit.Prune();
  // Replacing the map drops the kept records of targets no longer named.
  last_records_ = std::move(mirrored);
  log::INFO("[ProcessMetricsSafe] end");
  return emit.TakeSamples();
}

model::CollectResult Processes::ProcessStatus() {
  absl::StatusOr<SnapshotRef> snap = scanner_.Get();
  if (!snap.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: %s", snap.status());
    return model::MetricList();
  }
  // The state letter and the parent of the stat file are those the status file shows.
  std::map<char, int64_t> counts;
  for (const PidStat& st : (*snap)->stats()) {
    // Children of pid 2 are skipped as kernel processes, as the log calls them; pid 2 itself has
    // another parent and is counted.
    if (st.ppid == 2) {
      log::DEBUGF("[processStatus] kernel process %s", "{\"pid\":" + std::to_string(st.pid) + "}");
      continue;
    }
    if (st.state == 0) {
      log::ERRORF("[processStatus] get process status failed, err: %s",
                  absl::NotFoundError("no state letter"));
      continue;
    }
    // Every letter is counted, but only R, D, S and Z are emitted. A letter with no process gives
    // 0 because counts[letter] inserts a zero.
    ++counts[st.state];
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
  // Read before the scan; ParsePidMax rejects 0, so the percent below never divides by zero.
  absl::StatusOr<uint64_t> pid_max = fs_.PidMax();
  if (!pid_max.ok()) return pid_max.status();
  absl::StatusOr<SnapshotRef> snap = scanner_.Get();
  if (!snap.ok()) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return snap.status();
  }
  // A process that ended after the listing has no tasks left to count; another failure to
  // list a task directory fails the pass.
  const TaskCount& tasks = (*snap)->Tasks();
  if (!tasks.error.ok()) {
    log::ERRORF("[sys][ProcessPercentThread] read file %s error", tasks.failed_path);
    return tasks.error;
  }
  Process p;
  p.Count = static_cast<double>(tasks.count);
  // 8192 tasks against a pid_max of 32768 give 25 percent.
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
