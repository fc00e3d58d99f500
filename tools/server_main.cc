/*
 * Runs one of the stand-alone sink servers from the command line. The constructor registers the
 * common flags into maps that callers may extend, and Parse applies argv against them. Serve
 * pushes the settings into a SinkServer, starts it and optionally announces it in ZooKeeper. It
 * then runs ServeLoop, feeding each input line to RunCommand and printing stats periodically only
 * when progress moved. The announcer lives in Serve's scope, so the announcement ends when Serve
 * returns.
 */
#include "server_main.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "name_announce.h"
#include "serve_loop.h"

namespace agent::tools {
namespace {

void PrintError(const absl::Status& st) {
  std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
}

bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

}  // namespace

ServerMain::ServerMain(std::string what, int port, int stats_seconds)
    : what_(std::move(what)), port_(port), stats_seconds_(stats_seconds) {
  Flag("-listen", [this](const std::string& v) { listen_ = v; });
  // atoi gives 0, with no error, for text that is not a number.
  Flag("-port", [this](const std::string& v) { port_ = std::atoi(v.c_str()); });
  Flag("-record", [this](const std::string& v) { record_ = v; });
  Switch("-fail-all", [this] { fail_all_ = true; });
  Flag("-fail-next", [this](const std::string& v) { fail_next_ = std::atoll(v.c_str()); });
  Flag("-stall-ms", [this](const std::string& v) { stall_ms_ = std::atoll(v.c_str()); });
  Flag("-stats-seconds", [this](const std::string& v) { stats_seconds_ = std::atoi(v.c_str()); });
  Flag("-zk", [this](const std::string& v) { zk_ = v; });
  Flag("-ns", [this](const std::string& v) { ns_ = v; });
  Flag("-announce-ip", [this](const std::string& v) { announce_ip_ = v; });
}

void ServerMain::Flag(const std::string& name, std::function<void(const std::string&)> set) {
  // A later registration of the same name replaces the earlier one, so a caller may override these
  // defaults.
  flags_[name] = std::move(set);
}

void ServerMain::Switch(const std::string& name, std::function<void()> set) {
  switches_[name] = std::move(set);
}

void ServerMain::Command(const std::string& name, std::function<void(const std::string&)> run) {
  commands_[name] = std::move(run);
}

bool ServerMain::Parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Switches are looked up first, so a name in both maps acts as a switch.
    if (auto s = switches_.find(a); s != switches_.end()) {
      s->second();
    } else if (auto f = flags_.find(a); f != flags_.end()) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: %s\n", a.c_str());
        return false;
      }
      // The next argument is taken as the value whatever it looks like: "-port -record" sets the
      // port from the text "-record".
      f->second(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown flag: %s\n", a.c_str());
      return false;
    }
  }
  // Both or neither must be given.
  if (zk_.empty() != ns_.empty()) {
    std::fprintf(stderr, "-zk and -ns go together\n");
    return false;
  }
  // Agents dial the announced address: a wildcard is no address to dial.
  if (announce_ip_.empty()) announce_ip_ = listen_;
  // Checked only when announcing; without -zk a wildcard listen address is accepted.
  if (!zk_.empty() && IsWildcard(announce_ip_)) {
    std::fprintf(stderr, "-listen %s: give -announce-ip, the address agents reach this host by\n",
                 listen_.c_str());
    return false;
  }
  return true;
}

void ServerMain::RunCommand(SinkServer& sink, const std::string& line,
                            const std::function<void()>& print_stats) {
  // Only the first two whitespace-separated words count: anything after them is ignored, and a
  // missing word is empty.
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  if (cmd == "fail-all") {
    // Any argument but "on", or none, turns failing off.
    sink.FailAll(arg == "on");
  } else if (cmd == "fail-next") {
    sink.FailNext(std::atoll(arg.c_str()));
  } else if (cmd == "stall-ms") {
    sink.Stall(std::chrono::milliseconds(std::atoll(arg.c_str())));
  } else if (cmd == "stop") {
    sink.Stop();
  } else if (cmd == "start") {
    if (auto st = sink.Start(); !st.ok()) PrintError(st);
  } else if (cmd == "stats") {
    print_stats();
  } else if (cmd == "quit") {
    QuitFlag() = true;
  } else if (auto c = commands_.find(cmd); c != commands_.end()) {
    c->second(arg);
  } else if (!cmd.empty()) {
    std::fprintf(stderr, "unknown command: %s\n", cmd.c_str());
  }
}

int ServerMain::Serve(SinkServer& sink, const std::function<void()>& print_stats,
                      const std::function<int64_t()>& progress) {
  // Applied before Start, so the first call already sees them.
  sink.FailAll(fail_all_);
  sink.FailNext(fail_next_);
  sink.Stall(std::chrono::milliseconds(stall_ms_));
  sink.Listen(listen_);
  if (auto st = sink.Start(port_); !st.ok()) {
    PrintError(st);
    return 1;
  }
  // Printed only after Start succeeded.
  std::printf("%s listening on %s\n", what_.c_str(), sink.addr().c_str());
  NameAnnouncer announcer;
  if (!zk_.empty()) {
    if (auto st = announcer.Announce(zk_, ns_, announce_ip_, static_cast<uint32_t>(sink.port()));
        !st.ok()) {
      PrintError(st);
      return 1;
    }
    std::printf("%s announced as %s\n", what_.c_str(), announcer.path().c_str());
  }
  // Flushed so a reader on a pipe sees these lines at once.
  std::fflush(stdout);

  // Starts at -1, so the first report prints unless progress is already -1; after that it prints
  // only when progress changed.
  int64_t last = -1;
  ServeLoop([&](const std::string& line) { RunCommand(sink, line, print_stats); },
            [&] {
              if (int64_t now = progress(); now != last) {
                print_stats();
                last = now;
              }
            },
            stats_seconds_);
  // A last report whatever progress did, then the sink stops before the announcer's session closes
  // on return.
  print_stats();
  sink.Stop();
  return 0;
}

}  // namespace agent::tools
