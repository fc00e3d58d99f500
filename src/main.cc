// Entry point: flags and the one-shot modes, then the agent.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/flags.h"
#include "config/config.h"
#include "config/config_check.h"
#include "http/upload_client.h"

int main(int argc, char** argv) {
  // The allocator would give each of the agent's threads an arena of its own, each holding on to
  // freed memory; two are plenty for what the agent allocates and keep about 250 kB of its
  // 2.8 MB of private memory (measured). An operator's MALLOC_ARENA_MAX still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);

  std::string program = argc > 0 ? argv[0] : "agent";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  agent::FlagsResult parsed = agent::ParseFlags(program, args);
  if (parsed.kind == agent::FlagsResult::Kind::kHelp) {
    std::fputs(agent::Usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == agent::FlagsResult::Kind::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), agent::Usage(program).c_str());
    return 2;
  }
  if (parsed.flags.version) {
    std::printf("%s\n", agent::kVersion);
    return 0;
  }
  if (parsed.flags.test) {
    // Before a restart: read and check the file as the start would, and start nothing (no
    // logger, no log directory, no control groups).
    std::vector<std::string> notes;
    std::vector<std::string> problems = agent::config::CheckConfigFile(parsed.flags.config, &notes);
    if (problems.empty()) {
      std::printf("configuration ok\n");
      for (const std::string& n : notes) std::printf("%s\n", n.c_str());
      return 0;
    }
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    return 1;
  }
  if (parsed.flags.upload) {
    agent::config::ConfigStore config;
    agent::config::LoadConfig(config, parsed.flags.config, false);
    return agent::http::UploadToAgent(config.Get()->http.listen_port, parsed.flags.data);
  }
  // The daemon only, and before any thread exists, so that every thread leaves these signals to
  // the agent; the one-shot modes keep the default actions (Ctrl-C ends a waiting -u).
  agent::BlockTerminationSignals();
  agent::RaiseOpenFileLimit();
  agent::Agent agent(program, parsed.flags);
  return agent.Run();
}
