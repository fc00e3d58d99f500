// Error values: the code uses absl::Status throughout; these build the common ones.
#pragma once

#include <string>

#include "absl/status/status.h"

namespace agent::common {

// "<what>: <strerror(err)>", with the status code that fits the errno.
absl::Status ErrnoError(const std::string& what, int err);

}  // namespace agent::common
