// The MD5 digest as the heartbeat server names plugin scripts by it: the agent checks a script
// against it, the control plane computes it for the scripts it serves.
#pragma once

#include <string>
#include <string_view>

namespace agent::common {

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace agent::common
