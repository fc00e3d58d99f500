/*
 * Tests the procfs readers in two layers: plain parsers that turn the text of /proc/<pid>/stat,
 * status and cmdline and of host-wide files into values, and ProcFs, which reads those files under
 * a HostPaths root and converts them to bytes, seconds and milliseconds using the ProcUnits it is
 * given. The fake-tree test writes a process with WriteProcess into a temporary root, so each
 * expected number can be derived from the FakeProcess fields. The last test reads this test's own
 * process on the real host, where exact values are unknown and only bounds and relations are
 * checked.
 */
#include "collectors/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_proc.h"
#include "temp_dir.h"

namespace agent::collectors {
namespace {

using testing::Args;
using testing::FakeProcess;
using testing::TempDir;
using testing::WriteProcess;

// A line of this machine's /proc/<pid>/stat, with a name that holds blanks and parentheses.
constexpr std::string_view kStat =
    "4242 (my (odd) name) S 17 4242 4242 0 -1 4194560 1520 0 0 0 250 31 0 0 20 0 3 0 "
    "987654 12345678 2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ParsePidStat, ReadsFieldsAroundANameWithBlanksAndParentheses) {
  // The name contains ") " itself, so comm comes out whole, and the fields after it line up, only
  // if the name is taken to end at the last closing parenthesis.
  absl::StatusOr<PidStat> st = ParsePidStat(kStat);
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->pid, 4242);
  EXPECT_EQ(st->comm, "my (odd) name");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 17);
  EXPECT_EQ(st->utime, 250u);
  EXPECT_EQ(st->stime, 31u);
  EXPECT_EQ(st->num_threads, 3);
  EXPECT_EQ(st->starttime, 987654u);
  EXPECT_EQ(st->rss, 2048);
}

TEST(ParsePidStat, RejectsTextItCannotTrust) {
  for (std::string_view text : {
           std::string_view(""),
           std::string_view("12 (name S 1 2 3"),  // no closing parenthesis
           std::string_view("12 (x) S 1 2 3 4"),  // cut short
           std::string_view("x (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 100 3"),
           std::string_view("12 (x) S 1 1 1 0 -1 0 0 0 0 0 1y 1 0 0 20 0 1 0 5 100 3"),
           std::string_view("12 (x) SS 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 100 3"),
       }) {
    // The last four rejected lines differ from the accepted line at the end in one field each: a
    // non-numeric pid, a non-numeric utime ("1y") and a two-letter state.
    EXPECT_FALSE(ParsePidStat(text).ok()) << text;
  }
  // This is the same field layout with every field valid, so each rejection above comes from its
  // one broken field alone.
  EXPECT_TRUE(ParsePidStat("12 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 100 3").ok());
}

TEST(ParsePidStatus, StateLetterRealUidAndParent) {
  PidStatus s = ParsePidStatus(
      "Name:\tsleep me\nUmask:\t0022\nState:\tD (disk sleep)\nTgid:\t9\nPPid:\t2\n"
      "Uid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
  EXPECT_EQ(s.name, "sleep me");
  EXPECT_EQ(s.state, 'D');
  EXPECT_EQ(s.ppid, 2);
  // The Uid line lists four ids, and the first (1000) is the one taken, not the zeros after it.
  EXPECT_EQ(s.uid, 1000);

  // Parsing status never fails: an empty State gives 0 and an unparsable Uid gives -1, so callers
  // must check for those values.
  PidStatus bare = ParsePidStatus("Name:\tx\nState:\t\nUid:\tzz\n");
  EXPECT_EQ(bare.state, 0);
  EXPECT_EQ(bare.uid, -1);
}

TEST(ParseCmdline, ArgumentsAsTheKernelWritesThem) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Arguments are split on NUL. Empty text gives no arguments, text with no NUL is one argument,
  // and empty arguments in any position are kept.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {Args({"/usr/sbin/nginx", "-g", "daemon off;"}),
            {"/usr/sbin/nginx", "-g", "daemon off;"}},
           {"nginx: worker process", {"nginx: worker process"}},  // rewritten, no NUL at all
           {Args({"", "x"}), {"", "x"}},                          // empty first argument
           {Args({"a", "", "b"}), {"a", "", "b"}},
       }) {
    EXPECT_EQ(ParseCmdline(c.text), c.want);
  }
}

TEST(ParseHostFiles, BootTimePidMaxAndStatm) {
  // Boot time comes from the btime line, wherever it sits among the other lines, and text without
  // that line is an error.
  EXPECT_EQ(*ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_FALSE(ParseBootTime("cpu  1 2 3\n").ok());
  EXPECT_EQ(*ParsePidMax(" 32768\n"), 32768u);
  EXPECT_FALSE(ParsePidMax("").ok());
  // A pid_max of zero is rejected like empty text, so a successful result is always at least 1. A
  // leading blank is accepted.
  EXPECT_FALSE(ParsePidMax("0\n").ok());
  // The second statm field (resident pages) is returned, and a line with fewer fields is an error.
  EXPECT_EQ(*ParseStatmResident("5000 321 10 1 0 50 0\n"), 321u);
  EXPECT_FALSE(ParseStatmResident("5000\n").ok());
}

TEST(ProcFs, ReadsAProcessUnderTheHostRootWithItsUnits) {
  TempDir root;
  root.Write("proc/stat", "cpu  1 2 3\nbtime 1000\n");
  root.Write("proc/sys/kernel/pid_max", "4194304\n");
  // proc/self and proc/meminfo sit beside the process directories, yet Pids lists only 7 and 31,
  // so entries whose names are not numbers are left out.
  root.Write("proc/self/stat", "not a process");
  root.Write("proc/meminfo", "MemTotal: 1 kB\n");
  FakeProcess p{.pid = 31,
                .comm = "worker",
                .utime = 150,
                .stime = 50,
                .starttime = 2550,
                .rss_pages = 10,
                .cmdline = Args({"/bin/worker", "-x"}),
                .fds = 3,
                .threads = 2};
  WriteProcess(root, p);
  WriteProcess(root, FakeProcess{.pid = 7});
  // Not a link: a descriptor entry whose link cannot be read is not counted.
  root.Write("proc/31/fd/junk", "");

  common::HostPaths paths(root.path());
  ProcFs fs(paths, ProcUnits{.clock_ticks = 50, .page_size = 1024});
  EXPECT_EQ(*fs.Pids(), (std::vector<int32_t>{7, 31}));
  // TaskIds takes the pid as text and lists one entry per thread, giving 2 for threads = 2.
  EXPECT_EQ(fs.TaskIds("31")->size(), 2u);
  EXPECT_EQ(fs.Stat(31)->comm, "worker");
  EXPECT_EQ(fs.Status(31)->state, 'S');
  EXPECT_EQ(*fs.Cmdline(31), (std::vector<std::string>{"/bin/worker", "-x"}));
  // rss_pages 10 times the page_size of 1024 from ProcUnits, not this machine's page size.
  EXPECT_EQ(*fs.RssBytes(31), 10u * 1024);
  EXPECT_EQ(*fs.NumFds(31), 3);
  EXPECT_DOUBLE_EQ(*fs.CpuSeconds(31), 4.0);                 // 200 ticks at 50 per second
  EXPECT_EQ(*fs.CreateTimeMs(31), 1000 * 1000 + 51 * 1000);  // boot + 2550 / 50 s
  EXPECT_EQ(*fs.PidMax(), 4194304u);

  absl::StatusOr<std::vector<std::string>> gone = fs.Cmdline(99);
  // A pid with no directory is reported as NotFound, so callers can tell a process that has exited
  // from a read error.
  EXPECT_TRUE(absl::IsNotFound(gone.status())) << gone.status();
}

TEST(ProcFs, ReadsThisProcessOnTheRealHost) {
  common::HostPaths paths("/");
  ProcFs fs(paths);
  int32_t self = static_cast<int32_t>(::getpid());
  absl::StatusOr<PidStat> st = fs.Stat(self);
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->ppid, static_cast<int32_t>(::getppid()));
  EXPECT_GT(*fs.RssBytes(self), 0u);
  EXPECT_GE(*fs.NumFds(self), 3);
  // The process is running while it reads its own status, so the state is always 'R'.
  EXPECT_EQ(fs.Status(self)->state, 'R');
  absl::StatusOr<int64_t> started = fs.CreateTimeMs(self);
  ASSERT_TRUE(started.ok()) << started.status();
  // Start time must not lie in the future, and must fall within the last hour, which bounds how
  // long the test binary can have run.
  EXPECT_LE(*started / 1000, static_cast<int64_t>(::time(nullptr)));
  EXPECT_GT(*started / 1000, static_cast<int64_t>(::time(nullptr)) - 3600);
}

}  // namespace
}  // namespace agent::collectors
