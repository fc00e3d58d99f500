/*
 * Builds a fixed catalogue of metric groups and renders it as one JSON object keyed by group name.
 * MetricOverview builds the list on its first call, as a function-local static, and returns that
 * same vector on every later call. MetricOverviewJson reads it and sorts pointers to the groups by
 * name. It writes each group as an array of Annotation/Name/NameCHN objects, or as null when the
 * group has no entries.
 */
#include "model/catalogue.h"

#include <algorithm>

#include "model/json_writer.h"
#include "model/records.h"

namespace agent::model::catalogue {

// The groups keep this order here; only the JSON output sorts them. Groups listed with {} (net,
// memory, socket, kernel_log, self_monitor) come out as null.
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
  // Pointers are sorted, not copies of the groups. The names above are distinct, so the order is
  // fully determined: cpu, disk, io, kernel_log, load, memory, net, process, self_monitor, socket.
  std::sort(sorted.begin(), sorted.end(),
            [](const Group* a, const Group* b) { return a->name < b->name; });
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  for (const Group* g : sorted) {
    w.Key(g->name);
    // An empty group becomes "net": null, not "net": [].
    if (g->entries.empty()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const Metric* m : g->entries) {
      // Each object's keys are written in this fixed order, Annotation, Name, NameCHN, whatever
      // the field order of Metric.
      w.BeginObject()
          .Key("Annotation")
          .String(m->Annotation)
          .Key("Name")
          .String(m->Name)
          .Key("NameCHN")
          .String(m->NameCHN)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace agent::model::catalogue
