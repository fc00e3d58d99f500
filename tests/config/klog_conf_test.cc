/*
 * Tests KlogConfCache, which turns a KernelLogConfResponse into a list of KlogConf entries that
 * readers take as a shared pointer. An update returns how many rules it held. An answer with no
 * rules keeps the list in force, and a replaced list stays intact for a reader still holding it.
 */
#include "config/klog_conf.h"

#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/kestrel3.pb.h"

namespace agent::config {
namespace {

// Every rule of one answer carries the generation as its id and "g" plus the generation as its
// shortname, so a reader can tell which answer an entry came from.
kestrel3::KernelLogConfResponse Answer(int generation, int rules) {
  kestrel3::KernelLogConfResponse r;
  for (int i = 0; i < rules; ++i) {
    auto* k = r.add_klogconfs();
    k->set_id(generation);
    k->set_name("rule " + std::to_string(i));
    k->set_shortname("g" + std::to_string(generation));
  }
  return r;
}

TEST(KlogConfCacheTest, AReaderKeepsTheListItTookAndEmptyAnswersChangeNothing) {
  KlogConfCache cache;
  EXPECT_TRUE(cache.Items()->empty());
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer(1, 2)), 2);
  auto taken = cache.Items();
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer(2, 0)), 0);
  EXPECT_EQ(cache.Items(), taken);  // the very same list stays in force
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer(3, 1)), 1);
  // The third KlogConf field stays empty because Answer sets nothing for it.
  EXPECT_THAT(*cache.Items(), ::testing::ElementsAre(KlogConf{3, "rule 0", "", "g3"}));
  // The list taken before is untouched by the replacement.
  EXPECT_THAT(*taken, ::testing::ElementsAre(KlogConf{1, "rule 0", "", "g1"},
                                             KlogConf{1, "rule 1", "", "g1"}));
}

TEST(KlogConfCacheTest, ReadersNeverSeeHalfAList) {
  KlogConfCache cache;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int g = 1; g <= 2000; ++g) cache.UpdateKlogConfCache(Answer(g, 1 + g % 5));
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto list = cache.Items();
        if (list->empty()) continue;
        const int64_t g = list->front().Id;
        // Generation g has 1 + g % 5 rules, so a whole list has that size and every id equal to
        // its first entry; any other list counts as torn.
        if (static_cast<int64_t>(list->size()) != 1 + g % 5) ++torn;
        for (const KlogConf& k : *list) torn += k.Id != g;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace agent::config
