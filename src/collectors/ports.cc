/*
 * Counts the sockets on each configured port, either by running a shell pipeline per port or from
 * the socket tables, with the live configuration choosing between the two at every call.
 * PortMetrics hands the port list to the probe, whose counts line up with the ports by index, and
 * turns each count into a 0/1 sample and a gauge that holds the count itself.
 */
#include "collectors/ports.h"

#include <map>

#include "collectors/emitter.h"
#include "collectors/native_or_command.h"
#include "collectors/socket_table.h"
#include "common/file.h"
#include "common/format.h"
#include "common/parse.h"
#include "log/logger.h"
#include "model/catalogue.h"

namespace agent::collectors {

std::string PortCommand(uint32_t port) {
  // Counts the ss lines whose next-to-last field ends in ":port"; for port 80 the pattern /:80$/
  // does not match ":8080".
  return common::Sprintf("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:%d$/'|wc -l", port);
}

PortProbe CommandPortProbe(exec::CommandRunner& run, common::Random& random) {
  return [&run, &random](const std::vector<uint32_t>& ports) {
    std::vector<PortCount> counts;
    for (uint32_t port : ports) {
      PortCount& c = counts.emplace_back();
      c.what = PortCommand(port);
      exec::CommandOutput r = run.Run(c.what, kPortTimeout, static_cast<int>(random.Intn(1000)));
      c.err = r.err;
      c.isTimeout = r.isTimeout;
      absl::StatusOr<double> n = common::ParseFloat(common::TrimSpace(r.out));
      // Output that is not a number counts as 0, so the port reads as having no socket.
      c.n = n.ok() ? *n : 0;
      // The first failure ends the loop, so the list can be shorter than ports, with the failing
      // entry last.
      if (!c.err.ok()) break;
    }
    return counts;
  };
}

PortProbe TablePortProbe(const common::HostPaths& paths) {
  return [table = SocketTable(paths)](const std::vector<uint32_t>& ports) {
    std::vector<PortCount> counts;
    absl::StatusOr<std::map<uint32_t, uint64_t>> found = table.PortCounts(ports);
    if (!found.ok()) {
      // A failed read gives a single entry that carries the error, and PortMetrics stops at it.
      counts.push_back(PortCount{0, found.status(), false, "socket tables"});
      return counts;
    }
    for (uint32_t port : ports) {
      counts.push_back(
          PortCount{static_cast<double>((*found)[port]), absl::OkStatus(), false, "socket tables"});
    }
    return counts;
  };
}

PortProbe SwitchedPortProbe(const config::ConfigStore& cfg, PortProbe native, PortProbe commands) {
  return NativeOrCommand(cfg, std::move(native), std::move(commands));
}

Ports::Ports(metrics::Gauges& gauges, const config::MonitorTargets& targets, PortProbe probe)
    : gauges_(gauges), targets_(targets), probe_(std::move(probe)) {}

model::CollectResult Ports::PortMetrics() {
  std::shared_ptr<const std::vector<uint32_t>> ports = targets_.Ports.Get();
  // The gauge holds the count of socket lines where the sample says only whether there is one,
  // so it is set (and its series of ports no longer named removed) here, not mirrored.
  std::vector<std::vector<std::string>> keep;
  for (uint32_t port : *ports) keep.push_back({std::to_string(port)});
  // Runs before probing, so an empty port list removes every series.
  gauges_.ProPortAlive.KeepOnly(keep);
  if (ports->empty()) return model::MetricList();
  const std::vector<PortCount> counts = probe_(*ports);
  Emitter emit(gauges_, {});
  // Bounded by both sizes because the command probe can return fewer counts than ports.
  for (size_t i = 0; i < counts.size() && i < ports->size(); ++i) {
    const uint32_t port = (*ports)[i];
    const PortCount& c = counts[i];
    if (c.isTimeout) log::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", c.what);
    if (!c.err.ok()) {
      log::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", c.what, c.err);
      // Later ports get neither a sample nor a gauge update in this pass.
      break;
    }
    emit.Emit({.metric = kPortAliveMetric,
               .tags = {"port=" + std::to_string(port)},
               .value = c.n != 0 ? 1.0 : 0.0});
    gauges_.ProPortAlive.WithLabelValues({std::to_string(port)}).Set(c.n);
  }
  return emit.TakeSamples();
}

}  // namespace agent::collectors
