// Sends the process-wide log into a directory of the test's own and reads it back; the test
// runner's logger is put back afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/logger.h"
#include "temp_dir.h"

namespace agent::testing {

class LogCapture {
 public:
  LogCapture() { log::InitLogger(dir_.path(), "agent", ".log", 50, "DEBUG"); }
  ~LogCapture() {
    log::InitLogger(std::filesystem::temp_directory_path().string() + "/agent_test_log_" +
                        std::to_string(::getpid()),
                    "agent", ".log", 50, "DEBUG");
  }
  // Everything logged so far.
  std::string Text() {
    log::Glogger()->Flush();
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      out += ReadFile(e.path());
    return out;
  }
  bool Contains(const std::string& needle) { return Text().find(needle) != std::string::npos; }

 private:
  TempDir dir_;
};

}  // namespace agent::testing
