// Test entry point: local time is UTC, and the process-wide logger writes into a directory of
// its own instead of the working directory.
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "gtest/gtest.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests re-run the binary: a forked child would lack the logger's writer thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = std::filesystem::temp_directory_path().string() + "/agent_test_log_" +
                    std::to_string(::getpid());
  agent::log::InitLogger(dir, "agent", ".log", 50, "DEBUG");
  int rc = RUN_ALL_TESTS();
  agent::log::ShutdownLogger();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
