/*
 * Tests file helpers that check existence, read whole files raw or trimmed, and read line by line
 * through LineReader, each with both existing and missing paths.
 */
#include "common/file.h"

#include "gtest/gtest.h"
#include "temp_dir.h"

namespace agent::common {
namespace {

TEST(FileTest, WholeFileHelpers) {
  testing::TempDir dir;
  std::string p = dir.Write("f", "  \t value 42\n\n");
  EXPECT_TRUE(IsExist(p));
  EXPECT_TRUE(IsExist(dir.path()));
  EXPECT_FALSE(IsExist(dir.Join("missing")));
  EXPECT_EQ(*ToString(p), "  \t value 42\n\n");
  // Leading spaces and tabs and trailing newlines are removed, while the inner space is kept.
  EXPECT_EQ(*ToTrimString(p), "value 42");
  auto missing = ToString(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  // The error message includes the path that failed.
  EXPECT_NE(missing.status().message().find("missing"), absl::string_view::npos);
}

TEST(FileTest, LineReaderReturnsLinesOfAnyLengthWithoutLineEnds) {
  testing::TempDir dir;
  // A 200000-byte line checks that ReadLine is not bound to a fixed buffer.
  std::string longline(200000, 'x');
  std::string p = dir.Write("f", "one\r\n\n" + longline + "\nlast-without-newline");
  auto r = LineReader::Open(p);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> lines;
  for (;;) {
    auto l = r->ReadLine();
    ASSERT_TRUE(l.ok());
    // End of file is an ok result holding an empty optional, which is different from a read error.
    if (!l->has_value()) break;
    lines.push_back(**l);
  }
  // A "\r\n" ending is removed whole, a blank line comes back as "", and a last line without a
  // newline is still returned.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", longline, "last-without-newline"}));
  EXPECT_FALSE(LineReader::Open(dir.Join("missing")).ok());
}

}  // namespace
}  // namespace agent::common
