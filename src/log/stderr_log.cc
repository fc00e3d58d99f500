#include "log/stderr_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/file.h"
#include "common/local_time.h"
#include "log/logger.h"

namespace agent::log::stderr_log {

void Write(const Where& where, std::string_view message) {
  std::string_view file = where.file;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  std::string line =
      common::FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(file).push_back(':');
  line.append(std::to_string(where.line)).append(": ");
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line, so lines of concurrent callers never interleave.
  (void)common::WriteFully(2, line);
}

void Exit(int status) {
  // Lines already handed to the framework logger still reach its file.
  ShutdownLogger();
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace agent::log::stderr_log
