#include "common/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace agent::common {
namespace {

std::string CurrentName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A thread inherits its maker's name: the scope names the threads a library starts inside it,
// and the maker gets its own name back. Names longer than the kernel keeps are cut, not refused.
TEST(ThreadNameTest, NamesCutAndScopedNamesReachNewThreads) {
  std::string seen_inside, seen_after, made_after;
  std::thread([&] {
    SetThreadName("maker");
    {
      ScopedThreadName scope("library-thread-name");
      std::thread([&] { seen_inside = CurrentName(); }).join();
    }
    seen_after = CurrentName();
    std::thread([&] { made_after = CurrentName(); }).join();
  }).join();
  EXPECT_EQ(seen_inside, "library-thread-");
  EXPECT_EQ(seen_after, "maker");
  EXPECT_EQ(made_after, "maker");
}

}  // namespace
}  // namespace agent::common
