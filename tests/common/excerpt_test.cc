// Excerpts of outside input in log lines: bounded, escaped, one line whatever the input.
#include "common/excerpt.h"

#include "gtest/gtest.h"

namespace agent::common {
namespace {

TEST(ExcerptTest, EscapesAndBounds) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"plain", 512, R"("plain" (5 bytes))"},
      {"a\nb\r\n[INFO] forged", 512, R"("a\nb\r\n[INFO] forged" (18 bytes))"},
      {"q\"\\\t\x01\x7f", 512, R"("q\"\\\t\x01\x7f" (6 bytes))"},
      {"\xff\xfe"
       "ok",
       512, R"("\xff\xfeok" (4 bytes))"},
      {"上传", 512, "\"上传\" (6 bytes)"},
      // A character that does not fit whole is left out, never cut.
      {"ab上", 4, R"("ab"... (5 bytes))"},
      {std::string(600, 'x'), 512, "\"" + std::string(512, 'x') + "\"... (600 bytes)"},
      // C1 controls and the Unicode line separator are escaped byte by byte.
      {"\xc2\x85|\xe2\x80\xa8", 512, R"("\xc2\x85|\xe2\x80\xa8" (6 bytes))"},
      // Overlong and surrogate forms are not valid UTF-8.
      {"\xc0\xaf\xed\xa0\x80", 512, R"("\xc0\xaf\xed\xa0\x80" (5 bytes))"},
      {"", 512, R"("" (0 bytes))"},
  };
  for (const Case& c : cases) {
    std::string got = Excerpt(c.in, c.max);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(got.find_first_of("\n\r"), std::string::npos);
  }
}

}  // namespace
}  // namespace agent::common
