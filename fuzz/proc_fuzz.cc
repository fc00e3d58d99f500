// The /proc parsers take whatever the kernel (or a fixture) gives them: none may crash, hang or
// read out of bounds on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/disk_space.h"
#include "collectors/memory_load_files.h"
#include "collectors/network.h"
#include "collectors/procfs.h"
#include "collectors/socket_table.h"
#include "collectors/sockets_top.h"
#include "common/parse.h"
#include "log/logger.h"

// Bad words are logged at warning level; writing those lines would dominate the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)agent::log::TryInitLogger("/tmp/proc_fuzz_log", "agent", ".log", 50, "ERROR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::collectors::ProcStat ps = agent::collectors::ParseProcStat(text);
  std::optional<agent::collectors::ProcStat> slots[2] = {ps, std::nullopt};
  (void)agent::collectors::ProcStatsJson(slots);
  (void)agent::collectors::ParseMemInfo(text);
  (void)agent::collectors::ParseLoadAvg(text);
  (void)agent::collectors::ParseDiskStats(text, "6.1.0", {});
  (void)agent::collectors::ParseDiskStats(text, "3.10.0", {});
  (void)agent::collectors::ParseMounts(text, agent::config::FileSysConfig{});
  (void)agent::collectors::ParseNetDev(text, {});
  (void)agent::collectors::ParseLinkSpeed(text);
  (void)agent::collectors::ParsePidStat(text);
  (void)agent::collectors::ParsePidStatus(text);
  (void)agent::collectors::ParseCmdline(text);
  (void)agent::collectors::ParseStatmResident(text);
  (void)agent::collectors::ParseBootTime(text);
  (void)agent::collectors::ParsePidMax(text);
  std::vector<agent::collectors::SocketRow> rows;
  (void)agent::collectors::ParseProcNetSockets(text, rows);
  (void)agent::collectors::ParsePasswd(text);
  (void)agent::common::ParseFloat(text);
  (void)agent::common::ParseUint(text);
  return 0;
}
