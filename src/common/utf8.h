// UTF-8 checks and repair for text that comes from the host (interface names, mount points,
// process and user names) before it becomes part of a sample or a label.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::common {

// The length of the well-formed UTF-8 sequence starting at s[i], or 0 when there is none there
// (stray continuation byte, truncation, overlong form, surrogate, beyond U+10FFFF).
size_t Utf8SequenceLength(std::string_view s, size_t i);

bool IsValidUtf8(std::string_view s);

// `s` with each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace agent::common
