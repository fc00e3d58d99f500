// The push endpoints when the agent's stop cuts their transfer call short: number values are
// spooled like the batch sender's batch (each side that did not get them), string values cannot
// be kept, and a cancelled call that the stop did not cause is an ordinary failure.
#include "http/push.h"

#include "fake_sender.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;

constexpr char kNumbers[] = R"([{"Metric":"app.a.b","Endpoint":"h","Value":1,"Timestamp":5},)"
                            R"({"Metric":"app.a.b","Endpoint":"h","Value":2,"Timestamp":5}])";
constexpr char kStrings[] = R"([{"Metric":"app.a.b","Endpoint":"h","Value":"up","Timestamp":5}])";
constexpr char kRequest[] =
    R"({"Token":"0123456789","MetricValues":[{"Metric":"app.a.b","Endpoint":"h","Value":1,)"
    R"("Timestamp":5},{"Metric":"app.a.b","Endpoint":"h","Value":2,"Timestamp":5}]})";

enum class Cut { kNone, kMain, kGray };

struct Case {
  const char* name;
  bool upload;  // "/api/upload", else "/api/update"
  const char* body;
  bool gray_on;
  Cut cut;
  bool stopping;       // the agent's stop was requested
  size_t spool_keeps;  // samples the spool reports written (of 2)
  int want_status;
  std::vector<std::string> want_spooled;  // "main"/"gray" sides written, in call order
};

TEST(PushStopTest, CallsCutShortByTheStop) {
  const Case cases[] = {
      {"update, main cut", false, kNumbers, false, Cut::kMain, true, 2, 202, {"main"}},
      {"update, main cut, gray on", false, kNumbers, true, Cut::kMain, true, 2, 202, {"main+gray"}},
      {"update, gray cut after main delivered",
       false,
       kNumbers,
       true,
       Cut::kGray,
       true,
       2,
       202,
       {"gray"}},
      {"update, spool write failed", false, kNumbers, false, Cut::kMain, true, 1, 503, {"main"}},
      {"update strings cannot be spooled", false, kStrings, false, Cut::kMain, true, 2, 503, {}},
      {"update, cancelled without a stop", false, kNumbers, false, Cut::kMain, false, 2, 400, {}},
      {"upload, main cut, gray on", true, kRequest, true, Cut::kMain, true, 2, 202, {"main+gray"}},
      {"upload, gray cut", true, kRequest, true, Cut::kGray, true, 2, 202, {"gray"}},
      {"upload, cancelled without a stop", true, kRequest, false, Cut::kMain, false, 2, 400, {}},
  };
  for (const Case& c : cases) {
    config::ConfigStore config;
    config::GlobalConfig cfg;
    if (c.gray_on) cfg.transfer.gray = "/gray";
    config.Replace(cfg);
    std::stop_source stop;
    if (c.stopping) stop.request_stop();
    auto status = [&](Cut side) {
      return c.cut == side ? absl::CancelledError("cancelled") : absl::OkStatus();
    };
    std::vector<std::string> spooled;
    testing::FakeSender sender(&config, stop.get_token());
    sender.on_send = [&](delivery::MetricValues*) { return status(Cut::kMain); };
    sender.on_send_gray = [&](delivery::MetricValues*) { return status(Cut::kGray); };
    sender.on_send_text = [&](delivery::StringMetricValues*) { return status(Cut::kMain); };
    sender.on_request = [&](kestrel3::TransferRequest*) {
      return std::make_pair(status(Cut::kMain), delivery::ResultTable{});
    };
    sender.on_request_gray = [&](kestrel3::TransferRequest*) {
      return std::make_pair(status(Cut::kGray), delivery::ResultTable{});
    };
    sender.on_spool = [&](const delivery::MetricValues& v, bool main, bool gray) {
      EXPECT_EQ(v.size(), 2) << c.name;
      spooled.push_back(std::string(main ? "main" : "") + (main && gray ? "+" : "") +
                        (gray ? "gray" : ""));
      return c.spool_keeps;
    };
    PushStats stats;
    Push push(sender, stats);
    Reply r = c.upload ? push.Upload(c.body) : push.Update(c.body);
    EXPECT_EQ(r.status, c.want_status) << c.name << ": " << r.body;
    EXPECT_EQ(spooled, c.want_spooled) << c.name;
    if (r.status == 202) {
      EXPECT_THAT(r.body, HasSubstr(kSpooledOnStop)) << c.name;
      if (c.upload) {
        EXPECT_THAT(r.body, HasSubstr(R"("RetCode":0)")) << c.name;
      }
      EXPECT_EQ(stats.ThirdPartFailedNum + stats.ThirdPartGrayFailedNum, 0) << c.name;
    }
    if (r.status == 503) {
      EXPECT_THAT(r.body, HasSubstr(kLostOnStop)) << c.name;
    }
  }
}

// The values cap: a body at it decodes, one value more is refused before it is parsed, in the
// route's own form.
TEST(PushValuesCapTest, AtTheCapAndOneOver) {
  auto list = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      out += std::string(i ? "," : "") +
             R"({"Metric":"app.a.b","Endpoint":"h","Value":1,"Timestamp":5})";
    }
    return out + "]";
  };
  const UpdateBody at = DecodeUpdateBody(list(3), 3);
  EXPECT_EQ(at.kind, UpdateBody::kNumbers);
  EXPECT_EQ(at.numbers.metricvalues_size(), 3);
  EXPECT_EQ(DecodeUpdateBody(list(4), 3).kind, UpdateBody::kNotNumberOrString);

  kestrel3::TransferRequest req;
  EXPECT_TRUE(DecodeRecordBody(R"({"MetricValues":)" + list(3) + "}", 3, &req).ok());
  EXPECT_EQ(req.metricvalues_size(), 3);
  absl::Status over = DecodeRecordBody(R"({"MetricValues":)" + list(4) + "}", 3, &req);
  EXPECT_THAT(std::string(over.message()), HasSubstr("more than 3 values"));
  EXPECT_EQ(req.metricvalues_size(), 0);

  testing::FakeSender sender;
  PushStats stats;
  Push push(sender, stats, std::make_shared<BodyGuards>(1 << 20, 3));
  EXPECT_EQ(push.Update(list(4)).body, "value type is not float64 or string");
  EXPECT_EQ(push.Upload(R"({"MetricValues":)" + list(4) + "}").body,
            R"({"Message":"Invalid data Format","RetCode":110102})");
  EXPECT_EQ(push.Update(list(3)).status, 200);
}

// Every decoding rule through both readers: the document reader (short bodies) and the streaming
// one (large bodies), forced here on short texts. Both must take and refuse the same texts with
// the same values; a refusal gives the same text unless the fault is broken syntax, which each
// parser names in its own words.
TEST(PushStreamingTest, BothReadersApplyTheSameRules) {
  const std::string deep =
      std::string(model::kMaxJsonDepth - 2, '[') + "1" + std::string(model::kMaxJsonDepth - 2, ']');
  const std::string digits64(model::kMaxNumberChars, '1');
  struct Case {
    std::string list;  // a "/api/update" body, also sent as a request's MetricValues
    bool syntax;       // refused for its syntax: error texts may differ
  };
  const Case cases[] = {
      {R"([{"metric":"a.b.c","ENDPOINT":"h","vAlUe":1.5,"timestamp":5,"Frequency":60}])", false},
      {R"([{"Value":1,"value":2,"VALUE":3}, null, {"Metric":null}])", false},
      {R"([{"Met\u0072ic":"a\"b\u00e9\n\ud83d\ude00","Tags":"k=v"}])", false},
      {R"([{"Timestamp":1.5}])", false},
      {R"([{"Metric":5}])", false},
      {R"([{"Value":true}])", false},
      {R"([{"Frequency":"x"}])", false},
      {R"([{"Timestamp":18446744073709551616}])", false},
      {R"([{"Timestamp":9223372036854775808}])", false},
      {R"([{"Value":18446744073709551616},{"Value":-9223372036854775809}])", false},
      {R"([{"Value":0.1000000000000000055511151231257827},{"Value":1e-400},{"Value":-0}])", false},
      {R"([{"Value":123456789012345678901234567890123}])", false},
      {R"([{"Value":1e309}])", false},
      {"[{\"Value\":" + digits64 + "}]", false},
      {"[{\"Value\":" + digits64 + "1}]", false},
      {R"([5])", false},
      {R"([[1]])", false},
      {R"([{"Metric":[1,{"a":2}]}])", false},
      {R"([{"x":{"y":[1,{"z":[true,false,null,"s\\",-1.5e3]}]}}])", false},
      {"[{\"x\":" + deep + "}]", false},
      {"[{\"x\":[" + deep + "]}]", false},
      {R"([{"Value":"up","Metric":"a.b.c","Endpoint":"h","Timestamp":5}])", false},
      {R"([{"Value":"up"},null,{"Value":1}])", false},
      {R"([{"Value":"a","Value":null},{"Timestamp":"x"}])", false},
      {R"([{"Value":"a","Tags":5}])", false},
      {R"([])", false},
      {" \n[ ]\t", false},
      {R"([{"Timestamp":"x"}, tru])", true},
      {R"([{"Metric":"a\x"}])", true},
      {R"([{"Metric":"\ud800"}])", true},
      {"[{\"Metric\":\"\xff\"}]", true},
      {std::string("[{\"Metric\":\"a\0b\"}]", 16), true},
      {"[{\"Metric\":\"a\tb\"}]", true},
      {R"([{}] x)", true},
      {R"([{}]])", true},
      {R"([1,])", true},
      {R"([{"a":1,}])", true},
      {R"([{"a" 1}])", true},
      {R"([{1:2}])", true},
      {R"([tru])", true},
      {R"([nul])", true},
      {R"([truex])", true},
      {R"([1 2])", true},
      {R"([{"a":1})", true},
      {R"([01])", true},
      {R"([1.])", true},
      {R"([-])", true},
      {R"([1x])", true},
      {R"(["a"x])", true},
      {"[{\"x\":[[" + deep + "]]}]", true},
      {"\xEF\xBB\xBF[{\"Value\":1}]", false},
  };
  for (const Case& c : cases) {
    const UpdateBody doc = DecodeUpdateBody(c.list, 1000, 0, SIZE_MAX);
    const UpdateBody streamed = DecodeUpdateBody(c.list, 1000, 0, 0);
    EXPECT_EQ(doc.kind, streamed.kind) << c.list;
    EXPECT_EQ(doc.numbers.SerializeAsString(), streamed.numbers.SerializeAsString()) << c.list;
    EXPECT_EQ(doc.strings.SerializeAsString(), streamed.strings.SerializeAsString()) << c.list;

    const std::string body = R"({"Token":"t","MetricValues":)" + c.list + "}";
    kestrel3::TransferRequest a, b;
    const absl::Status sa = DecodeRecordBody(body, 1000, &a, 0, SIZE_MAX);
    const absl::Status sb = DecodeRecordBody(body, 1000, &b, 0, 0);
    EXPECT_EQ(sa.ok(), sb.ok()) << body << "\n" << sa << "\n" << sb;
    if (!c.syntax) {
      EXPECT_EQ(sa.message(), sb.message()) << body;
    }
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString()) << body;
  }
}

}  // namespace
}  // namespace agent::http
