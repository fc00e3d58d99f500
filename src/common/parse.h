// Number and word parsing for host files and command output. The errors read like
// `parsing "12x": invalid syntax`, so a log line shows the offending word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::common {

// ASCII letters compared without regard to case (the JSON keys of records and settings).
bool EqualFold(std::string_view a, std::string_view b);

// The words of `s`, split at runs of ASCII white space (no empty words).
std::vector<std::string_view> Fields(std::string_view s);

// An unsigned decimal number. Out of range is an error whose value would be the largest
// 64-bit number; ParseUintOr gives callers that want it that saturated value.
absl::StatusOr<uint64_t> ParseUint(std::string_view s);
// Like ParseUint, but a word that is not a number gives 0 and one too large the largest value.
uint64_t ParseUintOr(std::string_view s);
// A decimal (or "inf"/"nan") floating-point number; an optional leading sign is accepted.
absl::StatusOr<double> ParseFloat(std::string_view s);

}  // namespace agent::common
