/*
 * Blocks the stop signals, then runs the gateway as the process.
 */
#include "gateway/gateway.h"

int main(int argc, char** argv) {
  agent::gateway::BlockStopSignals();
  return agent::gateway::RunGateway(argc, argv);
}
