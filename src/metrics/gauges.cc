// The two registration steps of the agent's gauges.
#include "metrics/gauges.h"

namespace agent::metrics {
namespace {

// Registers in the given order and stops at the first refusal, so a failure names the first
// gauge that could not be exposed.
template <typename... Collectors>
absl::Status RegisterAll(Registry& registry, Collectors&... collectors) {
  absl::Status status;
  (void)((status = registry.Register(collectors)).ok() && ...);
  return status;
}

}  // namespace

absl::Status Gauges::RegisterAtStart(Registry& registry) {
  return RegisterAll(
      registry, ProCpuUsage, ProCpuIowait, ProCpuIrq, ProCpuSoftIrq, ProcCpuIdle, ProcCpuUser,
      ProcCpuNice, ProcCpuSystem, ProcCpuSteal, ProcCpuGuest, ProIoReadRequests, ProIoWriteRequests,
      ProIoUtil, ProDfFree, ProDfUsed, ProDfFreePercent, ProDfUsedPercent, ProInodesFree,
      ProInodesUsed, ProInodesFreePercent, ProInodesUsedPercent, ProIoReadBytes, ProIoWriteBytes,
      ProNetInBytes, ProNetOutBytes, ProNetInPercent, ProNetOutPercent, ProLoadAvg1Min,
      ProLoadAvg5Min, ProLoadAvg15Min, ProPluginCurrentLatency, ProPluginMaxLatency,
      ProPluginFailNum, ProProcessAlive, TransferConnCreateNums, HbsConnCreateNums);
}

absl::Status Gauges::RegisterMemory(Registry& registry) {
  return RegisterAll(registry, ProMemUsed, ProMemFree, ProMemUsedPercent, ProMemFreePercent);
}

}  // namespace agent::metrics
