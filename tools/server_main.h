// The command-line front our stand-alone servers share: the common flags (-listen HOST, -port,
// -record, -fail-all, -fail-next N, -stall-ms N, -stats-seconds N, -zk CONNSTR -ns PATH,
// -announce-ip IP), the common
// standard-input commands ("fail-all on|off", "fail-next N", "stall-ms N", "stop", "start",
// "stats", "quit"), the announcement in ZooKeeper and the serving loop. Each server adds its own
// flags and commands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sink_server.h"

namespace agent::tools {

class ServerMain {
 public:
  // `what` names the server in its lines ("transfer sink"); `port` and `stats_seconds` are the
  // defaults.
  ServerMain(std::string what, int port, int stats_seconds);

  // A server's own flag that takes a value, or a switch without one.
  void Flag(const std::string& name, std::function<void(const std::string&)> set);
  void Switch(const std::string& name, std::function<void()> set);
  // A server's own standard-input command; it gets the command's first argument.
  void Command(const std::string& name, std::function<void(const std::string&)> run);

  // Parses the command line; false after printing what is wrong.
  bool Parse(int argc, char** argv);
  const std::string& record() const { return record_; }
  const std::string& listen() const { return listen_; }

  // Applies the common switches to `sink`, starts it, announces it when asked, and serves until
  // SIGINT, SIGTERM or "quit". `print_stats` runs on "stats", every -stats-seconds while
  // `progress` changes, and at the end. Returns the process's exit status.
  int Serve(SinkServer& sink, const std::function<void()>& print_stats,
            const std::function<int64_t()>& progress);

 private:
  void RunCommand(SinkServer& sink, const std::string& line,
                  const std::function<void()>& print_stats);

  const std::string what_;
  int port_;
  int stats_seconds_;
  std::string listen_ = "127.0.0.1";
  std::string record_, zk_, ns_, announce_ip_;
  bool fail_all_ = false;
  int64_t fail_next_ = 0, stall_ms_ = 0;
  std::map<std::string, std::function<void(const std::string&)>> flags_;
  std::map<std::string, std::function<void()>> switches_;
  std::map<std::string, std::function<void(const std::string&)>> commands_;
};

}  // namespace agent::tools
