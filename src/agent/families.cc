/*
 * Builds every collector family from one FamilyContext by calling each row of a constant table. A
 * row constructs the family's collector object and returns its grouped collector functions, its
 * history loops and an optional cache view. BuildFamilies first makes the readers several rows
 * need: a per-process file reader, one process-table scanner, an updater lookup and a process CPU
 * table. It attaches them to each family's owner, so they outlive the objects that reference them.
 * FindFamily looks a family up by row name.
 */
#include "agent/families.h"

#include <chrono>

#include "collectors/agent_self.h"
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/disk_space.h"
#include "collectors/memory_load_files.h"
#include "collectors/native_or_command.h"
#include "collectors/network.h"
#include "collectors/ports.h"
#include "collectors/proc_scan.h"
#include "collectors/process_cpu.h"
#include "collectors/processes.h"
#include "collectors/procfs.h"
#include "collectors/sockets_top.h"
#include "delivery/spool.h"
#include "exec/runner.h"
#include "klog/kernel_log.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using collectors::NativeOrCommand;

// Readers more than one family uses: the per-process files under the host root, and the CPU
// table of the agent, its updater and the watched processes.
struct Shared {
  std::shared_ptr<collectors::ProcFs> proc_fs;
  // One scan of the process table per tick, whichever group asks first.
  std::shared_ptr<collectors::ProcScanner> scanner;
  // Used by the processes and agent_self rows, and each of them starts its own refresh loop on it:
  // one for the watched processes, one for the agent and its updater.
  std::shared_ptr<collectors::ProcessCpu> process_cpu;
  // Built by NativeOrCommand from the configuration, a lookup over the shared scan and a command
  // run, then given to both the CPU table and the agent_self collector.
  collectors::ProcessCpu::FindUpdater find_updater;
};

// A collector function under its qualified name, which the log lines show.
template <typename Obj, typename Fn>
GroupedCollector Func(Group group, std::string name, const std::shared_ptr<Obj>& obj, Fn fn) {
  // The lambda holds a copy of the shared_ptr, so each collector function keeps its object alive
  // by itself; fn is a no-argument member function called on that object.
  return {group, {std::move(name), [obj, fn] { return ((*obj).*fn)(); }}};
}

using Row = Family (*)(FamilyContext&, Shared&);

// The table. Within a group, functions run in the order of their rows here.
constexpr std::pair<std::string_view, Row> kFamilies[] = {
    {"ports",
     [](FamilyContext& c, Shared&) {
       // SwitchedPortProbe gets the configuration plus two probes: one built on the host paths,
       // and one that runs commands through the real runner and random source.
       auto f = std::make_shared<collectors::Ports>(
           c.gauges, c.targets,
           collectors::SwitchedPortProbe(
               c.config, collectors::TablePortProbe(c.paths),
               collectors::CommandPortProbe(exec::RealRunner(), c.random)));
       // Family fields in order are owner, collectors, histories and cache view, and BuildFamilies
       // fills in the name. This row has no history and no cache view.
       return Family{f,
                     {Func(Group::kProcessesPorts, "agent/funcs.PortMetrics", f,
                           &collectors::Ports::PortMetrics)},
                     {},
                     {}};
     }},
    {"processes",
     [](FamilyContext& c, Shared& s) {
       auto f =
           std::make_shared<collectors::Processes>(*s.scanner, c.clock, c.gauges, *s.process_cpu);
       auto cpu = s.process_cpu;
       auto& config = c.config;
       // Named references to the context's members, so the lambdas below capture the store and
       // targets themselves rather than the FamilyContext, which BuildFamilies only borrows.
       auto& targets = c.targets;
       return Family{f,
                     {Func(Group::kProcessesPorts, "agent/funcs.ProcessMetricsSafe", f,
                           &collectors::Processes::ProcessMetricsSafe),
                      Func(Group::kProcessesPorts, "agent/funcs.ProcessStatus", f,
                           &collectors::Processes::ProcessStatus),
                      Func(Group::kProcessPercent, "agent/funcs.ProcessPercent", f,
                           &collectors::Processes::ProcessPercent)},
                     // The watched processes' CPU every half transfer interval, in milliseconds:
                     // whole seconds would make half of 1 s no wait at all, and the loop would spin
                     // while no process is watched.
                     {{.thread = "hist-watch-cpu",
                       .refresh =
                           [cpu, &targets](std::stop_token st) {
                             // Takes the latest published list on every run, so a plugin sync
                             // changes the watched set at the next refresh.
                             cpu->UpdateCommonProcessStat(*targets.MonitorProcesses.Get(), st);
                           },
                       .pause = [&config]() -> common::Duration {
                         // Example: an interval of 60 gives 30000 ms; an interval of 1 gives 500
                         // ms.
                         return milliseconds(config.Get()->transfer.interval * 500);
                       }}},
                     {}};
     }},
    {"sockets_top",
     [](FamilyContext& c, Shared& s) {
       auto f = std::make_shared<collectors::SocketsTop>(c.paths, *s.scanner, c.config, c.clock,
                                                         c.gauges, c.random, c.self_pid);
       return Family{f,
                     {Func(Group::kSocketsTop, "agent/funcs.Top", f, &collectors::SocketsTop::Top),
                      Func(Group::kSocketsTop, "agent/funcs.SocketStatSummaryMetrics", f,
                           &collectors::SocketsTop::SocketStatSummaryMetrics)},
                     {},
                     {}};
     }},
    {"cpu",
     [](FamilyContext& c, Shared&) {
       auto f = std::make_shared<collectors::Cpu>(c.paths, c.gauges);
       // The history sets only each_second and before, so the stat update runs in the CPU group's
       // cycle rather than every second. Its status is discarded.
       return Family{f,
                     {Func(Group::kCpu, "agent/funcs.CpuMetrics", f, &collectors::Cpu::CpuMetrics)},
                     {{[f] { (void)f->UpdateCpuStat(); }, {}, nullptr, Group::kCpu}},
                     [f] {
                       // Both slots start empty; GetProcStats fills them and ProcStatsJson renders
                       // the pair for the cache view.
                       std::optional<collectors::ProcStat> slots[2];
                       f->GetProcStats(slots);
                       return collectors::ProcStatsJson(slots);
                     }};
     }},
    {"disk_io",
     [](FamilyContext& c, Shared&) {
       auto f = std::make_shared<collectors::DiskIo>(c.paths, c.gauges, c.config, c.clock,
                                                     c.kernel_release);
       // Same shape as the cpu row: the disk-stat update runs in the disk I/O group's cycle, and
       // the cache view renders the current disk stats.
       return Family{f,
                     {Func(Group::kDiskIo, "agent/funcs.IOStatsMetrics", f,
                           &collectors::DiskIo::IOStatsMetrics)},
                     {{[f] { (void)f->UpdateDiskStats(); }, {}, nullptr, Group::kDiskIo}},
                     [f] { return collectors::DiskStatsJson(f->GetDiskStats()); }};
     }},
    {"memory_load_files",
     [](FamilyContext& c, Shared&) {
       auto f = std::make_shared<collectors::MemoryLoadFiles>(c.paths, c.gauges, c.registry);
       return Family{f,
                     {Func(Group::kLoad, "agent/funcs.LoadAvgMetrics", f,
                           &collectors::MemoryLoadFiles::LoadAvgMetrics),
                      Func(Group::kMemory, "agent/funcs.MemMetrics", f,
                           &collectors::MemoryLoadFiles::MemMetrics),
                      Func(Group::kOpenFiles, "agent/funcs.OpenFileNum", f,
                           &collectors::MemoryLoadFiles::OpenFileNum)},
                     {},
                     {}};
     }},
    {"network",
     [](FamilyContext& c, Shared&) {
       auto f = std::make_shared<collectors::Network>(c.paths, c.config, c.clock, c.gauges);
       auto& config = c.config;
       return Family{
           f,
           {Func(Group::kNetwork, "agent/funcs.NetMetrics", f, &collectors::Network::NetMetrics)},
           // The interface counters on their own interval.
           {{.thread = "hist-net",
             .refresh = [f](std::stop_token) { (void)f->UpdateIfStats(); },
             .pause = [&config]() -> common::Duration {
               // Read after each refresh, so a changed net interval applies from the next wait.
               return seconds(config.Get()->interval.net);
             }}},
           {}};
     }},
    {"disk_space",
     [](FamilyContext& c, Shared&) {
       auto f = std::make_shared<collectors::DiskSpace>(c.paths, c.gauges, c.config, c.clock);
       return Family{
           f,
           {Func(Group::kDiskSpace, "agent/funcs.DfMetrics", f, &collectors::DiskSpace::DfMetrics)},
           {},
           {}};
     }},
    {"agent_self",
     [](FamilyContext& c, Shared& s) {
       // The spool directory is computed from the current resend settings each time the collector
       // calls this function.
       auto f = std::make_shared<collectors::AgentSelf>(
           c.config, c.gauges, *s.process_cpu, c.self_pid, s.find_updater,
           collectors::RetryCounters{c.transfer_stats.TransferRetryNum,
                                     c.transfer_stats.TransferGrayRetryNum},
           [&config = c.config] { return delivery::SpoolDir(config.Get()->resend); });
       auto cpu = s.process_cpu;
       auto& config = c.config;
       return Family{
           f,
           {Func(Group::kAgent, "agent/funcs.AgentMetrics", f,
                 &collectors::AgentSelf::AgentMetrics),
            Func(Group::kAddressResolution, "agent/funcs.AgentAddrResolution", f,
                 &collectors::AgentSelf::AgentAddrResolution),
            Func(Group::kRetry, "agent/funcs.AgentRetry", f, &collectors::AgentSelf::AgentRetry),
            Func(Group::kFilledData, "agent/funcs.FilledDataMetrics", f,
                 &collectors::AgentSelf::FilledDataMetrics)},
           // The CPU of the agent and its updater.
           {{.thread = "hist-self-cpu",
             .refresh = [cpu](std::stop_token st) { cpu->UpdateProcessStat(st); },
             .pause = [&config]() -> common::Duration {
               return seconds(config.Get()->interval.agent_refresh);
             }}},
           {}};
     }},
    {"kernel_log",
     [](FamilyContext& c, Shared&) {
       const std::string& path = c.config.Get()->klog.path;
       // An empty configured path falls back to VarLog("messages"); any other path is resolved
       // under the host root through Host.
       auto f = std::make_shared<klog::KernelLogWatcher>(
           c.klog_rules, c.klog_rules_fetched, c.clock, c.gauges.ProKernelLogWarn,
           path.empty() ? c.paths.VarLog("messages") : c.paths.Host(path));
       // Copied when the family is built, so the watcher loop keeps this log directory even if the
       // configuration later changes.
       const std::string logdir = c.config.Get()->log.logdir;
       // The history sets thread and loop only, so the watcher runs on a thread of its own named
       // klog-watch rather than on the pool.
       return Family{
           f,
           {Func(Group::kKernelLog, "agent/funcs.KernelLog", f,
                 &klog::KernelLogWatcher::KernelLog)},
           {{nullptr, "klog-watch",
             [f, logdir](std::stop_token st) { f->CollectKernelLog(logdir, st); }, std::nullopt}},
           {}};
     }},
};

}  // namespace

// The order of steps matters. The file reader feeds the scanner, the scanner feeds the
// command-line lookup, and the lookup and reader feed the CPU table. Every row is then built
// against the same Shared.
std::vector<Family> BuildFamilies(FamilyContext& ctx) {
  Shared shared;
  shared.proc_fs = std::make_shared<collectors::ProcFs>(ctx.paths);
  auto& config = ctx.config;
  auto& random = ctx.random;
  auto fs = shared.proc_fs;
  const int32_t self = ctx.self_pid;
  shared.scanner = std::make_shared<collectors::ProcScanner>(
      *fs, ctx.clock,
      collectors::ScanInterests{.targets = &ctx.targets,
                                .updater_pattern = std::string(collectors::kUpdaterPattern),
                                .self = self});
  auto scanner = shared.scanner;
  auto lookup = std::make_shared<collectors::CmdlineLookup>(*scanner);
  shared.find_updater = NativeOrCommand(
      config, [lookup] { return (*lookup)(); },
      [&random] { return collectors::getPid(exec::RealRunner(), random); });
  // SelectPids picks between a native route, which prefers the scan's own selection, and a command
  // route run through the real runner.
  shared.process_cpu = std::make_shared<collectors::ProcessCpu>(
      *fs, ctx.clock, self, shared.find_updater,
      collectors::ProcessCpu::SelectPids(NativeOrCommand(
          config,
          [fs, scanner](const std::vector<config::MonitorProcess>& targets)
              -> absl::StatusOr<std::vector<int32_t>> {
            // The scan's selection when it was made for these targets.
            absl::StatusOr<collectors::SnapshotRef> snap = scanner->Get();
            // A failed scan fails the selection without falling back to a direct read.
            if (!snap.ok()) return snap.status();
            const collectors::CmdlineMatches& m = (*snap)->Matches();
            // Example: a scan made for targets A and B answers a request for A and B with its
            // selected pids; a request for A alone selects again through SelectProcPids over the
            // file reader.
            if (*m.targets == targets) return m.selected;
            return collectors::SelectProcPids(*fs, targets);
          },
          [&random](const std::vector<config::MonitorProcess>& targets)
              -> absl::StatusOr<std::vector<int32_t>> {
            return collectors::SelectPidsWithPs(exec::RealRunner(), random, targets);
          })));
  // Moved to the heap so each family's owner can share it; rows receive a reference to this heap
  // copy.
  auto keep = std::make_shared<Shared>(std::move(shared));
  std::vector<Family> families;
  for (const auto& [name, build] : kFamilies) {
    Family f = build(ctx, *keep);
    f.name = name;
    // The shared readers outlive every family's objects, which hold references to them.
    f.owner = std::make_shared<std::pair<std::shared_ptr<Shared>, std::shared_ptr<void>>>(
        keep, std::move(f.owner));
    families.push_back(std::move(f));
  }
  return families;
}

// Linear search returning the first match; the pointer is valid only while the vector is neither
// changed nor destroyed.
const Family* FindFamily(const std::vector<Family>& families, std::string_view name) {
  for (const Family& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace agent
