/*
 * Tests how a metric record is built from a name, a type, tag strings and a value. The value is
 * rounded to one decimal from its exact binary form, and the tags are joined with commas after
 * host text inside them is made harmless. Endpoint, timestamp and frequency are left empty or
 * zero. The file also checks the catalogue of metric groups and its JSON form.
 */
#include "model/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/catalogue.h"

namespace agent::model {
namespace {

TEST(NewMetricValueTest, RoundsTheExactBinaryValueToOneDecimal) {
  struct Case {
    double in, want;
  };
  const Case cases[] = {
      {12.34, 12.3},
      {12.35, 12.3},  // 12.35 is stored a little below the tie
      {99.95, 100},
      {0.25, 0.2},  // 99.95 lies above the tie; 0.25 is a true tie: even digit
      {0.35, 0.3},
      {0.04, 0},
      {7, 7},
      {-0.25, -0.2},
      {37.25, 37.2},
      {1e20, 1e20},
      {123456789.96, 123456790.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundOneDecimal(c.in), c.want) << c.in;
  }
  // NaN, infinity and the largest double come back unchanged, as does 1e20, so large values are
  // not altered by the rounding.
  EXPECT_TRUE(std::isnan(RoundOneDecimal(std::nan(""))));
  EXPECT_EQ(RoundOneDecimal(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(RoundOneDecimal(std::numeric_limits<double>::max()),
            std::numeric_limits<double>::max());
}

TEST(NewMetricValueTest, FillsNameTypeTagsAndLeavesTheRestToTheScheduler) {
  // Tags are joined with commas in the order given, and an empty tag list gives an empty string.
  auto mv = NewMetricValue("sys.host.cpu.usage", kGauge, {"cpu=cpu0", "a=b"}, 12.35);
  EXPECT_EQ(mv->metric(), "sys.host.cpu.usage");
  EXPECT_EQ(mv->metrictype(), "gauge");
  EXPECT_EQ(mv->tags(), "cpu=cpu0,a=b");
  EXPECT_EQ(mv->value(), 12.3);
  EXPECT_EQ(mv->endpoint(), "");
  EXPECT_EQ(mv->timestamp(), 0);
  EXPECT_EQ(mv->frequency(), 0);
  EXPECT_EQ(NewMetricValue("m", kGauge, {}, 1)->tags(), "");
}

TEST(NewMetricValueTest, HostTextInTagValuesCannotForgeTagsOrBreakUtf8) {
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  };
  // A comma or a second = inside a tag's value becomes _, so one tag cannot turn into several.
  // Each invalid UTF-8 byte is replaced by the same three-byte sequence, while spaces, valid
  // multibyte text and empty keys or values are kept.
  const Case cases[] = {
      {{"iface=e\xff\xfeth0"}, "iface=e\xEF\xBF\xBD\xEF\xBF\xBDth0"},
      {{"iface=a,b=c", "x=y"}, "iface=a_b_c,x=y"},
      {{"process=kworker/0:1=x", "user=r\xc3"}, "process=kworker/0:1_x,user=r\xEF\xBF\xBD"},
      {{"mount=/mnt/my disk", "device=/dev/sda1"}, "mount=/mnt/my disk,device=/dev/sda1"},
      {{"name=caf\xc3\xa9 \xe2\x82\xac"}, "name=caf\xc3\xa9 \xe2\x82\xac"},  // valid: kept
      {{"a=", "=b"}, "a=,=b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewMetricValue("m", kGauge, c.tags, 1)->tags(), c.want) << c.tags[0];
  }
}

TEST(CatalogueTest, GroupsAndJsonForm) {
  const auto& groups = catalogue::MetricOverview();
  // Ten groups in a fixed order, with cpu first holding 14 entries and self_monitor last. The JSON
  // form instead sorts the groups by name.
  ASSERT_EQ(groups.size(), 10u);
  EXPECT_EQ(groups[0].name, "cpu");
  EXPECT_EQ(groups[0].entries.size(), 14u);
  EXPECT_EQ(groups[0].entries.front(), &catalogue::CpuUsage);
  EXPECT_EQ(groups[9].name, "self_monitor");
  std::string json = catalogue::MetricOverviewJson();
  // Groups sorted by name, empty groups as null, entry members sorted.
  EXPECT_EQ(json.rfind("{\"cpu\":[{\"Annotation\":\"cpu usage percent\",\"Name\":"
                       "\"sys.host.cpu.usage\",\"NameCHN\":\"cpu使用率\"},",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find("\"kernel_log\":null,\"load\":["), std::string::npos);
  EXPECT_NE(json.find("\"self_monitor\":null,\"socket\":null}"), std::string::npos);
  EXPECT_NE(json.find("\"sys.host.disk.io.await\",\"NameCHN\":\"磁盘平均IO延迟\""),
            std::string::npos);
}

}  // namespace
}  // namespace agent::model
