/*
 * Checks Sprintf, Sprintln and Join against exact expected strings.
 */
#include "common/format.h"

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace agent::common {
namespace {

// The cases cover width and precision (%5.1f of 2.25 gives "  2.2"), %x on a string as hex bytes,
// statuses printed by message or as <nil>, and missing or extra arguments written into the output
// rather than failing.
TEST(FormatTest, VerbsFlagsAndMismatches) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%v|%d", "a", 12, int64_t{-3}), "a|12|-3"},
      {Sprintf("%02d:%5.1f|%-4s|", 7, 2.25, "ab"), "07:  2.2|ab  |"},
      {Sprintf("%v %v %v", 0.1, 1e21, true), "0.1 1e+21 true"},
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("%x %X %x", 255, uint64_t{3054}, "hi"), "ff BEE 6869"},
      {Sprintf("100%% %v", absl::InvalidArgumentError("boom")), "100% boom"},
      {Sprintf("%v", absl::OkStatus()), "<nil>"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintln("a", 1, 2.5), "a 1 2.5\n"},
      {Join("k:", std::string("v")), "k: v"},
  };
  // Each string is formatted when the array is built, so every case is compared, even after one
  // fails.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace agent::common
