#include "model/records.h"

#include <cmath>
#include <limits>
#include <random>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::model {
namespace {

using ::testing::HasSubstr;

MetricValue Sample(double v, std::string tags = "device=sda,mount=/") {
  MetricValue mv;
  mv.set_metric("sys.host.cpu.usage");
  mv.set_endpoint("127.0.0.1");
  mv.set_tags(std::move(tags));
  mv.set_value(v);
  mv.set_timestamp(1700000000);
  mv.set_metrictype("gauge");
  mv.set_frequency(60);
  return mv;
}

std::string FastJson(const MetricValue& mv) {
  std::string s;
  EXPECT_TRUE(AppendJson(mv, &s).ok());
  return s;
}

TEST(RecordsTest, MetricValueJsonForm) {
  EXPECT_EQ(FastJson(Sample(12.3)),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"127.0.0.1","Tags":"device=sda,mount=/",)"
            R"("Value":12.3,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  // Empty tags and a zero value are left out, on the wire and in JSON, and read back as such.
  MetricValue bare = Sample(0, "");
  MetricValue zeros;
  zeros.set_tags("");
  zeros.set_value(0);
  EXPECT_EQ(zeros.ByteSizeLong(), 0u);
  std::string json = FastJson(bare);
  EXPECT_THAT(json, ::testing::Not(HasSubstr("Tags")));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("Value")));
  MetricValue back;
  ASSERT_TRUE(MetricValueFromJson(json, &back).ok());
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.tags(), "");
  // The generic form agrees with the fast one.
  EXPECT_EQ(*ToJson(bare), json);
  EXPECT_EQ(*ToJson(Sample(12.3)), FastJson(Sample(12.3)));
}

TEST(RecordsTest, DoublesRoundTripExactlyThroughJson) {
  std::vector<double> values = {0.1,
                                1.0 / 3,
                                1e-6,
                                9.99e-7,
                                1e-7,
                                1e20,
                                1e21,
                                -2.5,
                                5e-324,
                                1.7976931348623157e308,
                                123456789.123456789,
                                100,
                                -0.0,
                                4503599627370497.0};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double v : values) {
    std::string json = FastJson(Sample(v));
    MetricValue fast, generic;
    ASSERT_TRUE(MetricValueFromJson(json, &fast).ok()) << json;
    ASSERT_TRUE(FromJson(json, &generic).ok()) << json;
    EXPECT_EQ(fast.value(), v) << json;
    EXPECT_EQ(generic.value(), v) << json;
    EXPECT_EQ(*ToJson(Sample(v)), json);
  }
  std::string s;
  EXPECT_THAT(std::string(AppendJson(Sample(std::nan("")), &s).message()), HasSubstr("finite"));
  EXPECT_FALSE(ToJson(Sample(std::numeric_limits<double>::infinity())).ok());
  std::string text;
  AppendJsonDouble(1e-7, &text);
  text += ' ';
  AppendJsonDouble(1e21, &text);
  text += ' ';
  AppendJsonDouble(1e20, &text);
  EXPECT_EQ(text, "1e-7 1e+21 100000000000000000000");
}

TEST(RecordsTest, MetricValueDecodingTable) {
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
    std::string want_metric = "";
    double want_value = 0;
    int64_t want_ts = 0;
  } cases[] = {
      {R"({"metric":"m","VALUE":1.5,"timestamp":7})", "", "m", 1.5, 7},
      {R"({"Metric":"a","Metric":"b","Value":2})", "", "b", 2, 0},
      {R"({"Metric":null,"Extra":{"x":[1,{"y":2}]},"Value":3})", "", "", 3, 0},
      {R"({"Value":18446744073709551615})", "", "", 18446744073709551615.0, 0},
      {R"({"Timestamp":1.5})", "cannot unmarshal number 1.5 into field MetricValue.Timestamp"},
      {R"({"Timestamp":"7"})", "cannot unmarshal string into field MetricValue.Timestamp"},
      {R"({"Timestamp":9223372036854775808})", "MetricValue.Timestamp"},
      {R"({"Value":"1"})", "cannot unmarshal string into field MetricValue.Value"},
      {R"({"Metric":5})", "cannot unmarshal number 5 into field MetricValue.Metric"},
      {R"({"Tags":["a"]})", "cannot unmarshal array into field MetricValue.Tags"},
      {R"([1])", "cannot unmarshal array into a MetricValue record"},
      {R"({"Value":1} x)", "invalid input"},
      {R"({"Value":)", "invalid input"},
  };
  for (const auto& c : cases) {
    MetricValue fast, generic;
    absl::Status a = MetricValueFromJson(c.json, &fast);
    absl::Status b = FromJson(c.json, &generic);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << c.json << ": " << a;
      ASSERT_TRUE(b.ok()) << c.json << ": " << b;
      EXPECT_EQ(fast.metric(), c.want_metric) << c.json;
      EXPECT_EQ(fast.value(), c.want_value) << c.json;
      EXPECT_EQ(fast.timestamp(), c.want_ts) << c.json;
      EXPECT_EQ(fast.SerializeAsString(), generic.SerializeAsString()) << c.json;
    } else {
      EXPECT_THAT(std::string(a.message()), HasSubstr(c.error)) << c.json;
      EXPECT_FALSE(b.ok()) << c.json;
    }
  }
}

// One value of the string form, as the push route and the plugin runner decode it: what it
// accepts it decodes as the generic record decoder does, and its refusals name the key as sent
// and the element's place.
TEST(RecordsTest, StringMetricValueDecodingTable) {
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
    std::string want_metric = "";
    std::string want_value = "";
    int64_t want_ts = 0;
  } cases[] = {
      {R"({"metric":"m","VALUE":"up","timestamp":7})", "", "m", "up", 7},
      {R"({"Value":"a","Value":"b","Metric":"x","Metric":null})", "", "x", "b", 0},
      // The string form has no metric type or frequency: whatever they hold is ignored.
      {R"({"MetricType":1,"Frequency":"x","Extra":{"y":[2]},"Value":"v"})", "", "", "v", 0},
      {R"({"value":1})", "json: value of entry 4 is number 1, not a string"},
      {R"({"Tags":["a"]})", "json: Tags of entry 4 is array, not a string"},
      {R"({"Timestamp":1.5})", "json: Timestamp of entry 4 is number 1.5, not an int64"},
      {R"({"timestamp":"7"})", "json: Timestamp of entry 4 is string, not an int64"},
      {R"([1])", "json: entry 4 is array, not an object"},
      {R"(null)", "json: entry 4 is null, not an object"},
  };
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(c.json).ok()) << c.json;
    StringMetricValue one, generic;
    absl::Status a = StringMetricValueFromJson(doc.root(), 4, &one);
    absl::Status b = FromJson(c.json, &generic);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << c.json << ": " << a;
      ASSERT_TRUE(b.ok()) << c.json << ": " << b;
      EXPECT_EQ(one.metric(), c.want_metric) << c.json;
      EXPECT_EQ(one.value(), c.want_value) << c.json;
      EXPECT_EQ(one.timestamp(), c.want_ts) << c.json;
      EXPECT_EQ(one.SerializeAsString(), generic.SerializeAsString()) << c.json;
    } else {
      EXPECT_EQ(a.message(), c.error) << c.json;
    }
  }
}

// The list decoder agrees with the generic decoder of a request's list, element by element, and
// refuses what the list form cannot hold.
TEST(RecordsTest, MetricListDecodingTable) {
  using std::string_literals::operator""s;
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
    int size = 0;
  } cases[] = {
      {R"([])", "", 0},
      {R"( [null, {"metric":"m","Value":1.5,"Extra":[{"Value":"x"}]}, {}] )", "", 3},
      {R"([{"Metric":"a","Metric":null,"Timestamp":-3,"Frequency":60}])", "", 1},
      {R"([{"Value":"1"}])", "cannot unmarshal string into field MetricValue.Value"},
      {R"([{"Value":1},{"Timestamp":1.0}])", "MetricValue.Timestamp"},
      {R"([1])", "cannot unmarshal number into a list"},
      {R"([[]])", "cannot unmarshal array into a list"},
      {R"(["a"])", "cannot unmarshal string into a list"},
      {R"({"Value":1})", "cannot unmarshal object into a list"},
      {R"(null)", "cannot unmarshal null into a list"},
      {R"([{"Value":1}] [])", "invalid input"},
      {"[{\"Value\":1}]\0[]"s, "NUL byte at offset 13"},
      {"[{\"Value\":1" + std::string(70, '0') + "}]", "a number of more than 64 characters"},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<MetricValue> fast;
    absl::Status a = MetricValuesFromJson(c.json, &fast);
    TransferRequest generic;
    absl::Status b = FromJson(R"({"MetricValues":)" + c.json + "}", &generic);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << c.json << ": " << a;
      ASSERT_TRUE(b.ok()) << c.json << ": " << b;
      ASSERT_EQ(fast.size(), c.size) << c.json;
      for (int i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].SerializeAsString(), generic.metricvalues(i).SerializeAsString())
            << c.json;
      }
    } else {
      EXPECT_THAT(std::string(a.message()), HasSubstr(c.error)) << c.json;
      EXPECT_TRUE(fast.empty()) << c.json;
    }
  }
}

TEST(RecordsTest, OtherRecords) {
  // No items, processes or ports: three empty lists, from the wire and from JSON.
  kestrel3::MonitorItemsResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.monitoritems_size() + empty.monitorprocesses_size() + empty.monitorports_size(),
            0);
  ASSERT_TRUE(FromJson(R"({"SessionId":"s"})", &empty).ok());
  EXPECT_EQ(empty.monitoritems_size() + empty.monitorprocesses_size() + empty.monitorports_size(),
            0);

  kestrel3::MonitorItemsResponse r;
  r.add_monitorports(22);
  r.add_monitorports(8080);
  auto* p = r.add_monitorprocesses();
  p->set_processname("sshd");
  p->set_processtype(1);
  r.add_monitoritems()->set_scriptmd5("0123abcd");
  std::string wire = r.SerializeAsString();
  EXPECT_NE(wire.find(std::string("\x1a\x03\x16\x90\x3f", 5)), std::string::npos);  // packed ports
  std::string json = *ToJson(r);
  EXPECT_EQ(json, R"({"MonitorItems":[{"ScriptMD5":"0123abcd"}],"MonitorProcesses":)"
                  R"([{"ProcessName":"sshd","ProcessType":1}],"MonitorPorts":[22,8080]})");
  kestrel3::MonitorItemsResponse back;
  ASSERT_TRUE(FromJson(json, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), wire);
  EXPECT_FALSE(FromJson(R"({"MonitorPorts":[-1]})", &back).ok());
  EXPECT_FALSE(FromJson(R"({"MonitorPorts":[4294967296]})", &back).ok());

  // Name nodes: both required fields, or no record.
  NameNodeContent nnc;
  nnc.set_ip("127.0.0.1");
  nnc.set_port(8433);
  nnc.set_reserved(std::string("\0\1", 2));
  NameNodeContent decoded;
  ASSERT_TRUE(decoded.ParseFromString(nnc.SerializeAsString()));
  EXPECT_EQ(decoded.port(), 8433u);
  EXPECT_EQ(*ToJson(nnc), R"({"ip":"127.0.0.1","port":8433,"reserved":"AAE="})");
  NameNodeContent no_port;
  no_port.set_ip("127.0.0.1");
  EXPECT_FALSE(decoded.ParseFromString(no_port.SerializePartialAsString()));

  EXPECT_THAT(ToText(nnc), HasSubstr("port: 8433"));
}

}  // namespace
}  // namespace agent::model

namespace agent::model {
namespace {

// The JSON reader crashes on very long numbers; such input must come back as an error, from
// pushed bodies and spool lines alike.
TEST(RecordsTest, OverlongNumbersAreRefused) {
  const std::string zeros(400, '0');
  const std::string line = R"({"Metric":"a.b.c","Value":0.)" + zeros + "1}";
  MetricValue mv;
  EXPECT_FALSE(MetricValueFromJson(line, &mv).ok());
  kestrel3::TransferRequest req;
  EXPECT_FALSE(FromJson(R"({"MetricValues":[)" + line + "]}", &req).ok());
  // Long digit runs inside strings are text, not numbers.
  EXPECT_TRUE(MetricValueFromJson(R"({"Metric":")" + zeros + R"(","Value":1.5})", &mv).ok());
  EXPECT_EQ(mv.value(), 1.5);
  EXPECT_TRUE(
      MetricValueFromJson(R"({"Metric":"a\"1","Value":0.1000000000000000055511151231257827})", &mv)
          .ok());
  // Extreme exponents once crashed the reader's own number conversion; they read exactly now.
  struct Case {
    const char* number;
    bool ok;
    double value;
  };
  for (Case c : {Case{"33.3333533333333313e-333", true, 0}, Case{"39e-333", true, 0},
                 Case{"4.9406564584124654e-324", true, 4.9406564584124654e-324},
                 Case{"1e308", true, 1e308}, Case{"1e400", false, 0}, Case{"-1e400", false, 0},
                 Case{"0.1", true, 0.1}, Case{"18446744073709551615", true, 18446744073709551615.0},
                 Case{"123456789012345678901234567890", true, 1.2345678901234568e29}}) {
    std::string json = std::string(R"({"Metric":"a.b.c","Value":)") + c.number + "}";
    EXPECT_EQ(MetricValueFromJson(json, &mv).ok(), c.ok) << c.number;
    if (c.ok) {
      EXPECT_EQ(mv.value(), c.value) << c.number;
    }
    kestrel3::TransferRequest r;
    EXPECT_EQ(FromJson(R"({"MetricValues":[)" + json + "]}", &r).ok(), c.ok) << c.number;
    if (c.ok) {
      EXPECT_EQ(r.metricvalues(0).value(), c.value) << c.number;
    }
  }
}

}  // namespace
}  // namespace agent::model

namespace agent::model {
namespace {

std::string Nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Nesting costs the reader no stack: a hostile depth is an error, never a crash, through every
// decoder; the limit sits exactly at kMaxJsonDepth.
TEST(JsonReaderTest, NestingIsBounded) {
  const std::string arrays(300000, '[');
  std::string objects;
  for (int i = 0; i < 300000; ++i) objects += "{\"a\":";
  for (const std::string& text :
       {arrays, objects, Nested(300000, "[", "", "]"), Nested(300000, "{\"a\":", "1", "}")}) {
    JsonDocument doc;
    EXPECT_FALSE(doc.Parse(text).ok());
    MetricValue mv;
    EXPECT_FALSE(MetricValueFromJson(text, &mv).ok());
    google::protobuf::RepeatedPtrField<MetricValue> list;
    EXPECT_FALSE(MetricValuesFromJson(text, &list).ok());
    TransferRequest req;
    EXPECT_FALSE(FromJson(R"({"MetricValues":[{"Extra":)" + text + "}]}", &req).ok());
  }
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kMaxJsonDepth, "[", "1", "]"), true},
      {Nested(kMaxJsonDepth, "{\"a\":", "1", "}"), true},
      {Nested(kMaxJsonDepth / 2, "[{\"a\":", "1", "}]"), true},
      {Nested(kMaxJsonDepth + 1, "[", "1", "]"), false},
      {Nested(kMaxJsonDepth + 1, "{\"a\":", "1", "}"), false},
      {Nested(kMaxJsonDepth + 1, "[", "", "]"), true},  // the innermost [] holds no value
      {Nested(kMaxJsonDepth + 2, "[", "", "]"), false},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    absl::Status st = doc.Parse(c.text);
    EXPECT_EQ(st.ok(), c.ok) << c.text.size() << " bytes: " << st;
    if (!c.ok) {
      EXPECT_THAT(std::string(st.message()), HasSubstr("nested more than 64 levels"));
    }
  }
  // The spool's records nest two levels: a value inside a 64-deep unknown member still fits.
  MetricValue mv;
  EXPECT_TRUE(
      MetricValueFromJson(R"({"Value":2,"x":)" + Nested(kMaxJsonDepth - 1, "[", "", "]") + "}", &mv)
          .ok());
  EXPECT_EQ(mv.value(), 2);
}

// Every number reads exactly: whole numbers that fit stay whole (int64, else uint64), all others
// are the correctly rounded double; too large for a double is an error, too small is its zero or
// subnormal value.
TEST(JsonReaderTest, NumbersAtTheEdges) {
  using T = JsonValue::Type;
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string number;
    T type;  // kNull: refused
    double value = 0;
  } cases[] = {
      {"9223372036854775807", T::kInt64, 9223372036854775807.0},
      {"-9223372036854775808", T::kInt64, -9223372036854775808.0},
      {"9223372036854775808", T::kUint64, 9223372036854775808.0},
      {"18446744073709551615", T::kUint64, 18446744073709551615.0},
      {"18446744073709551616", T::kDouble, 18446744073709551616.0},
      {"-9223372036854775809", T::kDouble, -9223372036854775809.0},
      {"1" + std::string(63, '0'), T::kDouble, 1e63},
      {"-0", T::kInt64, 0},
      {"-0.0", T::kDouble, -0.0},
      {"1.7976931348623157e308", T::kDouble, 1.7976931348623157e308},
      {"1.7976931348623158e308", T::kDouble, 1.7976931348623157e308},  // rounds down to the max
      {"4.9406564584124654e-324", T::kDouble, 4.9406564584124654e-324},
      {"2.4703282292062328e-324", T::kDouble, 4.9406564584124654e-324},  // just above half
      {"2.4703282292062327e-324", T::kDouble, 0},                        // just below
      {"1e-400", T::kDouble, 0},
      {"-1e-400", T::kDouble, -0.0},
      {"0.0000000000001e-2147483639", T::kDouble, 0},
      {"1e-99999999999999999999", T::kDouble, 0},
      {"0.1000000000000000055511151231257827", T::kDouble, 0.1},
      {"1.7976931348623159e308", T::kNull, kInf},
      {"10e308", T::kNull, kInf},
      {"1e400", T::kNull, kInf},
      {"-1e400", T::kNull, kInf},
      {"1e99999999999999999999", T::kNull, kInf},
      {"1" + std::string(64, '0'), T::kNull, kInf},  // 65 characters
      {"01", T::kNull, 0},
      {"1.", T::kNull, 0},
      {"-", T::kNull, 0},
  };
  for (const Case& c : cases) {
    // Inside a list, beside a string of the same digits that must stay as written.
    const std::string text = "[\"" + c.number + "\"," + c.number + "]";
    JsonDocument doc;
    absl::Status st = doc.Parse(text);
    if (c.type == T::kNull) {
      ASSERT_FALSE(st.ok()) << c.number;
      if (std::isinf(c.value)) {
        EXPECT_THAT(std::string(st.message()),
                    ::testing::AnyOf(HasSubstr("is out of range"), HasSubstr("more than 64")))
            << c.number;
      }
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.number << ": " << st;
    std::vector<JsonValue> items;
    for (const JsonValue& v : doc.root().items()) items.push_back(v);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].GetString(), c.number);
    EXPECT_EQ(items[1].type(), c.type) << c.number;
    EXPECT_EQ(items[1].GetDouble(), c.value) << c.number;
    EXPECT_EQ(std::signbit(items[1].GetDouble()), std::signbit(c.value)) << c.number;
  }
  // Integer fields stay strict about numbers the reader turned into doubles.
  MetricValue mv;
  absl::Status st = MetricValueFromJson(R"({"Timestamp":18446744073709551616})", &mv);
  EXPECT_THAT(std::string(st.message()),
              HasSubstr("cannot unmarshal number 18446744073709551616 into field "
                        "MetricValue.Timestamp"));
}

TEST(JsonReaderTest, TextChecksAndDocumentLifetimes) {
  using std::string_literals::operator""s;
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"\xEF\xBB\xBF[1]", ""},  // a byte order mark is skipped
      {"[\"a\\u0000b\"]", ""},  // an escaped NUL is text
      {"[\"a\0b\"]"s, "json: NUL byte at offset 3"},
      {"\xEF\xBB\xBF[1]\0"s, "json: NUL byte at offset 6"},
      {"[\"\xff\"]", "not valid UTF-8"},
      {"", "json: invalid input"},
      {"[1] [2]", "json: invalid input"},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    absl::Status st = doc.Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.text << ": " << st;
    } else {
      EXPECT_THAT(std::string(st.message()), HasSubstr(c.error)) << c.text;
    }
  }
  // Documents of one thread share its parser only while one is alive: values of the first stay
  // valid while a second parses, and a text beyond the parser's kept size works alike.
  JsonDocument first;
  ASSERT_TRUE(first.Parse(R"({"k":"first","n":1})").ok());
  {
    JsonDocument second, large;
    ASSERT_TRUE(second.Parse(R"({"k":"second","n":2})").ok());
    ASSERT_TRUE(large.Parse("[\"" + std::string(1 << 20, 'x') + "\"]").ok());
    EXPECT_EQ(second.root().members().begin()->value.GetString(), "second");
  }
  EXPECT_EQ(first.root().members().begin()->value.GetString(), "first");
  ASSERT_TRUE(first.Parse("[3]").ok());
  EXPECT_EQ(first.root().items().begin()->GetInt64(), 3);
}

// The pass before parsing: lists and values are counted where the parser would see them (not in
// strings), strings are measured, and a text over any cap is refused with the cap in the text.
TEST(JsonCapsTest, CountsListsAndValuesOutsideStrings) {
  struct Case {
    std::string text;
    JsonCaps caps;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"[1,2,3]", {3, 100}, ""},
      {"[1,2,3,4]", {3, 100}, "json: a list of more than 3 values"},
      {R"({"MetricValues":[{},{},{}],"Token":"t"})", {3, 100}, ""},
      {R"({"MetricValues":[{},{},{},{}],"Token":"t"})", {3, 100}, "more than 3 values"},
      {"[[1,2],[3,4],[5,6]]", {3, 100}, ""},
      {"[[1,2],[3,4,5,6]]", {3, 100}, "more than 3 values"},
      {R"(["a,b,c,d,[[[", "\",\",\",\"", {"k,l":"m,n,o"}])", {3, 100}, ""},
      // The root, three elements, three members.
      {R"([{"a":1,"b":2},{"c":3},[]])", {100, 7}, ""},
      {R"([{"a":1,"b":2},{"c":3},[0]])", {100, 7}, "json: more than 7 values in all"},
      {"  [ 1 , 2 , 3 ]  ", {3, 100}, ""},
      // Strings as written between their quotes, keys too; escapes count as written.
      {R"(["abcd",{"efgh":"ijkl"}])", {100, 100, 4}, ""},
      {R"(["abcde"])", {100, 100, 4}, "json: a string of more than 4 bytes"},
      {R"([{"abcde":1}])", {100, 100, 4}, "json: a string of more than 4 bytes"},
      {R"(["a\"b"])", {100, 100, 4}, ""},
      {R"(["a\"bc"])", {100, 100, 4}, "a string of more than 4 bytes"},
      {R"(["a\u0041"])", {100, 100, 4}, "a string of more than 4 bytes"},
      {R"(["abcdefgh)", {100, 100, 4}, "a string of more than 4 bytes"},  // never closed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::Status s = CheckJsonCaps(c.text, c.caps);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.error));
    }
  }
}

// Nesting: the pass refuses what the parser refuses, with its words, and passes what it passes.
TEST(JsonCapsTest, NestingAgreesWithTheParser) {
  for (int depth : {kMaxJsonDepth, kMaxJsonDepth + 1, kMaxJsonDepth + 2}) {
    SCOPED_TRACE(depth);
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    JsonDocument doc;
    absl::Status parsed = doc.Parse(text);
    absl::Status counted = CheckJsonCaps(text, {1, 1000});
    EXPECT_EQ(parsed.ok(), counted.ok()) << parsed << " / " << counted;
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.message(), counted.message());
    }
  }
}

}  // namespace
}  // namespace agent::model
