// The main loop our stand-alone servers share: command lines from standard input, a periodic
// report, and an end on SIGINT, SIGTERM or the command "quit".
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace agent::tools {

inline std::atomic<bool>& QuitFlag() {
  static std::atomic<bool> quit{false};
  return quit;
}

// Runs until SIGINT, SIGTERM or QuitFlag(): hands every line of standard input to `command` and
// calls `report` every `report_seconds` (never when 0).
inline void ServeLoop(const std::function<void(const std::string&)>& command,
                      const std::function<void()>& report, int report_seconds) {
  signal(SIGINT, [](int) { QuitFlag() = true; });
  signal(SIGTERM, [](int) { QuitFlag() = true; });
  auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(report_seconds);
  std::string pending;
  bool stdin_open = true;
  while (!QuitFlag()) {
    if (stdin_open) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[512];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
          // Standard input ended: keep serving. Descriptor 0 stays open, so no socket takes its
          // number and is read here by mistake.
          stdin_open = false;
        } else {
          pending.append(buf, static_cast<size_t>(n));
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;
               pending.erase(0, nl + 1)) {
            command(pending.substr(0, nl));
          }
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (report_seconds > 0 && std::chrono::steady_clock::now() >= next_report) {
      report();
      next_report += std::chrono::seconds(report_seconds);
    }
  }
}

}  // namespace agent::tools
