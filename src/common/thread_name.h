// Names the calling thread, so that an operator can tell the agent's threads apart in
// `top -H` and /proc/<pid>/task/*/comm.
#pragma once

#include <cstddef>
#include <string_view>

namespace agent::common {

// The kernel keeps 15 bytes of a thread name; a longer name is cut there.
inline constexpr size_t kMaxThreadName = 15;

void SetThreadName(std::string_view name);

// A new thread starts with the name of the thread that made it. Held around a library call
// that starts threads of its own without naming them, this gives them `name`; the calling
// thread's own name comes back at the end of the scope.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(std::string_view name);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  char previous_[kMaxThreadName + 1] = {};
};

}  // namespace agent::common
