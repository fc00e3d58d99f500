// Every gauge the agent keeps, with its exposed name, help text and labels, and the two steps that
// register them for "/api/metrics".
#pragma once

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "metrics/registry.h"

namespace agent::metrics {

// The identity of a host gauge: every one of them is exposed as sys_host_<name>.
inline Opts SysHost(std::string name, std::string help) {
  return Opts{"sys", "host", std::move(name), std::move(help)};
}

// Collectors set these from their own tasks; the Agent owns the one instance. The last column
// tells when a gauge is registered, and so exposed: S by RegisterAtStart, M by RegisterMemory,
// "no" never (its collector sets it all the same). Member names are the system's own.
struct Gauges {
  // clang-format off
  // CPU; "cpu" is the cpu name of the /proc/stat line ("cpu" for the whole host).
  GaugeVec ProCpuUsage            {SysHost("cpu_usage",                  "node cpu usage"),             {"cpu"}};  // S
  GaugeVec ProCpuIowait           {SysHost("cpu_iowait",                 "node cpu iowait"),            {"cpu"}};  // S
  GaugeVec ProCpuIrq              {SysHost("cpu_irq",                    "node cpu irq"),               {"cpu"}};  // S
  GaugeVec ProCpuSoftIrq          {SysHost("cpu_softirq",                "node cpu softirq"),           {"cpu"}};  // S
  GaugeVec ProcCpuIdle            {SysHost("cpu_idle",                   "node cpu idle"),              {"cpu"}};  // S
  GaugeVec ProcCpuUser            {SysHost("cpu_user",                   "node cpu user"),              {"cpu"}};  // S
  GaugeVec ProcCpuNice            {SysHost("cpu_nice",                   "node cpu nice"),              {"cpu"}};  // S
  GaugeVec ProcCpuSystem          {SysHost("cpu_system",                 "node cpu system"),            {"cpu"}};  // S
  GaugeVec ProcCpuSteal           {SysHost("cpu_steal",                  "node cpu steal"),             {"cpu"}};  // S
  GaugeVec ProcCpuGuest           {SysHost("cpu_guest",                  "node cpu guest"),             {"cpu"}};  // S
  GaugeVec ProCpuSoftIrqHigher50  {SysHost("cpu_softirq_higher50",       "node cpu softirq higher 50"), {"cpu"}};  // no
  GaugeVec ProCpuSoftIrqHigher70  {SysHost("cpu_softirq_higher70",       "node cpu softirq higher 70"), {"cpu"}};  // no
  GaugeVec ProCpuSoftIrqHigher85  {SysHost("cpu_softirq_higher85",       "node cpu softirq higher 85"), {"cpu"}};  // no
  GaugeVec ProCpuSoftIrqHigher90  {SysHost("cpu_softirq_higher90",       "node cpu softirq higher 90"), {"cpu"}};  // no

  // Memory (kibibytes and percents), load and open files.
  Gauge    ProMemUsed             {SysHost("memory_used",                "node memory used")};                     // M
  Gauge    ProMemFree             {SysHost("memory_free",                "node memory free")};                     // M
  Gauge    ProMemUsedPercent      {SysHost("memory_used_percent",        "node memory used percent")};             // M
  Gauge    ProMemFreePercent      {SysHost("memory_free_percent",        "node memory free percent")};             // M
  Gauge    ProLoadAvg1Min         {SysHost("loadavg1min",                "node load avg 1 min")};                  // S
  Gauge    ProLoadAvg5Min         {SysHost("loadavg5min",                "node load avg 5 min")};                  // S
  Gauge    ProLoadAvg15Min        {SysHost("loadavg15min",               "node load avg 15 min")};                 // S
  Gauge    ProOpenFileNumUsed     {SysHost("open_file_num_used",         "open file number now")};                 // no
  Gauge    ProOpenFileUsedPercent {SysHost("open_file_used_percent",     "open file number used percent")};        // no
  Gauge    ProOpenFileNumMax      {SysHost("open_file_num_max",          "open file number max")};                 // no

  // Disks: capacity by mount, I/O by block device of /proc/diskstats.
  GaugeVec ProDfFree              {SysHost("disk_df_free",               "node disk df free"),             {"device", "mount"}};  // S
  GaugeVec ProDfUsed              {SysHost("disk_df_used",               "node disk df used"),             {"device", "mount"}};  // S
  GaugeVec ProDfFreePercent       {SysHost("disk_df_free_percent",       "node disk df free percent"),     {"device", "mount"}};  // S
  GaugeVec ProDfUsedPercent       {SysHost("disk_df_used_percent",       "node disk df used percent"),     {"device", "mount"}};  // S
  GaugeVec ProInodesFree          {SysHost("disk_inodes_free",           "node disk inodes free"),         {"device", "mount"}};  // S
  GaugeVec ProInodesUsed          {SysHost("disk_inodes_used",           "node disk inodes used"),         {"device", "mount"}};  // S
  GaugeVec ProInodesFreePercent   {SysHost("disk_inodes_free_percent",   "node disk inodes free percent"), {"device", "mount"}};  // S
  GaugeVec ProInodesUsedPercent   {SysHost("disk_inodes_used_percent",   "node disk inodes used percent"), {"device", "mount"}};  // S
  GaugeVec ProIoReadRequests      {SysHost("disk_io_read_requests",      "node disk read iops"),           {"device"}};           // S
  GaugeVec ProIoWriteRequests     {SysHost("disk_io_write_requests",     "node disk write iops"),          {"device"}};           // S
  GaugeVec ProIoUtil              {SysHost("disk_io_util",               "node disk io util"),             {"device"}};           // S
  GaugeVec ProIoReadBytes         {SysHost("disk_io_read_bytes",         "node disk io read bytes"),       {"device"}};           // S
  // The capital W is the name dashboards already query.
  GaugeVec ProIoWriteBytes        {SysHost("disk_io_Write_bytes",        "node disk io write bytes"),      {"device"}};           // S

  // Network interfaces.
  GaugeVec ProNetInBytes          {SysHost("net_in_bytes",               "node net in bytes"),             {"iface"}};  // S
  GaugeVec ProNetOutBytes         {SysHost("net_out_bytes",              "node net out bytes"),            {"iface"}};  // S
  GaugeVec ProNetInPercent        {SysHost("net_in_percent",             "node net in percent"),           {"iface"}};  // S
  GaugeVec ProNetOutPercent       {SysHost("net_out_percent",            "node net out percent"),          {"iface"}};  // S

  // Sockets and the busiest processes.
  GaugeVec ProTcpConnCount        {SysHost("tcp_connection_count",       ""), {"status"}};          // no
  GaugeVec ProTopProcessCpu       {SysHost("top_process_cpu",            ""), {"process", "pid"}};  // no
  GaugeVec ProTopProcessMem       {SysHost("top_process_memory",         ""), {"process", "pid"}};  // no
  GaugeVec ProTopProcessOpenFile  {SysHost("top_process_open_file_num",  ""), {"process", "pid"}};  // no

  // The agent itself.
  GaugeVec ProAgentStatus         {SysHost("agent_status",               ""), {"item"}};  // no
  GaugeVec ProAgentUpdateStatus   {SysHost("agent_update_status",        ""), {"item"}};  // no
  Gauge    ProAgentAddrResolution {SysHost("agent_address_resolution",   "")};            // no
  Gauge    ProAgentRetry          {SysHost("agent_retry",                "")};            // no
  Gauge    ProAgentRetryGray      {SysHost("agent_retry_gray",           "")};            // no
  Gauge    ProFillDataVolume      {SysHost("fill_data_volume",           "")};            // no

  // Watched processes and ports, kernel-log rules, plugins ("plugin" reads "plugin=<script>").
  GaugeVec ProProcessCpu          {SysHost("process_cpu_usage",          ""), {"process", "pid"}};  // no
  GaugeVec ProProcessMem          {SysHost("process_memory_usage",       ""), {"process", "pid"}};  // no
  GaugeVec ProProcessOpenFile     {SysHost("process_open_file",          ""), {"process", "pid"}};  // no
  GaugeVec ProProcessEtime        {SysHost("process_etime",              ""), {"process", "pid"}};  // no
  GaugeVec ProProcessRss          {SysHost("process_rss",                ""), {"process", "pid"}};  // no
  GaugeVec ProProcessAlive        {SysHost("process_alive",              ""), {"process", "pid"}};  // S
  GaugeVec ProPortAlive           {SysHost("port_alive",                 ""), {"port"}};            // no
  GaugeVec ProKernelLogWarn       {SysHost("kernel_log",                 ""), {"type"}};            // no
  GaugeVec ProPluginCurrentLatency{SysHost("plugin_current_latency",     "node plugin current latency"), {"plugin"}};  // S
  GaugeVec ProPluginMaxLatency    {SysHost("plugin_max_latency",         "node plugin max latency"),     {"plugin"}};  // S
  GaugeVec ProPluginFailNum       {SysHost("plugin_fail_num",            "node plugin fail number"),     {"plugin"}};  // S

  // Connections created by the transfer and heartbeat pools since start.
  GaugeVec TransferConnCreateNums {Opts{"transfer",  "connections", "create", "connections create nums"}, {"connections"}};  // S
  GaugeVec HbsConnCreateNums      {Opts{"heartbeat", "connections", "create", "connections create nums"}, {"connections"}};  // S
  // clang-format on

  // Registers the S gauges, in the order the start-up has always used. Called once, before any
  // task starts.
  absl::Status RegisterAtStart(Registry& registry);
  // Registers the M gauges; the memory collector calls it after its first successful reading and
  // keeps its own flag, since the registry refuses a second call.
  absl::Status RegisterMemory(Registry& registry);
};

}  // namespace agent::metrics
