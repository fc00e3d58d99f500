#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>

#include "common/thread_name.h"

namespace agent {
namespace {

sigset_t SignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = SignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

TerminationSignals::TerminationSignals() {
  watcher_ = std::thread([this] {
    common::SetThreadName("signals");
    Watch();
  });
}

TerminationSignals::~TerminationSignals() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  // Wake the watcher with a signal meant for it alone.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

void TerminationSignals::Watch() {
  sigset_t set = SignalSet();
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig <= 0) continue;
    std::unique_lock lock(mu_);
    if (done_) return;
    if (!armed_) {
      // Not yet waiting for a signal: take the default action, as if nothing caught it.
      lock.unlock();
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      continue;
    }
    if (signal_ == 0) signal_ = sig;  // a one-slot queue: later signals are dropped
    cv_.notify_all();
  }
}

void TerminationSignals::Arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
}

int TerminationSignals::Wait() {
  std::unique_lock lock(mu_);
  armed_ = true;
  cv_.wait(lock, [this] { return signal_ != 0; });
  return signal_;
}

}  // namespace agent
