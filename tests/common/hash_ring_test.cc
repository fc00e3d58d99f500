#include "common/hash_ring.h"

#include <map>

#include "gtest/gtest.h"

namespace agent::common {
namespace {

TEST(HashRingTest, ChoiceIsStableAndRemovingAServerMovesOnlyItsShare) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the IEEE check value
  const std::vector<std::string> servers = {"127.0.0.2:8433", "127.0.0.3:8433", "127.0.0.4:8433"};
  HashRing forward, backward, without_middle;
  for (const auto& s : servers) forward.Add(s);
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) backward.Add(*it);
  without_middle.Add(servers[0]);
  without_middle.Add(servers[2]);

  std::map<std::string, int> share;
  for (int i = 0; i < 2000; ++i) {
    std::string ip = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    std::string owner = *forward.Get(ip);
    ++share[owner];
    EXPECT_EQ(*backward.Get(ip), owner) << ip;  // the order of adding does not matter
    if (owner != servers[1]) {
      EXPECT_EQ(*without_middle.Get(ip), owner) << ip;
    }
  }
  EXPECT_EQ(share.size(), 3u);  // 20 points each spread the keys over every server

  HashRing empty;
  EXPECT_FALSE(empty.Get("127.0.0.1").ok());
}

}  // namespace
}  // namespace agent::common
