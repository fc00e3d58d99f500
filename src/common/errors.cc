#include "common/errors.h"

namespace agent::common {

absl::Status ErrnoError(const std::string& what, int err) {
  // ErrnoToStatus appends ": <strerror>" itself.
  return absl::ErrnoToStatus(err, what);
}

}  // namespace agent::common
