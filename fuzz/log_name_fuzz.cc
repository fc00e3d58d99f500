// Log file names found on disk: the index parser takes any name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)agent::log::ParseIdx(name, "", "agent", ".log");
  (void)agent::log::ParseIdx(name, "/var/log/agent", "agent", ".log");
  return 0;
}
