/*
 * Checks that NormalizeConnString adds port 2181 to each comma-separated server without one,
 * bracketed IPv6 included, keeps explicit ports, and leaves an empty string empty.
 */
#include "discovery/zk_conn.h"

#include "gtest/gtest.h"

namespace agent::discovery {
namespace {

TEST(ZkConnStringTest, ServersWithoutAPortUse2181) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"zk1,zk2:2182", "zk1:2181,zk2:2182"},
      {"127.0.0.1:2181", "127.0.0.1:2181"},
      {"[::1],[::1]:2200", "[::1]:2181,[::1]:2200"},
      {"", ""},
  };
  // Streaming the input names the failing case.
  for (const auto& c : cases) EXPECT_EQ(NormalizeConnString(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace agent::discovery
