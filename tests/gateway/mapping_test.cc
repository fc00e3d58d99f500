// The value-to-series mapping operators write their queries against: one table of values and
// the series (or the drop) each becomes.
#include "gateway/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"

namespace agent::gateway {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kLastSecond = std::numeric_limits<int64_t>::max() / 1000;

// "name=value,..." in the series' order.
std::string Render(const std::vector<Label>& labels) {
  std::string out;
  for (const Label& l : labels) {
    if (!out.empty()) out += ',';
    out += l.name + "=" + l.value;
  }
  return out;
}

std::string Render(const MappingTally& t) {
  return common::Sprintf(
      "non_finite=%d bad_timestamp=%d no_name=%d bad_tags=%d labels_cut=%d values_cut=%d",
      t.non_finite, t.bad_timestamp, t.no_name, t.bad_tags, t.labels_cut, t.values_cut);
}

struct Case {
  const char* what;
  std::string metric = "m";
  std::string endpoint = "";
  std::string tags = "";
  double value = 1.5;
  int64_t timestamp = 1700000000;
  std::string type = "";
  std::string want = "";  // the labels; empty when the value is dropped
  SeriesKind kind = SeriesKind::kUnknown;
  MappingTally tally = {};
};

TEST(MapperTest, ValuesBecomeSeries) {
  // The operator's fixed label "dc" is on every series; room for five labels of at most 16 bytes.
  const Mapper mapper({{"dc", "x1"}}, {.max_labels = 5, .max_label_value_bytes = 16});
  const Case cases[] = {
      {.what = "dots become underscores; the type's case does not matter",
       .metric = "sys.host.cpu.usage",
       .endpoint = "h1",
       .type = "GAUGE",
       .want = "__name__=sys_host_cpu_usage,dc=x1,endpoint=h1",
       .kind = SeriesKind::kGauge},
      {.what = "a leading digit gets an underscore",
       .metric = "5xx.rate",
       .type = "Counter",
       .want = "__name__=_5xx_rate,dc=x1",
       .kind = SeriesKind::kCounter},
      {.what = "one underscore per character, one per stray byte; colons stay in metric names",
       .metric = "temp.\xC2\xB0"
                 "C:max\xFF",
       .type = "histogram",
       .want = "__name__=temp__C:max_,dc=x1"},
      {.what = "tag keys made valid; a reserved prefix is moved out of the way",
       .tags = "__name__=x,1st=a,a-b:c=c",
       .want = "_1st=a,__name__=m,a_b_c=c,dc=x1,tag__name__=x"},
      {.what = "an empty value makes no label and hides nothing; values may hold '='",
       .tags = "a=1,a=,b=x=y,,",
       .want = "__name__=m,a=1,b=x=y,dc=x1"},
      {.what = "of keys equal once made valid, the last is kept",
       .tags = "a.b=1,a_b=2",
       .want = "__name__=m,a_b=2,dc=x1"},
      {.what = "an item without '=' or without a key is dropped and counted",
       .tags = "novalue,=x,k=v",
       .want = "__name__=m,dc=x1,k=v",
       .tally = {.bad_tags = 2}},
      {.what = "Endpoint wins over a tag 'endpoint'",
       .endpoint = "h1",
       .tags = "endpoint=h2",
       .want = "__name__=m,dc=x1,endpoint=h1"},
      {.what = "without Endpoint the tag 'endpoint' stays",
       .tags = "endpoint=h2",
       .want = "__name__=m,dc=x1,endpoint=h2"},
      {.what = "a fixed label wins over a tag", .tags = "dc=other", .want = "__name__=m,dc=x1"},
      {.what = "over the cap: name, fixed and endpoint first, then tags by name",
       .endpoint = "h1",
       .tags = "z=1,y=2,b=3,a=4",
       .want = "__name__=m,a=4,b=3,dc=x1,endpoint=h1",
       .tally = {.labels_cut = 2}},
      {.what = "long values are cut, never inside a character",
       .endpoint = "host-0123456789abcdef",
       .tags = "k=a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       .want = "__name__=m,dc=x1,endpoint=host-0123456789a,"
               "k=a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       .tally = {.values_cut = 2}},
      {.what = "invalid UTF-8 in a value is replaced",
       .endpoint = "h\xC3",
       .tags = "k=a\xFF"
               "b",
       .want = "__name__=m,dc=x1,endpoint=h\xEF\xBF\xBD,k=a\xEF\xBF\xBD"
               "b"},
      {.what = "the last second whose milliseconds fit",
       .timestamp = kLastSecond,
       .want = "__name__=m,dc=x1"},
      {.what = "NaN, counted once though its time is bad too; its tags are not read",
       .tags = "bad",
       .value = kNaN,
       .timestamp = 0,
       .tally = {.non_finite = 1}},
      {.what = "+Inf", .value = kInf, .tally = {.non_finite = 1}},
      {.what = "-Inf", .value = -kInf, .tally = {.non_finite = 1}},
      {.what = "timestamp 0", .tags = "bad", .timestamp = 0, .tally = {.bad_timestamp = 1}},
      {.what = "negative timestamp", .timestamp = -1, .tally = {.bad_timestamp = 1}},
      {.what = "milliseconds overflow",
       .timestamp = kLastSecond + 1,
       .tally = {.bad_timestamp = 1}},
      {.what = "no metric name", .metric = "", .tally = {.no_name = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrel3::TransferRequest::MetricValue v;
    v.set_metric(c.metric);
    v.set_endpoint(c.endpoint);
    v.set_tags(c.tags);
    v.set_value(c.value);
    v.set_timestamp(c.timestamp);
    v.set_metrictype(c.type);
    std::vector<Series> out(1);  // Map appends
    MappingTally tally;
    const bool kept = mapper.Map(v, &out, &tally);
    EXPECT_EQ(Render(tally), Render(c.tally));
    if (c.want.empty()) {
      EXPECT_FALSE(kept);
      EXPECT_EQ(out.size(), 1u);
      continue;
    }
    ASSERT_TRUE(kept);
    ASSERT_EQ(out.size(), 2u);
    const Series& s = out.back();
    EXPECT_EQ(Render(s.labels), c.want);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.timestamp_ms, c.timestamp * 1000);
    EXPECT_EQ(s.kind, c.kind);
  }
}

}  // namespace
}  // namespace agent::gateway
