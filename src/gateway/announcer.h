// The gateway's entry in the name service: an ephemeral child "<ip>:<port>" of `ns` whose data is
// a NameNodeContent record, so agents find it with nothing configured per host. The entry is put
// back after the session expires (a ZooKeeper outage longer than the session time-out) and taken
// away on Stop, before the gateway stops taking calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"

typedef struct _zhandle zhandle_t;

namespace agent::gateway {

struct SessionWatch;

class Announcer {
 public:
  Announcer(std::string connstr, std::string parent, std::string ip, uint32_t port,
            std::chrono::milliseconds session_timeout = std::chrono::milliseconds(10000));
  ~Announcer();  // Stop
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Checks the path, then keeps the entry in place from a thread of its own; the first attempt's
  // outcome is returned after at most `wait` (an unreachable ZooKeeper is retried meanwhile and
  // after).
  absl::Status Start(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
  // Deletes the entry and closes the session.
  void Stop();

  std::string path() const { return parent_ + "/" + ip_ + ":" + std::to_string(port_); }
  // How many times the entry was created (1 after the first; more after expiries).
  int64_t announcements() const;

 private:
  void Loop();
  // One session and the entry in it; false when either failed.
  bool Establish(std::string* error);

  const std::string connstr_, parent_, ip_;
  const uint32_t port_;
  const std::chrono::milliseconds session_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  zhandle_t* zh_ = nullptr;
  std::unique_ptr<SessionWatch> watch_;  // the session's state, as the library reports it
  bool stop_ = false, first_done_ = false;
  std::string first_error_;
  int64_t announcements_ = 0;
  std::thread thread_;
};

}  // namespace agent::gateway
