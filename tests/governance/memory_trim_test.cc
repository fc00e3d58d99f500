// Memory trimming: which mappings may be dropped, and a real pass over this test process.
#include "governance/memory_trim.h"

#include <regex>

#include "common/file.h"
#include "common/parse.h"
#include "gtest/gtest.h"

namespace agent::governance {
namespace {

// One mapping of an smaps text with the lines the selection reads.
std::string Mapping(std::string_view head, int rss, int anon = 0, int dirty = 0,
                    std::string_view flags = "rd ex mr mw me") {
  return std::string(head) +
         "\nSize:                132 kB\nRss:                 " + std::to_string(rss) +
         " kB\nPrivate_Dirty:       " + std::to_string(dirty) +
         " kB\nAnonymous:           " + std::to_string(anon) +
         " kB\nLocked:                0 kB\nVmFlags: " + std::string(flags) + "\n";
}

TEST(MemoryTrimTest, SelectsOnlyCleanPrivateReadOnlyFileMappings) {
  std::string smaps =
      Mapping("55d4a0000000-55d4a0021000 r-xp 00001000 08:01 1234   /usr/lib/libx.so.1", 64) +
      Mapping("55d4a0100000-55d4a0110000 r--p 00020000 08:01 1234   /usr/lib/libx.so.1", 8) +
      // relocated read-only data: its pages are the process's own
      Mapping("55d4a0110000-55d4a0112000 r--p 00030000 08:01 1234   /usr/lib/libx.so.1", 8, 8, 8) +
      Mapping("55d4a0112000-55d4a0113000 rw-p 00032000 08:01 1234   /usr/lib/libx.so.1", 4) +
      Mapping("55d4a0200000-55d4a0201000 r--s 00000000 08:01 99     /var/shared.db", 4) +
      Mapping("55d4a0300000-55d4a0301000 r-xp 00000000 00:00 0 ", 4) +
      Mapping("55d4a0400000-55d4a0500000 rw-p 00000000 00:00 0      [heap]", 400, 400, 400) +
      Mapping("7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0      [vdso]", 8) +
      Mapping("7f0000000000-7f0000001000 r--p 00000000 00:05 7      /dev/dri/card0", 4, 0, 0,
              "rd mr io pf") +
      Mapping("7f0000100000-7f0000101000 r--p 00000000 00:01 8      /memfd:jit (deleted)", 4) +
      Mapping("7f0000200000-7f0000210000 r-xp 00000000 08:01 77     /opt/my app/bin (deleted)",
              16) +
      Mapping("7f0000300000-7f0000310000 r-xp 00000000 08:01 78     /usr/lib/libcold.so", 0) +
      Mapping("7f0000400000-7f0000410000 ---p 00000000 08:01 78     /usr/lib/libcold.so", 0) +
      Mapping("7f0000500000-7f0000510000 r-xp 00000000 08:01 79     /usr/lib/liblocked.so", 64, 0,
              0, "rd ex mr lo");
  std::vector<MappedRange> want = {{0x55d4a0000000, 0x55d4a0021000},
                                   {0x55d4a0100000, 0x55d4a0110000},
                                   {0x7f0000200000, 0x7f0000210000}};
  EXPECT_EQ(CleanFileRanges(smaps), want);
  EXPECT_TRUE(CleanFileRanges("").empty());
  EXPECT_TRUE(CleanFileRanges("garbage\nRss: 4 kB\n\n").empty());
}

int64_t RssFileKb() {
  auto text = common::ToString("/proc/self/status");
  std::smatch m;
  std::string s = *text;
  if (!std::regex_search(s, m, std::regex(R"(RssFile:\s+(\d+))"))) return -1;
  return static_cast<int64_t>(common::ParseUintOr(m[1].str()));
}

// A pass over this very process: the library pages it touched while starting leave its resident
// set, and everything keeps working as the pages it needs come back.
TEST(MemoryTrimTest, APassOverThisProcessDropsFilePagesAndLosesNothing) {
  const int64_t before = RssFileKb();
  ASSERT_GT(before, 0);
  TrimResult r = TrimMemory();
  EXPECT_GT(r.ranges, 0u);
  EXPECT_GT(r.rss_before_kb, 0);
  EXPECT_LT(r.rss_after_kb, r.rss_before_kb);
  EXPECT_LT(RssFileKb(), before);
  // Library code and read-only data read back as they were.
  EXPECT_EQ(std::regex_replace(std::string("a1b22c333"), std::regex(R"(\d+)"), "#"), "a#b#c#");
  EXPECT_EQ(std::to_string(12345), "12345");
  TrimResult again = TrimMemory();
  EXPECT_GT(again.ranges, 0u);
}

}  // namespace
}  // namespace agent::governance
