#include "common/errors.h"

#include <cstring>

namespace agent::common {

absl::Status ErrnoError(const std::string& what, int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return absl::ErrnoToStatus(err, what + ": " + msg);
}

}  // namespace agent::common
