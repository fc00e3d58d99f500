// SIGINT, SIGTERM and SIGQUIT: blocked in every thread and taken by one watcher thread. Until the
// watcher is armed a signal takes its default action, as if nothing caught it; from then on the
// first one is kept for the orderly way out.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace agent {

// Blocks the three signals in the calling thread (and so in every thread it starts). Call first
// thing in main, before any thread exists.
void BlockTerminationSignals();

// "interrupt", "terminated", "quit".
std::string_view SignalText(int sig);

class TerminationSignals {
 public:
  // Starts the watcher thread.
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // From now on a signal is kept for Wait instead of ending the process.
  void Arm();
  // Arms, then waits for the first signal and returns it.
  int Wait();

 private:
  void Watch();

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int signal_ = 0;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace agent
