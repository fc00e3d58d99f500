// Local times written after a layout, in zones east and west of UTC and in UTC itself.
#include "common/local_time.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "gtest/gtest.h"
#include "zone_scope.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;

using testing::ZoneScope;

// 2024-03-02T01:02:03Z plus a fraction.
WallTime At(std::chrono::nanoseconds fraction) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(1709341323s + fraction));
}

TEST(LocalTimeTest, LayoutsInThreeZones) {
  struct Case {
    const char* tz;
    std::chrono::nanoseconds fraction;
    const char* layout;
    const char* want;
  };
  const Case cases[] = {
      // The start line of fatal.log: the fraction without trailing zeros, offset and zone name.
      {"CST-8", 123456789ns, "%Y-%m-%d %H:%M:%S%f %z %Z",
       "2024-03-02 09:02:03.123456789 +0800 CST"},
      {"CST-8", 120000000ns, "%Y-%m-%d %H:%M:%S%f %z %Z", "2024-03-02 09:02:03.12 +0800 CST"},
      {"UTC0", 0ns, "%Y-%m-%d %H:%M:%S%f %z %Z", "2024-03-02 01:02:03 +0000 UTC"},
      // West of UTC the day goes back, and the offset is negative, half hours included.
      {"NST3:30", 0ns, "%Y-%m-%d %H:%M:%S %z", "2024-03-01 21:32:03 -0330"},
      // RFC 3339 offsets, "Z" in UTC.
      {"CST-8", 999ms, "%Y-%m-%dT%H:%M:%S%:z", "2024-03-02T09:02:03+08:00"},
      {"NST3:30", 0ns, "%Y-%m-%dT%H:%M:%S%:z", "2024-03-01T21:32:03-03:30"},
      {"UTC0", 0ns, "%Y-%m-%dT%H:%M:%S%:z", "2024-03-02T01:02:03Z"},
      // The standard-error lines and the log line heads.
      {"UTC0", 0ns, "%Y/%m/%d %H:%M:%S ", "2024/03/02 01:02:03 "},
      {"UTC0", 0ns, "[%Y-%m-%d ", "[2024-03-02 "},
      // Anything else is copied.
      {"UTC0", 0ns, "100%% %q %", "100% %q %"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(FormatLocalTime(At(c.fraction), c.layout), c.want) << c.tz << " " << c.layout;
  }
}

TEST(LocalTimeTest, CalendarDropsTheFraction) {
  ZoneScope zone("CST-8");
  const std::tm tm = LocalCalendar(At(999999999ns));
  EXPECT_EQ(tm.tm_year + 1900, 2024);
  EXPECT_EQ(tm.tm_mday, 2);
  EXPECT_EQ(tm.tm_hour, 9);
  EXPECT_EQ(tm.tm_sec, 3);
}

}  // namespace
}  // namespace agent::common
