// Quoting outside input in log lines: a bounded, escaped excerpt, so that no byte a peer sends can
// start a log line of its own or flood the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::common {

inline constexpr size_t kExcerptBytes = 512;

// At most `max_bytes` of `text` (never cutting a UTF-8 sequence), in double quotes, with line
// breaks, tabs, other control characters, quotes, backslashes and invalid UTF-8 escaped, followed
// by the full length: "\"abc\\n...\" (1234 bytes)". Valid UTF-8 text stays readable.
std::string Excerpt(std::string_view text, size_t max_bytes = kExcerptBytes);

}  // namespace agent::common
