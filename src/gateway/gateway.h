// The gateway program: flags, configuration, the transfer server, the announcement, its own
// metrics, and the orderly way out on SIGTERM or SIGINT.
#pragma once

namespace agent::gateway {

// Blocks SIGINT and SIGTERM in the calling thread; call first thing in main, before any thread
// exists, so only the main thread takes them.
void BlockStopSignals();

// Runs the gateway; returns the process's exit status.
int RunGateway(int argc, char** argv);

}  // namespace agent::gateway
