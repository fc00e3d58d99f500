// The real agent binary for end-to-end tests: a configuration with safe defaults and the run of
// one agent on it.
//
// AgentConfig starts from a configuration that runs here without anything else (fixed loopback
// address, no ZooKeeper, transfer off, logs under the test's directory) and lets a test change any
// section but two things: the control-group caps stay off, and the host root stays a fixture tree
// or a tree inside the test's directory. An attempt to change either fails the test and leaves
// the safe value in place, so no run of the agent touches this machine's control groups.
//
// E2eAgent writes the configuration, starts the agent in the test's directory, waits for what it
// prints, and stops it with SIGTERM; a run still going at the end is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::testing {

// Every collector group on a one-second interval, for the "interval" section.
inline constexpr char kEveryGroupEachSecond[] =
    R"({"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1})";

class AgentConfig {
 public:
  // The defaults: ip 127.0.0.1, no ZooKeeper, the host_basic fixture as host root, transfer off,
  // logs in <dir>/log with prefix "agent" at INFO, small package batches, caps off.
  explicit AgentConfig(const TempDir& dir);

  // Merges `json` into the top-level key `key`: an object is merged member by member into the
  // object there (recursively), any other value replaces it. "hostroot" goes through HostRoot;
  // caps switched on in "limit" fail the test and stay off.
  AgentConfig& Set(const std::string& key, const std::string& json);
  AgentConfig& Ip(const std::string& ip);
  AgentConfig& Zk(const std::string& connstr);
  // A fixture tree or a tree inside the test's directory; anything else ("/", "", a link out of
  // the directory) fails the test and keeps the current root.
  AgentConfig& HostRoot(const std::string& root);
  // This machine seen through <dir>/host (see host_view.h), laid out on first use.
  AgentConfig& HostView();
  // The one way to run with the caps on: copies the control-group fixture `fixture` to
  // <dir>/host and makes that the host root for good, so every group file the agent writes is a
  // plain file of the test's own tree. `limits` ({"cpu": 10, "memory": 64}) joins "limit".
  AgentConfig& CapsOnCopiedFixture(const std::string& fixture, const std::string& limits);

  const std::string& dir() const { return dir_; }
  // The log directory the configuration names.
  std::string LogDir() const;
  const std::string& host_root() const { return host_root_; }
  // The configuration as JSON text, with the checked host root and the caps off (but on a
  // copied fixture hierarchy).
  std::string Text() const;
  // Writes Text() to `path` (default <dir>/cfg.json) and returns the path.
  std::string Write(const std::string& path = "") const;

 private:
  std::string dir_;
  std::string host_root_;
  // Set by CapsOnCopiedFixture: the caps' settings, and the root they were granted for.
  std::string caps_limits_;
  std::string caps_root_;
  // Top-level keys in order, each with its value as JSON text.
  std::vector<std::pair<std::string, std::string>> members_;
};

class E2eAgent {
 public:
  // How the agent is started, when not the usual way (AGENT_BINARY -c <dir>/cfg.json).
  class Options {
   public:
    // The binary, or a link to it.
    Options& Program(std::string path) {
      program_ = std::move(path);
      return *this;
    }
    // Where the configuration is written.
    Options& ConfigPath(std::string path) {
      config_path_ = std::move(path);
      return *this;
    }
    // Starts the program without -c, so that it looks for its configuration itself.
    Options& WithoutConfigFlag() {
      config_flag_ = false;
      return *this;
    }
    // An environment entry ("NAME=value") replacing the inherited one of its name.
    Options& Env(std::string entry) {
      env_.push_back(std::move(entry));
      return *this;
    }

   private:
    friend class E2eAgent;
    std::string program_ = AGENT_BINARY;
    std::string config_path_;
    bool config_flag_ = true;
    std::vector<std::string> env_;
  };

  // Writes `config` and starts the agent in the configuration's directory.
  explicit E2eAgent(const AgentConfig& config) : E2eAgent(config, Options{}) {}
  E2eAgent(const AgentConfig& config, Options options);
  E2eAgent(const E2eAgent&) = delete;
  E2eAgent& operator=(const E2eAgent&) = delete;

  Subprocess& process() { return process_; }
  pid_t pid() const { return process_.pid(); }
  const std::string& config_path() const { return config_path_; }
  std::string Stdout() const { return process_.Stdout(); }
  std::string Stderr() const { return process_.Stderr(); }
  // The lines of the agent's own log files ("agent*" in the log directory; not fatal.log).
  std::string Logs() const;

  // Polls standard output for `text` until `timeout`; a failure names the text and shows what
  // the agent printed.
  ::testing::AssertionResult Printed(const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The start line, after which the agent handles signals itself.
  ::testing::AssertionResult Started(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Printed("start agent success", timeout);
  }
  // Sends SIGTERM and waits: the exit status (128 + signal for a signal), or absent if the agent
  // still runs at the deadline.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::vector<std::string> Argv(const Options& options) const;

  std::string config_path_;
  std::string log_dir_;
  Subprocess process_;
};

}  // namespace agent::testing
