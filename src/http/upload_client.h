// The one-shot upload mode of the command line: hands a JSON list of metric values to the
// running agent's "/api/update" on the loopback address.
#pragma once

#include <cstdint>
#include <string>

namespace agent::http {

// Prints the outcome on standard output and returns the exit status: 0 when the agent accepted
// the data, 1 otherwise (also for data shorter than 32 bytes, which is never sent).
int UploadToAgent(int64_t listen_port, const std::string& data);

}  // namespace agent::http
