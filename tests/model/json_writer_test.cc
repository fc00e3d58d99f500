// The writer of the agent's own JSON text: commas and colons at every depth, escaping, and the
// value kinds the answers use.
#include "model/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "model/json.h"

namespace agent::model {
namespace {

TEST(JsonWriterTest, NestedContainersAndValueKinds) {
  std::string out = "prefix:";  // the writer appends
  JsonWriter w(&out);
  // Commas are placed between items and members at every depth, never right after an opening
  // bracket. Key supplies the colon, and an empty container prints as {} or [].
  w.BeginObject()
      .Key("empty object")
      .BeginObject()
      .EndObject()
      .Key("empty list")
      .BeginArray()
      .EndArray()
      .Key("list")
      .BeginArray()
      .Int(-1)
      .Uint(std::numeric_limits<uint64_t>::max())
      .Double(0.1)
      .Double(1e21)
      .Bool(true)
      .Null()
      .BeginObject()
      .Key("k")
      .BeginArray()
      .BeginArray()
      .EndArray()
      .String("x")
      .EndArray()
      .EndObject()
      .Raw(R"({"raw":1})")
      .EndArray()
      .Key("q\"\n\x01")
      .String("\\\t\"")
      .EndObject();
  EXPECT_EQ(out,
            "prefix:"
            R"({"empty object":{},"empty list":[],"list":[-1,18446744073709551615,0.1,1e+21,)"
            R"(true,null,{"k":[[],"x"]},{"raw":1}],"q\"\n\u0001":"\\\t\""})");
  // What it writes reads back.
  JsonDocument doc;
  // substr(7) drops the seven-character "prefix:" so that only the writer's output is parsed.
  EXPECT_TRUE(doc.Parse(std::string_view(out).substr(7)).ok());
}

TEST(JsonWriterTest, TopLevelValuesAndListsOfValues) {
  struct Case {
    void (*write)(JsonWriter& w);
    const char* want;
  };
  // A single string or a list can be the whole output, and Null takes an item slot like any other
  // value.
  const Case cases[] = {
      {[](JsonWriter& w) { w.String("No this Map"); }, R"("No this Map")"},
      {[](JsonWriter& w) { w.BeginArray().Int(22).Int(80).EndArray(); }, "[22,80]"},
      {[](JsonWriter& w) { w.BeginArray().String("a").Null().String("b").EndArray(); },
       R"(["a",null,"b"])"},
      {[](JsonWriter& w) { w.BeginObject().Key("a").Null().Key("b").Int(0).EndObject(); },
       R"({"a":null,"b":0})"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(&out);
    c.write(w);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace agent::model
