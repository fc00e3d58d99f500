// The socket-state summary and the busiest-process collectors.
#include "collectors/sockets_top.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "collectors/memory_load_files.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/format.h"
#include "common/parse.h"
#include "log/logger.h"

namespace agent::collectors {
namespace {

// These three names are both the line prefixes looked for in the socket-statistics output and the
// keys of every SocketSummary built here; the metric rows below also use them as fixed labels.
constexpr std::string_view kEstab = "ESTAB";
constexpr std::string_view kTimeWait = "TIME-WAIT";
constexpr std::string_view kCloseWait = "CLOSE-WAIT";

// At most five processes are reported. A top line needs at least twelve blank-separated words,
// because the command sits in the twelfth word (index 11).
constexpr size_t kTopProcesses = 5;
constexpr size_t kTopWords = 12;

// Each command run gets a job number drawn by random.Intn(1000).
int JobId(common::Random& random) { return static_cast<int>(random.Intn(1000)); }

// The pid word goes into a shell command, and top's output is outside text: only digits may
// reach the shell, and only as many as a process id can have.
bool IsPlainPid(std::string_view word) {
  // Ten digits is the length of the largest uint32_t (4294967295), so v cannot overflow here. The
  // final check rejects ten-digit values above that, such as "4294967296".
  if (word.empty() || word.size() > 10) return false;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= std::numeric_limits<uint32_t>::max();
}

constexpr std::string_view kEstabMetric = "sys.host.tcp.establish.count";
constexpr std::string_view kTimeWaitMetric = "sys.host.tcp.timewait.count";
constexpr std::string_view kCloseWaitMetric = "sys.host.tcp.closewait.count";
constexpr std::string_view kTopCpuMetric = "sys.host.topprocess.cpu.usage";
constexpr std::string_view kTopMemoryMetric = "sys.host.topprocess.memory.usage";
constexpr std::string_view kTopOpenFileMetric = "sys.host.topprocess.open.file";

// The socket counts sit under their state's name; the busiest processes under their name and
// pid (the user is in the samples only).
constexpr MirrorRow kSocketsTopRows[] = {
    // clang-format off
    {kEstabMetric,       &metrics::Gauges::ProTcpConnCount,       FixedLabels(kEstab)},
    {kTimeWaitMetric,    &metrics::Gauges::ProTcpConnCount,       FixedLabels(kTimeWait)},
    {kCloseWaitMetric,   &metrics::Gauges::ProTcpConnCount,       FixedLabels(kCloseWait)},
    {kTopCpuMetric,      &metrics::Gauges::ProTopProcessCpu,      TagKeys("process", "pid"), Pruning::kUnproduced},
    {kTopMemoryMetric,   &metrics::Gauges::ProTopProcessMem,      TagKeys("process", "pid"), Pruning::kUnproduced},
    {kTopOpenFileMetric, &metrics::Gauges::ProTopProcessOpenFile, TagKeys("process", "pid"), Pruning::kUnproduced},
    // clang-format on
};

}  // namespace

// One table serves both Top and SocketStatSummaryMetrics, so the Emitters in each of them map the
// same six metric names to gauges.
const MirrorTable kSocketsTopMirrors = kSocketsTopRows;

// All three states start at 0, so a state missing from the output still has an entry. A line
// beginning with a state name sets that count from its second word: "ESTAB 42 ..." gives 42, a
// second word that does not parse gives 0, and a line with only one word leaves the count as it
// was. A later line for the same state overwrites an earlier one.
SocketSummary ParseSocketStatSummary(std::string_view out) {
  SocketSummary table{
      {std::string(kEstab), 0}, {std::string(kTimeWait), 0}, {std::string(kCloseWait), 0}};
  // Each return leaves only the current line, so a line is matched against at most one state.
  common::ForEachLine(out, [&table](std::string_view line) {
    for (std::string_view state : {kEstab, kTimeWait, kCloseWait}) {
      if (!line.starts_with(state)) continue;
      auto words = common::Fields(line);
      if (words.size() < 2) return;
      auto n = common::ParseFloat(words[1]);
      table.find(state)->second = n.ok() ? *n : 0;
      return;
    }
  });
  return table;
}

absl::StatusOr<SocketSummary> SocketStatSummary(exec::CommandRunner& run, common::Random& random) {
  const std::string cmd(kSocketStatCmd);
  exec::CommandOutput r = run.Run(cmd, kSocketStatTimeout, JobId(random));
  // A timeout is only logged. Whether the output is used depends on r.err alone.
  if (r.isTimeout) log::ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", cmd);
  if (!r.err.ok()) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", cmd, r.err);
    return r.err;
  }
  return ParseSocketStatSummary(r.out);
}

// Only the three state bits reach TcpStates: (1<<1)|(1<<6)|(1<<8) = 322. The counts array is
// indexed by the kernel state number.
absl::StatusOr<SocketSummary> SocketStatSummary(const SocketTable& table) {
  auto counts = table.TcpStates(1u << kTcpEstablished | 1u << kTcpTimeWait | 1u << kTcpCloseWait);
  if (!counts.ok()) return counts.status();
  return SocketSummary{{std::string(kEstab), static_cast<double>((*counts)[kTcpEstablished])},
                       {std::string(kTimeWait), static_cast<double>((*counts)[kTcpTimeWait])},
                       {std::string(kCloseWait), static_cast<double>((*counts)[kTcpCloseWait])}};
}

// Lines up to and including the header that contains "PID USER" are dropped. After that, each line
// with at least twelve words whose command is not "top" becomes a TopLine from words 0, 1, 8, 9
// and 11, until five lines are kept.
std::vector<TopLine> ParseTopLines(std::string_view out) {
  std::vector<TopLine> lines;
  bool header_seen = false;
  common::ForEachLine(out, [&](std::string_view line) {
    if (!header_seen) {
      header_seen = line.find("PID USER") != std::string_view::npos;
      return;
    }
    if (lines.size() >= kTopProcesses) return;
    auto words = common::Fields(line);
    if (words.size() < kTopWords || words[11] == "top") return;
    lines.push_back(TopLine{std::string(words[0]), std::string(words[1]), std::string(words[8]),
                            std::string(words[9]), std::string(words[11])});
  });
  return lines;
}

// Only names ending in '+' are looked up again, by asking the status file of that pid for its
// "Name:" value. A timeout, a failure or empty output keeps top's name.
std::string postProcessName(const std::string& name, double pid, exec::CommandRunner& run,
                            common::Random& random) {
  if (!name.ends_with('+')) return name;
  // Only a whole, non-negative number names a status file; anything else would put a
  // meaningless word into the command.
  if (!(pid >= 0 && pid <= std::numeric_limits<uint32_t>::max() && std::floor(pid) == pid)) {
    return name;
  }
  const std::string cmd =
      common::Sprintf("grep 'Name:' /proc/%d/status |awk '{print $2}'", static_cast<int64_t>(pid));
  exec::CommandOutput r = run.Run(cmd, kTopTimeout, JobId(random));
  if (r.isTimeout) {
    log::ERRORF("[sys][postProcessName] exec cmd:%s timeout, killed", cmd);
    return name;
  }
  if (!r.err.ok()) {
    log::ERRORF("[sys][postProcessName] exec cmd:%s failed, error:%s", cmd, r.err);
    return name;
  }
  std::string full;
  // The newlines the grep and awk pipeline prints are dropped, so a one-line answer becomes the
  // bare name.
  for (char c : r.out) {
    if (c != '\n') full.push_back(c);
  }
  return full.empty() ? name : full;
}

// Each kept top line costs one more command to count descriptors, and possibly another for the
// name. Any failure for a line (a pid that is not plain, a failed command, a number that does not
// parse) skips only that line.
absl::StatusOr<std::vector<TopUsage>> Top(exec::CommandRunner& run, common::Random& random) {
  const std::string cmd(kTopCmd);
  exec::CommandOutput r = run.Run(cmd, kTopTimeout, JobId(random));
  if (r.isTimeout) log::ERRORF("[sys][Top] exec cmd:%s timeout, killed", cmd);
  if (!r.err.ok()) {
    log::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", cmd, r.err);
    return r.err;
  }
  std::vector<TopUsage> usages;
  for (const TopLine& line : ParseTopLines(r.out)) {
    if (!IsPlainPid(line.pid)) {
      log::ERRORF("[sys][Top] pid word %q is not a process id, line skipped", line.pid);
      continue;
    }
    // IsPlainPid has already passed this word, so only digits are joined into the shell command.
    const std::string files_cmd = "ls -f /proc/" + line.pid + "/fd/|wc -l";
    exec::CommandOutput files = run.Run(files_cmd, kTopTimeout, JobId(random));
    if (files.isTimeout) log::ERRORF("[sys][Top] exec cmd:%s timeout, killed", files_cmd);
    if (!files.err.ok()) {
      log::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", files_cmd, files.err);
      continue;
    }
    // The words are parsed in the order descriptor count, pid, cpu, mem. The first one that fails
    // ends the loop, and the line is dropped with that error.
    std::optional<double> parsed[4];
    absl::Status bad;
    std::string_view words[4] = {common::TrimSpace(files.out), line.pid, line.cpu, line.mem};
    for (int i = 0; i < 4 && bad.ok(); ++i) {
      auto v = common::ParseFloat(words[i]);
      if (v.ok()) {
        parsed[i] = *v;
      } else {
        bad = v.status();
      }
    }
    if (!bad.ok()) {
      log::ERROR("[sys][top] ParseFloat failed:", bad);
      continue;
    }
    // The pid passed IsPlainPid, so it is a whole number within uint32_t and the cast below keeps
    // it exact.
    const double pid = *parsed[1];
    // "ls -f" lists "." and ".." beside the descriptors; a process that has gone lists nothing.
    const double fd_count = std::max(0.0, *parsed[0] - 2);
    usages.push_back(TopUsage{
        .Pid = static_cast<uint32_t>(pid),
        .Process = postProcessName(line.command, pid, run, random),
        .User = line.user,
        .Cpu = *parsed[2],
        .Mem = *parsed[3],
        .File = fd_count,
    });
  }
  return usages;
}

// This constructor builds its own ProcFs and a ProcScanner over it, and binds scanner_ to that
// scanner.
NativeTop::NativeTop(const common::HostPaths& paths, common::Clock& clock, int32_t self_pid,
                     ProcUnits units, common::Duration first_window)
    : own_fs_(std::make_unique<ProcFs>(paths, units)),
      own_scanner_(std::make_unique<ProcScanner>(*own_fs_, clock)),
      scanner_(*own_scanner_),
      clock_(clock),
      self_pid_(self_pid),
      first_window_(first_window) {}

// This constructor borrows a scanner shared with other collectors. The caller must keep it alive
// for as long as this object is used.
NativeTop::NativeTop(const ProcScanner& scanner, common::Clock& clock, int32_t self_pid,
                     common::Duration first_window)
    : scanner_(scanner), clock_(clock), self_pid_(self_pid), first_window_(first_window) {}

// The baseline is replaced, not merged: pids absent from this scan are forgotten. Each kept entry
// records user plus system ticks and the start time, which is used to tell a reused pid apart.
void NativeTop::Remember(const ProcSnapshot& scan) {
  previous_.clear();
  for (const PidStat& st : scan.stats())
    previous_[st.pid] = Ticks{st.utime + st.stime, st.starttime};
  previous_at_ = scan.taken();
}

// The first call takes a baseline scan and sleeps for first_window_, so that even the first result
// measures usage over a window rather than since each process started.
absl::StatusOr<std::vector<TopUsage>> NativeTop::Read() {
  if (!previous_at_) {
    auto first = scanner_.Get();
    if (!first.ok()) return first.status();
    Remember(**first);
    clock_.SleepFor(first_window_);
  }
  // A scan shared with the other collectors of this tick, but never the one the previous
  // reading came from.
  auto scan = scanner_.Get();
  // A shared scan no newer than the baseline would give a zero or negative window, so the scanner
  // is asked again with a zero duration.
  if (scan.ok() && (*scan)->taken() <= *previous_at_) scan = scanner_.Get(common::Duration::zero());
  if (!scan.ok()) return scan.status();
  const ProcSnapshot& snap = **scan;
  const ProcFs& fs = scanner_.fs();
  const double elapsed = std::chrono::duration<double>(snap.taken() - *previous_at_).count();
  struct Busy {
    double cpu;
    const PidStat* stat;
  };
  std::vector<Busy> busy;
  busy.reserve(snap.stats().size());
  for (const PidStat& st : snap.stats()) {
    if (st.pid == self_pid_) continue;
    uint64_t used = st.utime + st.stime;
    auto prev = previous_.find(st.pid);
    // A process new since the previous pass (or a new one under a reused pid) used all of its
    // time within the window.
    if (prev != previous_.end() && prev->second.starttime == st.starttime) {
      used = used >= prev->second.cpu ? used - prev->second.cpu : 0;
    }
    // Percent of one processor: 150 ticks at 100 ticks per second over 3 seconds gives 150 × 100 /
    // 100 / 3 = 50. A process busy on several cores can exceed 100.
    const double cpu = elapsed > 0 ? static_cast<double>(used) * 100.0 /
                                         static_cast<double>(fs.units().clock_ticks) / elapsed
                                   : 0;
    busy.push_back({cpu, &st});
  }
  const size_t n = std::min(busy.size(), kTopProcesses);
  // Only the first n places are ordered: highest cpu first, with ties going to the lower pid. The
  // rest are discarded by the resize.
  std::partial_sort(busy.begin(), busy.begin() + static_cast<ptrdiff_t>(n), busy.end(),
                    [](const Busy& a, const Busy& b) {
                      return a.cpu != b.cpu ? a.cpu > b.cpu : a.stat->pid < b.stat->pid;
                    });
  busy.resize(n);

  const auto mem = MemInfo(fs.paths());
  // MemTotal is multiplied by 1024 to compare with rss in bytes. If meminfo cannot be read, the
  // total is 0 and every Mem below becomes 0.
  const double mem_total = mem.ok() ? static_cast<double>(mem->MemTotal) * 1024 : 0;
  const auto passwd = common::ToString(fs.paths().Etc("passwd"));
  // If passwd cannot be read, the table is empty and each user falls back to its numeric uid.
  const auto users = ParsePasswd(passwd.ok() ? std::string_view(*passwd) : std::string_view());
  std::vector<TopUsage> usages;
  for (const Busy& b : busy) {
    const PidStat& st = *b.stat;
    auto uid = snap.Uid(st.pid);
    if (!uid.ok()) continue;  // ended after the scan: it keeps its place, as with top
    auto user = users.find(*uid);
    auto fds = snap.NumFds(st.pid);
    // Resident pages times the page size, with a negative rss counted as 0. For example, 2560
    // pages × 4096 = 10485760 bytes, about 0.12% of an 8 GiB total.
    const double rss = static_cast<double>(std::max<int64_t>(st.rss, 0)) *
                       static_cast<double>(fs.units().page_size);
    usages.push_back(TopUsage{
        .Pid = static_cast<uint32_t>(st.pid),
        .Process = st.comm,
        .User = user != users.end() ? user->second : std::to_string(*uid),
        .Cpu = b.cpu,
        .Mem = mem_total > 0 ? rss * 100.0 / mem_total : 0,
        .File = fds.ok() ? static_cast<double>(*fds) : 0,
    });
  }
  // The whole scan becomes the next baseline, not just the reported processes, so a process that
  // enters the top five later is still measured over one window.
  Remember(snap);
  return usages;
}

// This constructor has no table_ or top_, so UseCommands is always true and every reading runs
// commands.
SocketsTop::SocketsTop(metrics::Gauges& gauges, common::Random& random, exec::CommandRunner& run)
    : gauges_(gauges), random_(random), run_(run) {}

SocketsTop::SocketsTop(const common::HostPaths& paths, config::ConfigStore& cfg,
                       common::Clock& clock, metrics::Gauges& gauges, common::Random& random,
                       int32_t self_pid, exec::CommandRunner& run)
    : gauges_(gauges),
      random_(random),
      run_(run),
      table_(std::in_place, paths),
      top_(std::in_place, paths, clock, self_pid),
      cfg_(&cfg) {}

SocketsTop::SocketsTop(const common::HostPaths& paths, const ProcScanner& scanner,
                       config::ConfigStore& cfg, common::Clock& clock, metrics::Gauges& gauges,
                       common::Random& random, int32_t self_pid, exec::CommandRunner& run)
    : gauges_(gauges),
      random_(random),
      run_(run),
      table_(std::in_place, paths),
      top_(std::in_place, scanner, clock, self_pid),
      cfg_(&cfg) {}

// Commands are used when the native readers were never built, or when the configuration asks for
// them; the configuration is read on every call.
bool SocketsTop::UseCommands() const {
  return !table_ || (cfg_ != nullptr && cfg_->Get()->collector.use_commands);
}

// Each process gives three samples (cpu, memory and open files), all tagged with the same pid,
// process and user.
model::CollectResult SocketsTop::Top() {
  auto usages = UseCommands() ? collectors::Top(run_, random_) : top_->Read();
  if (!usages.ok()) {
    log::ERROR("[funcs][Top] get top5 info failed:", usages.status());
    return std::nullopt;
  }
  Emitter emit(gauges_, kSocketsTopMirrors);
  for (const TopUsage& u : *usages) {
    Record r{.tags = {"pid=" + std::to_string(u.Pid), "process=" + u.Process, "user=" + u.User}};
    for (const auto& [metric, value] :
         {std::pair{kTopCpuMetric, u.Cpu}, std::pair{kTopMemoryMetric, u.Mem},
          std::pair{kTopOpenFileMetric, u.File}}) {
      r.metric = metric;
      r.value = value;
      emit.Emit(r);
    }
  }
  // The busiest processes change from pass to pass: only this pass's keep their series, so the
  // pids that left do not pile up for the life of the agent.
  emit.Prune();
  // Prune runs before this check, so the series of departed pids are dropped even on a pass that
  // reports nothing.
  if (emit.empty()) return std::nullopt;
  return emit.TakeSamples();
}

model::CollectResult SocketsTop::SocketStatSummaryMetrics() {
  auto table = UseCommands() ? SocketStatSummary(run_, random_) : SocketStatSummary(*table_);
  if (!table.ok()) {
    log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", table.status());
    return std::nullopt;
  }
  Emitter emit(gauges_, kSocketsTopMirrors);
  // Both kinds of SocketStatSummary always hold all three keys, so these lookups always find an
  // entry and all three metrics are emitted on every successful pass.
  emit.Emit({.metric = kEstabMetric, .value = table->find(kEstab)->second});
  emit.Emit({.metric = kTimeWaitMetric, .value = table->find(kTimeWait)->second});
  emit.Emit({.metric = kCloseWaitMetric, .value = table->find(kCloseWait)->second});
  return emit.TakeSamples();
}

}  // namespace agent::collectors
