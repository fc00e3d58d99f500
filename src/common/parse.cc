/*
 * Parses words and numbers from host text. Malformed input becomes an InvalidArgument status and
 * overflow an OutOfRange status, each quoting the input. ParseUint and ParseFloat use
 * std::from_chars but require it to consume the whole word. ParseUintOr maps their two error codes
 * to 0 or to the 64-bit maximum.
 */
#include "common/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "absl/strings/ascii.h"

namespace agent::common {
namespace {

// These are the six bytes isspace accepts in the C locale, tested directly without any locale
// lookup.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

absl::Status Syntax(std::string_view s) {
  return absl::InvalidArgumentError("parsing \"" + std::string(s) + "\": invalid syntax");
}

absl::Status Range(std::string_view s) {
  return absl::OutOfRangeError("parsing \"" + std::string(s) + "\": value out of range");
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A–Z are folded; every other byte, UTF-8 included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Leading, trailing and repeated separators produce no empty words: " a  b " gives {"a", "b"}. The
// views point into s, so s must outlive the result.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

absl::StatusOr<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  // An empty word is a syntax error, not 0.
  if (s.empty()) return Syntax(s);
  // from_chars accepts no sign for an unsigned type, so "-1" and "+1" fail the full-consumption
  // check below.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ptr != s.data() + s.size()) {
    // from_chars stops at the first non-digit even after an overflow: report the syntax first.
    return Syntax(s);
  }
  // "18446744073709551616" consumes every digit but sets result_out_of_range, so it is a range
  // error rather than a syntax error.
  if (r.ec == std::errc::result_out_of_range) return Range(s);
  if (r.ec != std::errc()) return Syntax(s);
  return v;
}

uint64_t ParseUintOr(std::string_view s) {
  auto v = ParseUint(s);
  if (v.ok()) return *v;
  // Any other error, such as "12x" or "", gives 0.
  if (v.status().code() == absl::StatusCode::kOutOfRange) {
    return std::numeric_limits<uint64_t>::max();
  }
  return 0;
}

absl::StatusOr<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // Removing the sign here lets "+1.5" through, which from_chars rejects on its own, and lets
  // "-inf" match the spellings below.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Syntax(s);
  // Case is folded only to compare against "inf", "infinity" and "nan", so "-INF" gives negative
  // infinity.
  std::string lower = absl::AsciiStrToLower(std::string(body));
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars would take "inf" spellings and a sign itself; both were handled above, so
    // anything left must be digits.
    if (!(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
      return Syntax(s);
    }
    // The default general format accepts "1.5", ".5" and "1e3" but not hexadecimal.
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ptr != body.data() + body.size()) return Syntax(s);
    // For example, "1e400" is too large for a double and is a range error.
    if (r.ec == std::errc::result_out_of_range) return Range(s);
    if (r.ec != std::errc()) return Syntax(s);
  }
  // The sign is applied after parsing, so "-0" yields negative zero and "-nan" yields a NaN.
  return neg ? -v : v;
}

}  // namespace agent::common
