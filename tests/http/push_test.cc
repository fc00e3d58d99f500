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

// The values and string caps: a body at them decodes, one value more or one byte more is refused
// before it is parsed, in the route's own form.
TEST(PushValuesCapTest, AtTheCapAndOneOver) {
  auto list = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      out += std::string(i ? "," : "") +
             R"({"Metric":"app.a.b","Endpoint":"h","Value":1,"Timestamp":5})";
    }
    return out + "]";
  };
  const UpdateBody at = DecodeUpdateBody(list(3), {.max_values = 3});
  EXPECT_EQ(at.kind, UpdateBody::kNumbers);
  EXPECT_EQ(at.numbers.metricvalues_size(), 3);
  EXPECT_EQ(DecodeUpdateBody(list(4), {.max_values = 3}).kind, UpdateBody::kNotNumberOrString);

  kestrel3::TransferRequest req;
  EXPECT_TRUE(
      DecodeRecordBody(R"({"MetricValues":)" + list(3) + "}", &req, {.max_values = 3}).ok());
  EXPECT_EQ(req.metricvalues_size(), 3);
  absl::Status over =
      DecodeRecordBody(R"({"MetricValues":)" + list(4) + "}", &req, {.max_values = 3});
  EXPECT_THAT(std::string(over.message()), HasSubstr("more than 3 values"));
  EXPECT_EQ(req.metricvalues_size(), 0);

  testing::FakeSender sender;
  PushStats stats;
  Push push(sender, stats, std::make_shared<BodyGuards>(1 << 20, 3));
  EXPECT_EQ(push.Update(list(4)).body, "value type is not float64 or string");
  EXPECT_EQ(push.Upload(R"({"MetricValues":)" + list(4) + "}").body,
            R"({"Message":"Invalid data Format","RetCode":110102})");
  EXPECT_EQ(push.Update(list(3)).status, 200);

  // Strings, keys too, of at most 9 bytes as written ("Timestamp" is 9).
  Push strings(sender, stats, std::make_shared<BodyGuards>(1 << 20, 3, 9));
  EXPECT_EQ(strings.Update(list(3)).status, 200);
  const std::string longer = R"([{"Metric":"app.a.bcde","Endpoint":"h","Value":1,"Timestamp":5}])";
  EXPECT_EQ(strings.Update(longer).body, "value type is not float64 or string");
  EXPECT_EQ(strings.Upload(R"({"MetricValues":)" + longer + "}").body,
            R"({"Message":"Invalid data Format","RetCode":110102})");
}

// Every decoding rule through both readers: the document reader (short bodies) and the streaming
// one (large bodies), forced here on short texts. Both must take and refuse the same texts with
// the same values and the same error texts.
TEST(PushStreamingTest, BothReadersApplyTheSameRules) {
  const std::string deep =
      std::string(model::kMaxJsonDepth - 2, '[') + "1" + std::string(model::kMaxJsonDepth - 2, ']');
  const std::string digits64(model::kMaxNumberChars, '1');
  // "/api/update" bodies, also sent as a request's MetricValues.
  const std::string cases[] = {
      R"([{"metric":"a.b.c","ENDPOINT":"h","vAlUe":1.5,"timestamp":5,"Frequency":60}])",
      R"([{"Value":1,"value":2,"VALUE":3}, null, {"Metric":null}])",
      R"([{"Met\u0072ic":"a\"b\u00e9\n\ud83d\ude00","Tags":"k=v"}])",
      R"([{"Timestamp":1.5}])",
      R"([{"Metric":5}])",
      R"([{"Value":true}])",
      R"([{"Frequency":"x"}])",
      R"([{"Timestamp":18446744073709551616}])",
      R"([{"Timestamp":9223372036854775808}])",
      R"([{"Value":18446744073709551616},{"Value":-9223372036854775809}])",
      R"([{"Value":0.1000000000000000055511151231257827},{"Value":1e-400},{"Value":-0}])",
      R"([{"Value":123456789012345678901234567890123}])",
      R"([{"Value":1e309}])",
      "[{\"Value\":" + digits64 + "}]",
      "[{\"Value\":" + digits64 + "1}]",
      R"([5])",
      R"([[1]])",
      R"([{"Metric":[1,{"a":2}]}])",
      R"([{"x":{"y":[1,{"z":[true,false,null,"s\\",-1.5e3]}]}}])",
      "[{\"x\":" + deep + "}]",
      "[{\"x\":[" + deep + "]}]",
      R"([{"Value":"up","Metric":"a.b.c","Endpoint":"h","Timestamp":5}])",
      R"([{"Value":"up"},null,{"Value":1}])",
      R"([{"Value":"a","Value":null},{"Timestamp":"x"}])",
      R"([{"Value":"a","Tags":5}])",
      R"([])",
      " \n[ ]\t",
      R"([{"Timestamp":"x"}, tru])",
      R"([{"Metric":"a\x"}])",
      R"([{"Metric":"\ud800"}])",
      "[{\"Metric\":\"\xff\"}]",
      std::string("[{\"Metric\":\"a\0b\"}]", 16),
      "[{\"Metric\":\"a\tb\"}]",
      R"([{}] x)",
      R"([{}]])",
      R"([1,])",
      R"([{"a":1,}])",
      R"([{"a" 1}])",
      R"([{1:2}])",
      R"([tru])",
      R"([nul])",
      R"([truex])",
      R"([1 2])",
      R"([{"a":1})",
      R"([01])",
      R"([1.])",
      R"([-])",
      R"([1x])",
      R"(["a"x])",
      "[{\"x\":[[" + deep + "]]}]",
      "\xEF\xBB\xBF[{\"Value\":1}]",
  };
  for (const std::string& list : cases) {
    const UpdateBody doc = DecodeUpdateBody(list, {.max_values = 1000, .stream_from = SIZE_MAX});
    const UpdateBody streamed = DecodeUpdateBody(list, {.max_values = 1000, .stream_from = 0});
    EXPECT_EQ(doc.kind, streamed.kind) << list;
    EXPECT_EQ(doc.numbers.SerializeAsString(), streamed.numbers.SerializeAsString()) << list;
    EXPECT_EQ(doc.strings.SerializeAsString(), streamed.strings.SerializeAsString()) << list;

    const std::string body = R"({"Token":"t","MetricValues":)" + list + "}";
    kestrel3::TransferRequest a, b;
    const absl::Status sa =
        DecodeRecordBody(body, &a, {.max_values = 1000, .stream_from = SIZE_MAX});
    const absl::Status sb = DecodeRecordBody(body, &b, {.max_values = 1000, .stream_from = 0});
    EXPECT_EQ(sa.ok(), sb.ok()) << body << "\n" << sa << "\n" << sb;
    EXPECT_EQ(sa.message(), sb.message()) << body;
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString()) << body;
  }
}

// A large body decoded in place while the pages behind the walk are given back: the same
// results as the document reader on an untouched copy, for each form an "/api/update" list can
// take (numbers; strings; numbers ended by a string value, which is neither; values without a
// "Value" that are strings only once the last element is read) and for a request record.
TEST(PushStreamingTest, GivingBackTheTextBehindTheWalkChangesNoResult) {
  const std::string tags = "k=" + std::string(10 << 10, 'v');
  auto element = [&](int i, const std::string& value) {
    return R"({"Metric":"app.a.b","Endpoint":"h)" + std::to_string(i) + R"(","Tags":")" + tags +
           R"(")" + (value.empty() ? "" : R"(,"Value":)" + value) + R"(,"Timestamp":5})";
  };
  auto list = [&](auto value_of) {
    std::string out = "[";
    for (int i = 0; i < 300; ++i) out += (i ? "," : "") + element(i, value_of(i));
    return out + "]";
  };
  const struct {
    const char* name;
    std::string body;
    UpdateBody::Kind kind;
  } cases[] = {
      {"numbers", list([](int i) { return std::to_string(i) + ".5"; }), UpdateBody::kNumbers},
      {"strings", list([](int i) { return "\"s" + std::to_string(i) + "\""; }),
       UpdateBody::kStrings},
      {"numbers, then a string",
       list([](int i) { return i == 299 ? std::string("\"up\"") : std::to_string(i); }),
       UpdateBody::kNotUnique},
      {"no values, then a string",
       list([](int i) { return i == 299 ? std::string("\"up\"") : std::string(); }),
       UpdateBody::kStrings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateBody want = DecodeUpdateBody(c.body, {.stream_from = SIZE_MAX});
    ASSERT_EQ(want.kind, c.kind);
    std::string in_place = c.body;
    in_place.reserve(c.body.size() + kBodyPadding);
    const UpdateBody got = DecodeUpdateBody(
        in_place, {.readable = in_place.capacity(), .discard_step = 4096, .stream_from = 0});
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.numbers.SerializeAsString(), want.numbers.SerializeAsString());
    EXPECT_EQ(got.strings.SerializeAsString(), want.strings.SerializeAsString());
    // The walk's pages went back: the middle of the body reads as zeros now, its start does not.
    EXPECT_EQ(in_place[in_place.size() / 2], '\0');
    EXPECT_EQ(in_place.substr(0, 12), c.body.substr(0, 12));
  }

  const std::string record =
      R"({"MetricValues":)" + cases[0].body + R"(,"Token":"0123456789","SessionId":"s"})";
  kestrel3::TransferRequest want, got;
  ASSERT_TRUE(DecodeRecordBody(record, &want, {.stream_from = SIZE_MAX}).ok());
  std::string in_place = record;
  in_place.reserve(record.size() + kBodyPadding);
  ASSERT_TRUE(
      DecodeRecordBody(in_place, &got,
                       {.readable = in_place.capacity(), .discard_step = 4096, .stream_from = 0})
          .ok());
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(in_place[in_place.size() / 2], '\0');
}

}  // namespace
}  // namespace agent::http
