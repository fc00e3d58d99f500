#include "model/catalogue.h"

#include <algorithm>

#include "model/records.h"

namespace agent::model::catalogue {

const std::vector<Group>& MetricOverview() {
  static const std::vector<Group> kGroups = {
      {"cpu",
       {&CpuUsage, &CpuIoWait, &CpuIrq, &CpuSoftIrq, &CpuIdle, &CpuUser, &CpuNice, &CpuSystem,
        &CpuSteal, &CpuGuest, &CpuSoftIrqHigher50, &CpuSoftIrqHigher70, &CpuSoftIrqHigher85,
        &CpuSoftIrqHigher90}},
      {"disk",
       {&DiskUsed, &DiskFree, &DiskUsedPercent, &DiskFreePercent, &DiskFsReadOnly, &DiskInodesFree,
        &DiskInodesUsed, &DiskInodesFreePercent, &DiskInodesUsedPercent}},
      {"io",
       {&DiskIoRead, &DiskIoReadReq, &DiskIoRrqm, &DiskIoUtil, &DiskIoWait, &DiskIoWrite,
        &DiskIoWriteReq, &DiskIoWrqm}},
      {"load", {&LoadAvg1Min, &LoadAvg5Min, &LoadAvg15Min}},
      {"net", {}},
      {"memory", {}},
      {"socket", {}},
      {"process",
       {&ProcETime, &ProcOpenFile, &ProcMemRss, &ProcAlive, &ProcMemUsage, &ProcCpuUsage,
        &ProcCountStatusR, &ProcCountStatusD, &ProcCountStatusS, &ProcCountStatusZ}},
      {"kernel_log", {}},
      {"self_monitor", {}},
  };
  return kGroups;
}

std::string MetricOverviewJson() {
  std::vector<const Group*> sorted;
  for (const Group& g : MetricOverview()) sorted.push_back(&g);
  std::sort(sorted.begin(), sorted.end(),
            [](const Group* a, const Group* b) { return a->name < b->name; });
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(sorted[i]->name, &out);
    out.push_back(':');
    if (sorted[i]->entries.empty()) {
      out += "null";
      continue;
    }
    out.push_back('[');
    for (size_t j = 0; j < sorted[i]->entries.size(); ++j) {
      const Metric& m = *sorted[i]->entries[j];
      if (j > 0) out.push_back(',');
      out += "{\"Annotation\":";
      AppendJsonString(m.Annotation, &out);
      out += ",\"Name\":";
      AppendJsonString(m.Name, &out);
      out += ",\"NameCHN\":";
      AppendJsonString(m.NameCHN, &out);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace agent::model::catalogue
