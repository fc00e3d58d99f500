/*
 * Tests the agent's self-metrics collector against the real host. getPid is first checked against
 * scripted pgrep replies, then against real copies of sleep installed under the updater's path.
 * AgentMetrics is checked with none, one and two such copies running, together with the gauges it
 * sets. FilledDataMetrics is checked in whole MiB, matched against du -b. CheckAddr and
 * AgentAddrResolution are checked against a local HTTP server and a closed port.
 */
#include "collectors/agent_self.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/file.h"
#include "common/parse.h"
#include "exec/command.h"
#include "fake_clock.h"
#include "fake_runner.h"
#include "free_port.h"
#include "log_capture.h"
#include "metrics/gauges.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Flattens a collect result into (metric, value) pairs in their order. It dereferences the result,
// so it must be given a present one.
std::vector<std::pair<std::string, double>> Values(const model::CollectResult& r) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& mv : *r) out.emplace_back(mv->metric(), mv->value());
  return out;
}

std::shared_ptr<exec::Child> StartCopy(const std::string& program) {
  auto child = std::make_shared<exec::Child>();
  exec::CommandSpec command;
  command.path = program;
  // The program is a copy of sleep, so "300" keeps it alive for 300 seconds, longer than the test
  // needs. EXPECT is used because ASSERT cannot return a value.
  command.argv = {program, "300"};
  EXPECT_TRUE(child->Start(command).ok());
  return child;
}

// Polls getPid until `done` holds for its answer (a started program needs a moment to exec).
absl::StatusOr<std::string> PollUpdater(
    common::Random& random, const std::function<bool(const absl::StatusOr<std::string>&)>& done) {
  absl::StatusOr<std::string> got = getPid(exec::RealRunner(), random);
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !done(got) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    got = getPid(exec::RealRunner(), random);
  }
  return got;
}

// What pgrep's output and end make of the updater's pid; the real pgrep runs in the test below.
TEST(GetPid, PgrepOutcomes) {
  struct Case {
    std::string name;
    exec::CommandOutput reply;
    std::string want;  // the pid, or the error's message
  };
  // The third reply field is true only in the time-out case. That case shows a time-out wins even
  // over a pid already written.
  const Case cases[] = {
      {"one process", {" 41\n", absl::OkStatus(), false}, "41"},
      {"none: pgrep exits 1 with no output",
       {"", absl::UnknownError("exit status 1"), false},
       "process not exist"},
      {"two", {"41\n42\n", absl::OkStatus(), false}, "multiple process"},
      {"time-out, even with a pid already written",
       {"41\n", absl::OkStatus(), true},
       "pgrep: timeout, killed"},
  };
  for (const Case& c : cases) {
    testing::FakeRunner run;
    run.Reply("pgrep -f agent-update/bin/agent-update", c.reply);
    common::RealRandom random;
    absl::StatusOr<std::string> got = getPid(run, random, 2s);
    EXPECT_EQ(got.ok() ? *got : std::string(got.status().message()), c.want) << c.name;
    ASSERT_EQ(run.calls().size(), 1u) << c.name;
    // The timeout handed to getPid reaches the runner unchanged, and pgrep is run exactly once.
    EXPECT_EQ(run.calls()[0].timeout, 2s) << c.name;
  }
}

TEST(AgentMetrics, NoneOneAndTwoUpdaterProcesses) {
  // Updaters are copies of sleep installed where the updater lives.
  TempDir dir;
  // The path ends in "agent-update/bin/agent-update" so that the real "pgrep -f" pattern matches
  // the copy's command line.
  const std::string program = dir.Join("agent-update/bin/agent-update");
  std::filesystem::create_directories(dir.Join("agent-update/bin"));
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  common::HostPaths host("/");
  ProcFs fs(host);
  testing::FakeClock clock;
  common::RealRandom random;
  const int32_t self = static_cast<int32_t>(::getpid());
  testing::FakeRunner ps;
  ProcessCpu cpu(
      fs, clock, self, [&] { return getPid(exec::RealRunner(), random); }, ps, random);
  config::ConfigStore config;
  metrics::Gauges gauges;
  std::atomic<int64_t> retry{3}, gray{0};
  AgentSelf agent(
      config, gauges, cpu, self, [&] { return getPid(exec::RealRunner(), random); },
      RetryCounters{retry, gray}, [spool = dir.Join("spool")] { return spool; });
  // Seeds the CPU map for this process, so the agent's usage reads 7.5 without a measurement.
  cpu.addProcessStat(self, 7.5);

  {
    testing::LogCapture logs;
    // The test needs the host to run no process matching the pattern, or the counts below are off.
    ASSERT_EQ(getPid(exec::RealRunner(), random).status().message(), "process not exist");
    auto got = Values(agent.AgentMetrics());
    // With no updater, only the three agent metrics come out, and the pid failure is logged.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<std::string, double>{"sys.host.agent.alive", 1}));
    EXPECT_EQ(got[1], (std::pair<std::string, double>{"sys.host.agent.cpu.usage", 7.5}));
    EXPECT_EQ(got[2].first, "sys.host.agent.memory.used");
    EXPECT_GT(got[2].second, 0);  // this test binary's resident memory, in MiB
    EXPECT_TRUE(
        logs.Contains("[funcs][AgentMetrics] get agent update pid failed: process not exist"));
    EXPECT_EQ(gauges.ProAgentStatus.WithLabelValues({"cpu"}).Value(), 7.5);
    EXPECT_EQ(gauges.ProAgentStatus.WithLabelValues({"alive"}).Value(), 1);
  }

  auto first = StartCopy(program);
  absl::StatusOr<std::string> one =
      PollUpdater(random, [](const absl::StatusOr<std::string>& r) { return r.ok(); });
  ASSERT_TRUE(one.ok()) << one.status();
  EXPECT_EQ(*one, std::to_string(first->pid()));
  {
    testing::LogCapture logs;
    // With one updater there are five metrics. Its usage is 0 until its pid has a stat.
    auto got = Values(agent.AgentMetrics());  // not measured yet: 0, and the line says so
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], (std::pair<std::string, double>{"sys.host.agentupdate.cpu.usage", 0}));
    EXPECT_EQ(got[4].first, "sys.host.agentupdate.memory.used");
    EXPECT_TRUE(
        logs.Contains("[funcs][AgentMetrics] get agent update cpu by pid failed: "
                      "[getProcessStat] GProcessCPUMap no this pid"));
    cpu.addProcessStat(first->pid(), 2.25);
    got = Values(agent.AgentMetrics());
    // The sent value is kept to one decimal place (2.25 gives 2.2), while the gauge holds the raw
    // 2.25.
    EXPECT_EQ(got[3], (std::pair<std::string, double>{"sys.host.agentupdate.cpu.usage", 2.2}));
    EXPECT_EQ(gauges.ProAgentUpdateStatus.WithLabelValues({"cpu"}).Value(), 2.25);
  }

  auto second = StartCopy(program);
  // Polls until pgrep sees both copies, since the second needs a moment to exec.
  absl::StatusOr<std::string> two = PollUpdater(random, [](const absl::StatusOr<std::string>& r) {
    return !r.ok() && r.status().message() == "multiple process";
  });
  EXPECT_EQ(two.status().message(), "multiple process");
  {
    testing::LogCapture logs;
    EXPECT_EQ(Values(agent.AgentMetrics()).size(), 3u);
    EXPECT_TRUE(
        logs.Contains("[funcs][AgentMetrics] get agent update pid failed: multiple process"));
    // The updater's series do not outlive the reading they came from.
    EXPECT_EQ(gauges.ProAgentUpdateStatus.SeriesCount(), 0u);
  }
}

// Writes a file of `size` bytes (sparse: du -b counts the apparent size).
void Sized(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file without writing, so the file is sparse and its apparent size equals
  // `size`.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(FilledDataMetrics, SizeOfASpoolWhosePathHoldsABlankAndQuotes) {
  TempDir root;
  // The name holds a blank, both kinds of quote and a command substitution, so the size is right
  // only if the path is taken literally.
  const std::string spool = root.Join("spool dir 'x\" $(false)");
  std::filesystem::create_directories(spool);
  common::HostPaths host("/");
  ProcFs fs(host);
  testing::FakeClock clock;
  testing::FakeRunner ps;
  common::RealRandom random;
  ProcessCpu cpu(
      fs, clock, 1, [] { return absl::NotFoundError("x"); }, ps, random);
  config::ConfigStore config;
  metrics::Gauges gauges;
  std::atomic<int64_t> retry{0}, gray{0};
  auto collector = [&](const std::string& dir) {
    return std::make_unique<AgentSelf>(
        config, gauges, cpu, 1, [] { return absl::NotFoundError("x"); }, RetryCounters{retry, gray},
        [dir] { return dir; });
  };

  // 5 767 168 bytes of files: 5.5 MiB, sent as 5.
  Sized(spool + "/a", 5 * 1024 * 1024);
  Sized(spool + "/b", 512 * 1024);
  auto got = Values(collector(spool)->FilledDataMetrics());
  // 5 767 168 / 1 048 576 = 5.5, and the gauge gets the same whole 5 as the metric.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"sys.host.filled.data.volume", 5}}));
  EXPECT_EQ(gauges.ProFillDataVolume.Value(), 5);

  // Below a subdirectory, with a file linked twice: still the one total "du -b" gives.
  std::filesystem::create_directories(spool + "/sub");
  Sized(spool + "/sub/c", 700 * 1024);
  std::filesystem::create_hard_link(spool + "/sub/c", spool + "/c-again");
  auto du = std::make_shared<exec::Child>();
  exec::CommandSpec command;
  command.path = "/usr/bin/du";
  command.argv = {"du", "-bs", spool};
  ASSERT_TRUE(du->Start(command).ok());
  ASSERT_TRUE(exec::CmdRunWithTimeout(du, 10s, 0).err.ok());
  absl::StatusOr<uint64_t> bytes = DirectoryBytes(spool);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  // du -b counts the hard-linked file once and includes the directories' own sizes. DirectoryBytes
  // must match du's total byte for byte: 5 767 168 + 716 800 file bytes plus the directory
  // entries.
  EXPECT_EQ(std::to_string(*bytes), std::string(common::Fields(du->Stdout())[0]));
  // About 6.2 MiB, sent as 6.
  EXPECT_EQ(Values(collector(spool)->FilledDataMetrics())[0].second, 6);

  // No spool directory: 0.
  EXPECT_EQ(Values(collector(root.Join("none"))->FilledDataMetrics())[0].second, 0);
}

TEST(CheckAddr, AnyAnswerCountsAndNothingElse) {
  httplib::Server server;
  // Every GET gets a 404 with a 1 MiB body, so CheckAddr must count any HTTP answer as reachable,
  // whatever its status.
  server.Get("/.*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(1 << 20, 'x'), "text/plain");  // a body that is not read
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  // Waits up to 10 seconds for the server thread to start listening before probing it.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !server.is_running() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  // A port that was free a moment ago: nothing listens there.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/";

  const std::string answering = "http://127.0.0.1:" + std::to_string(port) + "/plugins/";
  EXPECT_TRUE(CheckAddr(answering));
  EXPECT_FALSE(CheckAddr(closed));
  // An empty string and a malformed URL are both unreachable rather than errors.
  EXPECT_FALSE(CheckAddr(""));
  EXPECT_FALSE(CheckAddr("not a url"));

  common::HostPaths host("/");
  ProcFs fs(host);
  testing::FakeClock clock;
  testing::FakeRunner ps;
  common::RealRandom random;
  ProcessCpu cpu(
      fs, clock, 1, [] { return absl::NotFoundError("x"); }, ps, random);
  config::ConfigStore config;
  metrics::Gauges gauges;
  std::atomic<int64_t> retry{0}, gray{0};
  AgentSelf agent(
      config, gauges, cpu, 1, [] { return absl::NotFoundError("x"); }, RetryCounters{retry, gray},
      [] { return std::string("spool"); });
  // The metric is 0 when the configured plugin.wget address answers and 1 when it does not. The
  // config is re-read on each call.
  for (const auto& [wget, want] : {std::pair{answering, 0.0}, std::pair{closed, 1.0}}) {
    config.Update([&](config::GlobalConfig& c) { c.plugin.wget = wget; });
    EXPECT_EQ(
        Values(agent.AgentAddrResolution()),
        (std::vector<std::pair<std::string, double>>{{"sys.host.agent.addr.resolution", want}}))
        << wget;
    EXPECT_EQ(gauges.ProAgentAddrResolution.Value(), want);
  }
  // The server is stopped first so that listen_after_bind returns and the thread can be joined.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace agent::collectors
