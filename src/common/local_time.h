// Wall times shown in the process's local zone. This is the one place that asks the C library
// for the zone, so every text that shows a local time (log line heads, log file dates, the
// standard-error lines, the statistics, fatal.log's start line) reads it the same way.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace agent::common {

// The calendar fields of `t` in the local zone; the fraction of the second is dropped.
std::tm LocalCalendar(WallTime t);

// `t` in the local zone, written after `layout`, whose verbs are:
//   %Y the year (four digits), %m the month, %d the day, %H the hour, %M the minute and
//      %S the second (two digits each)
//   %f the fraction of the second as "." and up to nine digits with trailing zeros dropped;
//      nothing at all for a whole second
//   %z the zone's offset from UTC as +hhmm or -hhmm, %Z the zone's abbreviation
//   %:z the offset as RFC 3339 writes it: "Z" at offset 0, else +hh:mm or -hh:mm
//   %% a percent sign
// Every other byte is copied as it is, and so is an unknown verb.
std::string FormatLocalTime(WallTime t, std::string_view layout);

}  // namespace agent::common
