/*
 * Renders a wall time in the local zone by walking the layout byte by byte and expanding each verb
 * from the std::tm that localtime_r fills. The fraction of the second is not in that std::tm; %f
 * computes it as the gap between the time and its floor to whole seconds. The offset and zone name
 * come from the tm_gmtoff and tm_zone fields.
 */
#include "common/local_time.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace agent::common {
namespace {

void AppendNumber(std::string* out, long v, int width) {
  char buf[24];
  // %0*ld pads to the given width with zeros; a wider value, such as year 10000, is written in
  // full.
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, v);
  out->append(buf, static_cast<size_t>(n));
}

void AppendOffset(std::string* out, long offset, bool colon) {
  out->push_back(offset < 0 ? '-' : '+');
  // The offset is in seconds east of UTC: 19800 gives "+0530" (19800/3600 = 5 hours, 19800/60 % 60
  // = 30 minutes), and -18000 gives "-0500".
  if (offset < 0) offset = -offset;
  AppendNumber(out, offset / 3600, 2);
  if (colon) out->push_back(':');
  AppendNumber(out, offset / 60 % 60, 2);
}

}  // namespace

std::tm LocalCalendar(WallTime t) {
  // Flooring rather than truncating keeps a time before 1970 that has a fraction in the correct
  // second.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string FormatLocalTime(WallTime t, std::string_view layout) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const std::tm tm = LocalCalendar(whole);
  std::string out;
  out.reserve(layout.size() + 24);
  for (size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    // A lone '%' as the last byte of the layout is copied as it is.
    if (c != '%' || i + 1 == layout.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = layout[++i];
    switch (verb) {
      case 'Y':
        AppendNumber(&out, tm.tm_year + 1900L, 4);
        break;
      case 'm':
        AppendNumber(&out, tm.tm_mon + 1, 2);
        break;
      case 'd':
        AppendNumber(&out, tm.tm_mday, 2);
        break;
      case 'H':
        AppendNumber(&out, tm.tm_hour, 2);
        break;
      case 'M':
        AppendNumber(&out, tm.tm_min, 2);
        break;
      case 'S':
        AppendNumber(&out, tm.tm_sec, 2);
        break;
      case 'f': {
        const int64_t nanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
        // A whole second writes nothing, not even the '.'.
        if (nanos == 0) break;
        char frac[16];
        int n = std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        while (n > 1 && frac[n - 1] == '0') --n;
        out.append(frac, static_cast<size_t>(n));
        break;
      }
      case 'z':
        AppendOffset(&out, tm.tm_gmtoff, false);
        break;
      case 'Z':
        if (tm.tm_zone != nullptr) out.append(tm.tm_zone);
        break;
      case ':':
        // "%:" followed by anything but 'z' is written as "%:" and the following byte is handled
        // as an ordinary one on the next pass.
        if (i + 1 < layout.size() && layout[i + 1] == 'z') {
          ++i;
          if (tm.tm_gmtoff == 0) {
            out.push_back('Z');
          } else {
            AppendOffset(&out, tm.tm_gmtoff, true);
          }
        } else {
          out.append("%:");
        }
        break;
      case '%':
        out.push_back('%');
        break;
      // An unknown verb keeps its percent sign, so "%q" stays "%q".
      default:
        out.push_back('%');
        out.push_back(verb);
    }
  }
  return out;
}

}  // namespace agent::common
