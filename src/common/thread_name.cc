#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace agent::common {

void SetThreadName(std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadName));
  // Fails only for a name that is too long, which the cut rules out.
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

ScopedThreadName::ScopedThreadName(std::string_view name) {
  (void)::pthread_getname_np(::pthread_self(), previous_, sizeof previous_);
  SetThreadName(name);
}

ScopedThreadName::~ScopedThreadName() { SetThreadName(previous_); }

}  // namespace agent::common
