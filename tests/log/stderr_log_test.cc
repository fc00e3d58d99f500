/*
 * Checks that the stderr logger starts each line with a date, a time and the file and line of the
 * call, and that Fatalln writes its line and then exits with status 1.
 */
#include "log/stderr_log.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::log::stderr_log {
namespace {

TEST(StderrLogTest, LineCarriesDateTimeAndCallSite) {
  ::testing::internal::CaptureStderr();
  Println("[main] items", 1, "and", 2.5);
  // __LINE__ - 1 is the line of the Println call above, so the regex checks that exact call site
  // rather than any line number.
  int line = __LINE__ - 1;
  Printf("[main] stop begin.Signal: %v\n", "terminated");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} stderr_log_test.cc:" +
                       std::to_string(line) +
                       ": \\[main\\] items 1 and 2.5\n"
                       "[0-9/]{10} [0-9:]{8} stderr_log_test.cc:[0-9]+: \\[main\\] stop "
                       "begin.Signal: terminated\n"));
}

TEST(StderrLogTest, FatalFormEndsWithStatusOne) {
  EXPECT_EXIT(Fatalln("[ERROR][config][LoadConfig] boom"), ::testing::ExitedWithCode(1),
              "stderr_log_test.cc:[0-9]+: \\[ERROR\\]\\[config\\]\\[LoadConfig\\] boom");
}

}  // namespace
}  // namespace agent::log::stderr_log
