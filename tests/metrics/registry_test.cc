// The gauge registry and its text exposition, and the registration of the agent's gauges.
#include "metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/gauges.h"

namespace agent::metrics {
namespace {

using ::testing::HasSubstr;

// Families are registered out of order and come out sorted by their full names. The vec c_empty
// has no series, so it prints no lines at all, not even its headers. A gauge with no help text
// still gets a HELP line, which ends in a space.
TEST(ExpositionTest, SortsFamiliesSeriesAndLabelsAndEscapes) {
  Registry registry;
  // The help text holds a newline, a backslash and quotes. In the HELP line only the newline and
  // the backslash are escaped; the quotes stay as written.
  Gauge single(Opts{.Name = "b_single", .Help = "first\nsecond \\ \"quoted\""});
  single.Set(2.5);
  // Label names out of order, and values of which one is a prefix of another: the series must
  // follow the value lists element by element, not the values run together.
  GaugeVec vec(Opts{"ns", "sub", "a_vec", "a vec"}, {"zone", "app"});
  // Namespace, subsystem and name are joined with underscores into ns_sub_a_vec. Labels print
  // sorted by name, so app comes before zone, although zone was declared first.
  vec.WithLabelValues({"b", "xy"}).Set(1);
  vec.WithLabelValues({"a", "x"}).Set(2);
  vec.WithLabelValues({"c", "x"}).Set(3);
  // In label values the quote, the backslash and the newline are all escaped. Series sort by their
  // values taken in label-name order and compared element by element: q sorts before x, the two x
  // series are ordered by zone, and x sorts before xy.
  vec.WithLabelValues({"z", "q\"b\\s\nx"}).Set(4);
  GaugeVec empty(Opts{.Name = "c_empty", .Help = "never set"}, {"l"});
  Gauge no_help(Opts{.Name = "d_no_help"});

  // Register returns an ok status for a name not yet taken, and the order of registration has no
  // effect on the output.
  for (Gauge* g : {&no_help, &single}) ASSERT_TRUE(registry.Register(*g).ok());
  for (GaugeVec* v : {&empty, &vec}) ASSERT_TRUE(registry.Register(*v).ok());

  EXPECT_EQ(registry.Render(),
            "# HELP b_single first\\nsecond \\\\ \"quoted\"\n"
            "# TYPE b_single gauge\n"
            "b_single 2.5\n"
            "# HELP d_no_help \n"
            "# TYPE d_no_help gauge\n"
            "d_no_help 0\n"
            "# HELP ns_sub_a_vec a vec\n"
            "# TYPE ns_sub_a_vec gauge\n"
            "ns_sub_a_vec{app=\"q\\\"b\\\\s\\nx\",zone=\"z\"} 4\n"
            "ns_sub_a_vec{app=\"x\",zone=\"a\"} 2\n"
            "ns_sub_a_vec{app=\"x\",zone=\"c\"} 3\n"
            "ns_sub_a_vec{app=\"xy\",zone=\"b\"} 1\n");
}

// Values print as the shortest text that reads back exactly. Plain digits are used for decimal
// exponents from -4 through 5; other values use exponent form with a sign and at least two
// exponent digits. For example, 999999 stays plain, while 16384000 has exponent 7 and becomes
// 1.6384e+07. Negative zero prints as 0, and NaN and the infinities use the text format's own
// spellings.
TEST(ExpositionTest, FormatsValuesAsGoShortestG) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {99.9, "99.9"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-05, "1e-05"},
      {-2.5e-07, "-2.5e-07"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {16384000, "1.6384e+07"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) {
    // Starting with "x " shows that AppendValue adds to the string rather than replacing it.
    std::string out = "x ";
    AppendValue(out, c.value);
    EXPECT_EQ(out, std::string("x ") + c.text) << "value " << c.value;
  }
}

// Duplicates are judged by the joined name. sys+host+load, ""+sys+host_load and a bare
// sys_host_load all give sys_host_load, so an empty namespace adds no leading underscore, and a
// vec clashes with a plain gauge of the same name.
TEST(RegistryTest, RefusesDuplicatesAndNamesTheMetric) {
  Registry registry;
  Gauge g(Opts{"sys", "host", "load", "h"});
  GaugeVec same_name(Opts{"", "sys", "host_load", "other"}, {"l"});
  Gauge same_gauge_name(Opts{.Name = "sys_host_load"});
  ASSERT_TRUE(registry.Register(g).ok());

  for (absl::Status st :
       {registry.Register(g), registry.Register(same_name), registry.Register(same_gauge_name)}) {
    // Each refusal, including registering the same gauge twice, is kAlreadyExists, and its message
    // names the joined metric.
    EXPECT_EQ(st.code(), absl::StatusCode::kAlreadyExists);
    EXPECT_THAT(st.message(), HasSubstr("sys_host_load"));
  }
  // The first registration still holds.
  EXPECT_THAT(registry.Render(), HasSubstr("# HELP sys_host_load h\n"));
}

// Each case breaks one rule of the text format: an empty name, a leading digit, a hyphen, a label
// name starting with two underscores, or a label named twice. Every one of them is refused with
// kInvalidArgument.
TEST(RegistryTest, RefusesNamesTheTextFormatCannotCarry) {
  const struct {
    std::string name;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {}},
      {"1abc", {}},
      {"a-b", {}},
      {"ok", {"__reserved"}},
      {"ok", {"bad-label"}},
      {"ok", {"9"}},
      {"ok", {"dup", "dup"}},
  };
  for (const auto& c : cases) {
    // A new registry for each case, so a refusal cannot come from a name taken by an earlier case.
    Registry registry;
    GaugeVec vec(Opts{.Name = c.name}, c.labels);
    EXPECT_EQ(registry.Register(vec).code(), absl::StatusCode::kInvalidArgument)
        << "name " << c.name << " labels " << ::testing::PrintToString(c.labels);
  }
}

TEST(GaugeVecTest, SeriesLookup) {
  Registry registry;
  GaugeVec vec(Opts{.Name = "v"}, {"a", "b"});
  ASSERT_TRUE(registry.Register(vec).ok());

  Gauge& first = vec.WithLabelValues({"1", "2"});
  first.Set(7);

  // A wrong number of values gets the spare gauge: usable, never exposed, no series made.
  Gauge& spare = vec.WithLabelValues({"only one"});
  // One value, or three, against two label names both return the same spare gauge object.
  EXPECT_EQ(&vec.WithLabelValues({"1", "2", "3"}), &spare);
  spare.Set(12345);
  // Only the {1,2} series exists; writing to the spare created nothing.
  EXPECT_EQ(vec.SeriesCount(), 1u);

  // Bytes that are not UTF-8 would make the whole exposition unreadable to Prometheus.
  vec.WithLabelValues({"bad\xff", "\xc3"}).Set(1);
  // Each invalid byte, and the two-byte sequence that is cut short at the end, is replaced by the
  // same three-byte sequence, so the output stays valid UTF-8. The spare's 12345 appears nowhere
  // in the output.
  EXPECT_EQ(registry.Render(),
            "# HELP v \n# TYPE v gauge\n"
            "v{a=\"1\",b=\"2\"} 7\n"
            "v{a=\"bad\xEF\xBF\xBD\",b=\"\xEF\xBF\xBD\"} 1\n");

  // Either overload finds the same series, and the reference outlives many later inserts.
  for (int i = 0; i < 1000; ++i) vec.WithLabelValues({"n", std::to_string(i)}).Set(i);
  // After 1000 inserts, the vector overload still returns the same address that the
  // initializer-list call gave. Series references therefore stay valid as the family grows.
  EXPECT_EQ(&vec.WithLabelValues(std::vector<std::string>{"1", "2"}), &first);
  first.Add(0.5);
  EXPECT_EQ(first.Value(), 7.5);
  // 1002 is the {1,2} series, plus the series with invalid bytes, plus the 1000 n series.
  EXPECT_EQ(vec.SeriesCount(), 1002u);
}

TEST(GaugeVecTest, RemovedSeriesLeaveTheExposition) {
  Registry registry;
  GaugeVec vec(Opts{.Name = "v", .Help = "h"}, {"process", "pid"});
  Gauge plain(Opts{.Name = "p"});
  ASSERT_TRUE(registry.Register(vec).ok());
  ASSERT_TRUE(registry.Register(plain).ok());
  for (const char* pid : {"1", "2", "3"}) vec.WithLabelValues({"sshd", pid}).Set(1);
  vec.WithLabelValues({"bad\xff", "4"}).Set(4);
  // The registry counts series across all families: four in the vec plus the plain gauge.
  EXPECT_EQ(registry.SeriesCount(), 5u);

  EXPECT_TRUE(vec.Remove({"sshd", "2"}));
  // The series is already gone, so a second Remove finds nothing and returns false.
  EXPECT_FALSE(vec.Remove({"sshd", "2"}));
  EXPECT_FALSE(vec.Remove({"sshd"}));         // a wrong number of values names nothing
  EXPECT_TRUE(vec.Remove({"bad\xff", "4"}));  // found the way it was set
  EXPECT_FALSE(vec.Remove({"sshd", "bad\xff"}));

  // Kept: what is still there; values not naming any series change nothing.
  EXPECT_EQ(vec.KeepOnly({{"sshd", "3"}, {"cron", "9"}, {"too", "many", "values"}}), 1u);
  // KeepOnly dropped sshd/1, the only series not listed, and returned 1 for sshd/3. Entries naming
  // nothing, or holding three values, were ignored.
  EXPECT_EQ(registry.Render(),
            "# HELP p \n# TYPE p gauge\np 0\n"
            "# HELP v h\n# TYPE v gauge\nv{pid=\"3\",process=\"sshd\"} 1\n");
  EXPECT_EQ(registry.SeriesCount(), 2u);

  // A family whose last series went leaves no header behind; a new series brings it back.
  EXPECT_EQ(vec.KeepOnly({}), 1u);
  // With v empty, its HELP and TYPE lines disappear, and only the plain gauge remains.
  EXPECT_EQ(registry.Render(), "# HELP p \n# TYPE p gauge\np 0\n");
  vec.WithLabelValues({"sshd", "3"}).Set(2);
  EXPECT_THAT(registry.Render(), HasSubstr("v{pid=\"3\",process=\"sshd\"} 2\n"));
}

// Runs under ThreadSanitizer in CI: setters, series creation and rendering all at once.
TEST(GaugeVecTest, ConcurrentSetCreateAndRender) {
  Registry registry;
  GaugeVec vec(Opts{.Name = "c", .Help = "h"}, {"thread", "n"});
  Gauge total(Opts{.Name = "total"});
  ASSERT_TRUE(registry.Register(vec).ok());
  ASSERT_TRUE(registry.Register(total).ok());

  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    while (!done.load()) {
      std::string text = registry.Render();
      // Families render sorted, and c sorts before total. The text therefore opens with c's header
      // once any c series exists, and with total's header before that.
      ASSERT_TRUE(text.starts_with("# HELP c h\n") || text.starts_with("# HELP total \n"));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Because of i % 100, each thread makes at most 100 series of its own. The final count is
        // 4 × 100 plus the shared series.
        vec.WithLabelValues({std::to_string(t), std::to_string(i % 100)}).Set(i);
        vec.WithLabelValues({"shared", "0"}).Add(1);
        total.Add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  renderer.join();

  EXPECT_EQ(vec.SeriesCount(), kThreads * 100u + 1);
  EXPECT_EQ(total.Value(), kThreads * kRounds);
  // The shared series got one Add per round from every thread, 4 × 2000 = 8000, so no increment
  // was lost while series were being created and rendered.
  EXPECT_THAT(registry.Render(), HasSubstr("c{n=\"0\",thread=\"shared\"} 8000\n"));
}

// Runs under the sanitizers in CI: families whose series come and go (each by the thread that
// sets it, as collectors do) while the exposition is rendered.
TEST(GaugeVecTest, ConcurrentChurnAndRender) {
  Registry registry;
  GaugeVec a(Opts{.Name = "a"}, {"pid"});
  GaugeVec b(Opts{.Name = "b"}, {"pid"});
  ASSERT_TRUE(registry.Register(a).ok());
  ASSERT_TRUE(registry.Register(b).ok());
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    while (!done.load()) {
      std::string text = registry.Render();
      // Every header is followed by at least one series.
      ASSERT_EQ(text.find("gauge\n#"), std::string::npos) << text;
      // A text ending in a TYPE line would mean a header was printed for a family whose series
      // vanished during rendering.
      ASSERT_FALSE(text.ends_with("gauge\n")) << text;
    }
  });
  std::vector<std::thread> writers;
  for (GaugeVec* vec : {&a, &b}) {
    writers.emplace_back([vec] {
      for (int pass = 0; pass < 2000; ++pass) {
        std::vector<std::vector<std::string>> present;
        for (int i = 0; i < 5; ++i) {
          // Each pass uses five new pids, 5*pass through 5*pass+4, so series keep being created
          // while older ones are dropped.
          std::string pid = std::to_string(5 * pass + i);
          vec->WithLabelValues({pid}).Set(pass);
          present.push_back({pid});
        }
        // Keeping only this pass's pids removes the previous pass's series. On even passes the
        // first new pid is then removed as well.
        vec->KeepOnly(present);
        if (pass % 2 == 0) vec->Remove({std::to_string(5 * pass)});
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  renderer.join();
  // The last pass, 1999, is odd, so all five of its series remain: 5 per family and 10 in the
  // registry.
  EXPECT_EQ(a.SeriesCount(), 5u);
  EXPECT_EQ(registry.SeriesCount(), 10u);
}

// ---- The agent's gauges

// The HELP line of every exposed family, by name.
std::map<std::string, std::string> ExposedFamilies(const Registry& registry) {
  std::map<std::string, std::string> families;
  std::istringstream in(registry.Render());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("# HELP ")) continue;
    // "# HELP " is seven characters long, so the name runs from offset 7 to the next space. The
    // help is everything after that space, which may be empty.
    size_t space = line.find(' ', 7);
    families[line.substr(7, space - 7)] = line.substr(space + 1);
  }
  return families;
}

// Gives every gauge of the table a value, and every vec a series.
void SetAll(std::initializer_list<Gauge*> gauges, std::initializer_list<GaugeVec*> vecs) {
  for (Gauge* g : gauges) g->Set(1);
  for (GaugeVec* v : vecs) {
    // One "x" per label name keeps the value count equal to the vec's label count. This makes a
    // real series rather than the spare, and without a series the family would not be exposed.
    v->WithLabelValues(std::vector<std::string>(v->label_names().size(), "x")).Set(1);
  }
}

TEST(GaugesTest, RegistrationGroupsExposeExactlyTheirFamilies) {
  Gauges g;
  SetAll({&g.ProMemUsed, &g.ProMemFree, &g.ProMemUsedPercent, &g.ProMemFreePercent,
          &g.ProLoadAvg1Min, &g.ProLoadAvg5Min, &g.ProLoadAvg15Min, &g.ProOpenFileNumUsed,
          &g.ProOpenFileUsedPercent, &g.ProOpenFileNumMax, &g.ProAgentAddrResolution,
          &g.ProAgentRetry, &g.ProAgentRetryGray, &g.ProFillDataVolume},
         {&g.ProCpuUsage,
          &g.ProCpuIowait,
          &g.ProCpuIrq,
          &g.ProCpuSoftIrq,
          &g.ProcCpuIdle,
          &g.ProcCpuUser,
          &g.ProcCpuNice,
          &g.ProcCpuSystem,
          &g.ProcCpuSteal,
          &g.ProcCpuGuest,
          &g.ProCpuSoftIrqHigher50,
          &g.ProCpuSoftIrqHigher70,
          &g.ProCpuSoftIrqHigher85,
          &g.ProCpuSoftIrqHigher90,
          &g.ProDfFree,
          &g.ProDfUsed,
          &g.ProDfFreePercent,
          &g.ProDfUsedPercent,
          &g.ProInodesFree,
          &g.ProInodesUsed,
          &g.ProInodesFreePercent,
          &g.ProInodesUsedPercent,
          &g.ProIoReadRequests,
          &g.ProIoWriteRequests,
          &g.ProIoUtil,
          &g.ProIoReadBytes,
          &g.ProIoWriteBytes,
          &g.ProNetInBytes,
          &g.ProNetOutBytes,
          &g.ProNetInPercent,
          &g.ProNetOutPercent,
          &g.ProTcpConnCount,
          &g.ProTopProcessCpu,
          &g.ProTopProcessMem,
          &g.ProTopProcessOpenFile,
          &g.ProAgentStatus,
          &g.ProAgentUpdateStatus,
          &g.ProProcessCpu,
          &g.ProProcessMem,
          &g.ProProcessOpenFile,
          &g.ProProcessEtime,
          &g.ProProcessRss,
          &g.ProProcessAlive,
          &g.ProPortAlive,
          &g.ProKernelLogWarn,
          &g.ProPluginCurrentLatency,
          &g.ProPluginMaxLatency,
          &g.ProPluginFailNum,
          &g.TransferConnCreateNums,
          &g.HbsConnCreateNums});

  // Families that are set above but missing here, such as the memory, open-file and top-process
  // gauges, are not exposed after RegisterAtStart alone.
  std::map<std::string, std::string> at_start = {
      {"sys_host_cpu_usage", "node cpu usage"},
      {"sys_host_cpu_iowait", "node cpu iowait"},
      {"sys_host_cpu_irq", "node cpu irq"},
      {"sys_host_cpu_softirq", "node cpu softirq"},
      {"sys_host_cpu_idle", "node cpu idle"},
      {"sys_host_cpu_user", "node cpu user"},
      {"sys_host_cpu_nice", "node cpu nice"},
      {"sys_host_cpu_system", "node cpu system"},
      {"sys_host_cpu_steal", "node cpu steal"},
      {"sys_host_cpu_guest", "node cpu guest"},
      {"sys_host_disk_io_read_requests", "node disk read iops"},
      {"sys_host_disk_io_write_requests", "node disk write iops"},
      {"sys_host_disk_io_util", "node disk io util"},
      {"sys_host_disk_df_free", "node disk df free"},
      {"sys_host_disk_df_used", "node disk df used"},
      {"sys_host_disk_df_free_percent", "node disk df free percent"},
      {"sys_host_disk_df_used_percent", "node disk df used percent"},
      {"sys_host_disk_inodes_free", "node disk inodes free"},
      {"sys_host_disk_inodes_used", "node disk inodes used"},
      {"sys_host_disk_inodes_free_percent", "node disk inodes free percent"},
      {"sys_host_disk_inodes_used_percent", "node disk inodes used percent"},
      {"sys_host_disk_io_read_bytes", "node disk io read bytes"},
      {"sys_host_disk_io_Write_bytes", "node disk io write bytes"},
      {"sys_host_net_in_bytes", "node net in bytes"},
      {"sys_host_net_out_bytes", "node net out bytes"},
      {"sys_host_net_in_percent", "node net in percent"},
      {"sys_host_net_out_percent", "node net out percent"},
      {"sys_host_loadavg1min", "node load avg 1 min"},
      {"sys_host_loadavg5min", "node load avg 5 min"},
      {"sys_host_loadavg15min", "node load avg 15 min"},
      {"sys_host_plugin_current_latency", "node plugin current latency"},
      {"sys_host_plugin_max_latency", "node plugin max latency"},
      {"sys_host_plugin_fail_num", "node plugin fail number"},
      {"sys_host_process_alive", ""},
      {"transfer_connections_create", "connections create nums"},
      {"heartbeat_connections_create", "connections create nums"},
  };
  Registry registry;
  ASSERT_TRUE(g.RegisterAtStart(registry).ok());
  EXPECT_EQ(ExposedFamilies(registry), at_start);

  ASSERT_TRUE(g.RegisterMemory(registry).ok());
  std::map<std::string, std::string> with_memory = at_start;
  with_memory.insert({{"sys_host_memory_used", "node memory used"},
                      {"sys_host_memory_free", "node memory free"},
                      {"sys_host_memory_used_percent", "node memory used percent"},
                      {"sys_host_memory_free_percent", "node memory free percent"}});
  EXPECT_EQ(ExposedFamilies(registry), with_memory);

  // Registering the memory group a second time fails with kAlreadyExists and leaves the exposed
  // families unchanged.
  EXPECT_EQ(g.RegisterMemory(registry).code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(ExposedFamilies(registry), with_memory);
}

TEST(GaugesTest, LabelsAndNamesOfTheSeriesCollectorsSet) {
  Gauges g;
  Registry registry;
  ASSERT_TRUE(g.RegisterAtStart(registry).ok());
  // 16384000 has decimal exponent 7, so it renders as 1.6384e+07.
  g.ProIoWriteBytes.WithLabelValues({"sda"}).Set(16384000);
  g.ProDfUsed.WithLabelValues({"/dev/sda1", "/"}).Set(1);
  // An empty pid still makes a series; it prints as pid="" and sorts before process.
  g.ProProcessAlive.WithLabelValues({"sshd", ""}).Set(0);
  // An = inside a label value is only text within the quotes.
  g.ProPluginFailNum.WithLabelValues({"plugin=a.sh"}).Set(3);
  g.TransferConnCreateNums.WithLabelValues({"TransferCreate"}).Set(2);

  std::string text = registry.Render();
  for (const char* line : {
           "sys_host_disk_io_Write_bytes{device=\"sda\"} 1.6384e+07\n",
           "sys_host_disk_df_used{device=\"/dev/sda1\",mount=\"/\"} 1\n",
           "sys_host_process_alive{pid=\"\",process=\"sshd\"} 0\n",
           "sys_host_plugin_fail_num{plugin=\"plugin=a.sh\"} 3\n",
           "transfer_connections_create{connections=\"TransferCreate\"} 2\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

}  // namespace
}  // namespace agent::metrics
