// The process and port targets the heartbeat server assigns to this host. The plugin sync is
// their only writer; the process and port collectors read them. Each list is replaced whole, so a
// reader takes the current list once at the start of a collection and works on that snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/snapshot.h"

namespace agent::config {

struct MonitorProcess {
  std::string ProcessName;
  // 1: match the command name, 2: match the arguments.
  int32_t ProcessType = 0;

  bool operator==(const MonitorProcess&) const = default;
};

struct MonitorTargets {
  // Both start empty.
  common::Snapshot<std::vector<MonitorProcess>> MonitorProcesses;
  common::Snapshot<std::vector<uint32_t>> Ports;
};

}  // namespace agent::config
