// A /proc tree written from a few process descriptions, for the readers of per-process files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace agent::testing {

struct FakeProcess {
  int32_t pid = 0;
  std::string comm = "proc";
  char state = 'S';
  int32_t ppid = 1;
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t starttime = 0;  // ticks after boot
  uint64_t rss_pages = 0;
  // The raw cmdline file: arguments each followed by a NUL ("" for a kernel thread).
  std::string cmdline = {};
  int fds = 0;
  int threads = 1;  // task entries
  int64_t uid = 0;
};

// Arguments as the kernel lays them out in cmdline.
inline std::string Args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

inline std::string StatLine(const FakeProcess& p) {
  // Fields 1..24 of proc(5), the rest cut off as the parser does not need them.
  return std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " + std::to_string(p.ppid) +
         " 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(p.utime) + " " + std::to_string(p.stime) +
         " 0 0 20 0 " + std::to_string(p.threads) + " 0 " + std::to_string(p.starttime) +
         " 1000000 " + std::to_string(p.rss_pages) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

// Writes /proc/<pid>/{stat,status,cmdline,statm,fd/,task/} for `p` under `root`.
inline void WriteProcess(const TempDir& root, const FakeProcess& p,
                         const std::string& proc = "proc") {
  namespace fs = std::filesystem;
  std::string dir = proc + "/" + std::to_string(p.pid) + "/";
  root.Write(dir + "stat", StatLine(p));
  root.Write(dir + "status", "Name:\t" + p.comm + "\nState:\t" + std::string(1, p.state) +
                                 " (x)\nPPid:\t" + std::to_string(p.ppid) + "\nUid:\t" +
                                 std::to_string(p.uid) + "\t0\t0\t0\n");
  root.Write(dir + "cmdline", p.cmdline);
  root.Write(dir + "statm", "1000 " + std::to_string(p.rss_pages) + " 10 1 0 50 0\n");
  fs::create_directories(root.Join(dir + "fd"));
  for (int i = 0; i < p.fds; ++i) {
    fs::create_symlink("/dev/null", root.Join(dir + "fd/" + std::to_string(i)));
  }
  for (int t = 0; t < p.threads; ++t) {
    fs::create_directories(root.Join(dir + "task/" + std::to_string(p.pid + t)));
  }
}

}  // namespace agent::testing
