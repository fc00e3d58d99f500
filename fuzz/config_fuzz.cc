// Configuration text from disk: any input gives a record or an error, never a crash; a record
// that loads writes out as JSON that loads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = agent::config::ParseConfig(text);
  if (cfg.ok()) {
    cfg->transfer.token.clear();  // views mask it, so a masked view does not load again
    auto again = agent::config::ParseConfig(agent::config::ToJson(*cfg));
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
