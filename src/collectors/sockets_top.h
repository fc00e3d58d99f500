// The TCP socket-state summary and the five busiest processes. The socket summary is read from
// the host's socket tables (socket_table.h) unless `collector.use_commands` asks for the shell
// pipelines ("ss", "top") whose outputs some sites must reproduce. Parsing is kept apart from
// running, and the runner is handed in, so the readers can be driven with captured output.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "collectors/emitter.h"
#include "collectors/proc_scan.h"
#include "collectors/procfs.h"
#include "collectors/socket_table.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/random.h"
#include "config/config.h"
#include "exec/runner.h"
#include "metrics/gauges.h"
#include "model/metric.h"

namespace agent::collectors {

inline constexpr std::string_view kSocketStatCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
inline constexpr std::string_view kTopCmd = "top -bn1|head -20";
inline constexpr std::chrono::seconds kSocketStatTimeout{3};
inline constexpr std::chrono::seconds kTopTimeout{5};

// ---- socket summary ----

// State name -> socket count; always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double, std::less<>>;

// The summary from the output of kSocketStatCmd (lines "STATE COUNT").
SocketSummary ParseSocketStatSummary(std::string_view out);

// Runs kSocketStatCmd. A time-out whose kill succeeded still gives the table of what arrived.
absl::StatusOr<SocketSummary> SocketStatSummary(exec::CommandRunner& run, common::Random& random);

// The same table from the host's socket tables, with no program started.
absl::StatusOr<SocketSummary> SocketStatSummary(const SocketTable& table);

// ---- busiest processes ----

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;   // percent
  double Mem = 0;   // percent
  double File = 0;  // open-file count ("." and ".." included)
};

// The words a top process line contributes, unparsed.
struct TopLine {
  std::string pid;      // word 1
  std::string user;     // word 2
  std::string cpu;      // word 9
  std::string mem;      // word 10
  std::string command;  // word 12

  bool operator==(const TopLine&) const = default;
};

// The first five process lines of "top -b" output after its "PID USER" header, in top's order.
// Lines with fewer than 12 words and the line of top itself are passed over without using a
// place.
std::vector<TopLine> ParseTopLines(std::string_view out);

// The name to report for a command name top shows: one it had to shorten (trailing "+") is
// replaced by the Name of /proc/<pid>/status when that can be read.
std::string postProcessName(const std::string& name, double pid, exec::CommandRunner& run,
                            common::Random& random);

// The reader: runs kTopCmd, then for each of the five lines the open-file count and, for a
// shortened name, the name look-up. A line whose pid word is not a plain decimal number is
// left out without running anything for it.
absl::StatusOr<std::vector<TopUsage>> Top(exec::CommandRunner& run, common::Random& random);

// The five busiest processes read from /proc under the host root, with no program started: what
// top's batch output lists first. CPU percent is the share of one processor a process used over
// the window since the previous pass (the first pass measures a short window of its own), as top
// counts it; memory percent is the resident set over MemTotal; the user is the name of the real
// uid in the host's passwd file (the number when it has none); the name is the kernel's command
// name, never shortened; the descriptor count is the true count. The order is top's: by CPU,
// then by pid. Kernel threads and zombies are listed as top lists them; the agent's own process,
// the reader here, is left out as top leaves itself out. A process that ends between the
// listing and the reading of its files is left out.
class NativeTop {
 public:
  static constexpr std::chrono::milliseconds kFirstWindow{500};

  // With scans of its own.
  NativeTop(const common::HostPaths& paths, common::Clock& clock, int32_t self_pid,
            ProcUnits units = ProcUnits::System(), common::Duration first_window = kFirstWindow);
  // With the scans `scanner` shares with other collectors.
  NativeTop(const ProcScanner& scanner, common::Clock& clock, int32_t self_pid,
            common::Duration first_window = kFirstWindow);

  absl::StatusOr<std::vector<TopUsage>> Read();

 private:
  struct Ticks {
    uint64_t cpu = 0;        // utime + stime
    uint64_t starttime = 0;  // tells a reused pid from the process that had it
  };
  void Remember(const ProcSnapshot& scan);

  std::unique_ptr<ProcFs> own_fs_;
  std::unique_ptr<ProcScanner> own_scanner_;
  const ProcScanner& scanner_;
  common::Clock& clock_;
  const int32_t self_pid_;
  const common::Duration first_window_;
  std::unordered_map<int32_t, Ticks> previous_;
  std::optional<common::MonoTime> previous_at_;
};

// The gauges that mirror this family's samples.
extern const MirrorTable kSocketsTopMirrors;

// The collectors of the family. No state is kept between runs; the gauges are set from the
// group's task only. The busiest-process series follow the processes of the last successful
// reading: those of processes no longer among them are removed.
class SocketsTop {
 public:
  // Always the shell pipelines, run by `run`.
  SocketsTop(metrics::Gauges& gauges, common::Random& random,
             exec::CommandRunner& run = exec::RealRunner());
  // The native readers under `paths`, unless the live configuration's `collector.use_commands`
  // is true at the time of a pass. `self_pid` is the process the busiest-process reader leaves
  // out (the agent's own).
  SocketsTop(const common::HostPaths& paths, config::ConfigStore& cfg, common::Clock& clock,
             metrics::Gauges& gauges, common::Random& random, int32_t self_pid,
             exec::CommandRunner& run = exec::RealRunner());
  // As above, the busiest processes read from `scanner`'s shared scans.
  SocketsTop(const common::HostPaths& paths, const ProcScanner& scanner, config::ConfigStore& cfg,
             common::Clock& clock, metrics::Gauges& gauges, common::Random& random,
             int32_t self_pid, exec::CommandRunner& run = exec::RealRunner());

  model::CollectResult Top();
  model::CollectResult SocketStatSummaryMetrics();

 private:
  bool UseCommands() const;

  metrics::Gauges& gauges_;
  common::Random& random_;
  exec::CommandRunner& run_;
  std::optional<SocketTable> table_;
  std::optional<NativeTop> top_;
  config::ConfigStore* cfg_ = nullptr;
};

}  // namespace agent::collectors
