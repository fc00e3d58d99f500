// The one switch between a collector's native reader and its command: `collector.use_commands`,
// read at every call so that a reload takes effect at the next pass.
#pragma once

#include <utility>

#include "config/config.h"

namespace agent::collectors {

template <typename Native, typename Command>
auto NativeOrCommand(const config::ConfigStore& config, Native native, Command command) {
  return [&config, native = std::move(native), command = std::move(command)](auto&&... args) {
    return config.Get()->collector.use_commands ? command(args...) : native(args...);
  };
}

}  // namespace agent::collectors
