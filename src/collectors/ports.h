// Whether something has a socket on each port the heartbeat server names. The count of socket
// lines comes from a probe handed in: the host's socket tables by default, the socket-listing
// command when `collector.use_commands` asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "common/host_paths.h"
#include "common/random.h"
#include "config/config.h"
#include "config/targets.h"
#include "exec/runner.h"
#include "metrics/gauges.h"
#include "model/metric.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kPortTimeout{5};
inline constexpr std::string_view kPortAliveMetric = "sys.host.port.alive";

// The socket-listing pipeline for one port: the number of lines whose next-to-last column ends
// in ":<port>".
std::string PortCommand(uint32_t port);

// What a probe found for one port: the count of matching socket lines, and the failure. A probe
// that timed out still gives what it counted (`isTimeout` true, `err` the kill's result).
struct PortCount {
  double n = 0;
  absl::Status err;
  bool isTimeout = false;
  std::string what;  // the command (or reader) for log lines
};
// One pass's probe of the target ports: a count per port in list order, ending with the first
// count that carries an error (the ports after it are not looked at).
using PortProbe = std::function<std::vector<PortCount>(const std::vector<uint32_t>& ports)>;

// The probe that runs PortCommand through `run` with kPortTimeout; output that does not parse
// counts 0. `run` and `random` must outlive the probe.
PortProbe CommandPortProbe(exec::CommandRunner& run, common::Random& random);

// The probe that reads the socket tables under `paths` once per pass (SocketTable::PortCounts):
// the sockets the command's lines stand for, counted without starting a program.
PortProbe TablePortProbe(const common::HostPaths& paths);

// `native`, unless the live configuration's `collector.use_commands` is true when a pass
// begins; then `commands`.
PortProbe SwitchedPortProbe(const config::ConfigStore& cfg, PortProbe native, PortProbe commands);

class Ports {
 public:
  Ports(metrics::Gauges& gauges, const config::MonitorTargets& targets, PortProbe probe);

  // One value per target port in list order; a probe failure ends the pass with the values so
  // far. The gauge holds the count itself; series of ports no longer named are removed.
  model::CollectResult PortMetrics();

 private:
  metrics::Gauges& gauges_;
  const config::MonitorTargets& targets_;
  PortProbe probe_;
};

}  // namespace agent::collectors
