/*
 * Tests the agent's configuration path: ParseConfig turns JSON text into a GlobalConfig or into a
 * status that names the key or cause at fault, ReadConfigFile adds the loader's prefixed messages
 * around it, and ToJson writes a record back out with the token masked. ConfigStore holds the
 * record in force for concurrent readers and writers. ReloadConfig rereads the stored file path
 * and swaps the new record in only after a preparation callback succeeds. Most tests are tables of
 * cases run through one loop, and Doc supplies every required record so each case writes only what
 * it tests.
 */
#include "config/config.h"

#include <filesystem>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "temp_dir.h"

namespace agent::config {
namespace {

using ::testing::HasSubstr;

// Every nested record, with the settings the agent needs; `extra` is spliced into the root.
std::string Doc(const std::string& extra = "",
                const std::string& package = R"({"size": 100, "frequency": 5, "queuelen": 1000})") {
  // With `extra` empty no comma is added, so Doc() alone is a complete document that parses. A key
  // in `extra` that also stands among the empty records, such as "interval" or "log", comes later
  // in the text and so replaces the empty record, as the duplicate rule in the first case shows.
  return R"({"plugin": {}, "heartbeat": {}, "transfer": {}, "interval": {}, "log": {},
             "limit": {}, "collector": {}, "http": {}, "resend": {}, "package": )" +
         package + (extra.empty() ? "" : ", " + extra) + "}";
}

// Each case pairs a document with checks on the parsed record, and SCOPED_TRACE tags any failure
// with the case's name.
TEST(ParseConfigTest, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const GlobalConfig&)> check;
  } cases[] = {
      {"keys ignore case; the last duplicate wins",
       Doc(R"("IP": "127.0.0.2", "ip": "127.0.0.3", "Transfer": {"ENABLED": true, "Addr": "a:1"})"),
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.ip, "127.0.0.3");
         EXPECT_TRUE(c.transfer.enabled);
         EXPECT_EQ(c.transfer.addr, "a:1");
       }},
      {"plugin and Plugin both reach the plugin record",
       Doc(R"("Plugin": {"dir": "/p", "WGET": "http://127.0.0.1/x"})"),
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.plugin.dir, "/p");
         EXPECT_EQ(c.plugin.wget, "http://127.0.0.1/x");
       }},
      {"null and missing keys leave the defaults; unknown keys are ignored",
       Doc(R"("zk": null, "interval": {"cpu": 0, "net": null}, "whatever": [1, {"a": 2}])"),
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.zk, "");
         // A cpu interval written as 0 reads the same as the null net interval: both take the
         // 60-second default.
         EXPECT_EQ(c.interval.cpu, 60);
         EXPECT_EQ(c.interval.net, 60);
         // "transfer" is only the empty record from Doc here, so enabled keeps its default of
         // false.
         EXPECT_FALSE(c.transfer.enabled);
       }},
      {"nested lists and records",
       Doc(R"("collector": {"ifaceprefix": ["eth", "bond"], "filesys": {"mountPoint":
             {"blacklist": ["^/run"]}}, "diskstats": {"devicename": {"whitelist": ["sd"]}},
             "Use_Commands": true},
             "limit": {"cpu": 2.9, "memory": 512, "cpu_disable": true})"),
       [](const GlobalConfig& c) {
         // The list keeps the order the file gives.
         EXPECT_EQ(c.collector.ifaceprefix, (std::vector<std::string>{"eth", "bond"}));
         EXPECT_EQ(c.collector.filesys.mount_point.blacklist, std::vector<std::string>{"^/run"});
         EXPECT_EQ(c.collector.diskstats.device_name.whitelist, std::vector<std::string>{"sd"});
         EXPECT_TRUE(c.collector.use_commands);
         // cpu is a floating-point field, hence EXPECT_DOUBLE_EQ, while memory is a whole number
         // from the same record.
         EXPECT_DOUBLE_EQ(c.limit.cpu, 2.9);
         EXPECT_EQ(c.limit.memory, 512);
         EXPECT_TRUE(c.limit.cpu_disable);
       }},
      {"a whole number for a fraction field", Doc(R"("limit": {"cpu": 3})"),
       [](const GlobalConfig& c) { EXPECT_DOUBLE_EQ(c.limit.cpu, 3.0); }},
      {"a token of ten digits", Doc(R"("transfer": {"token": "0123456789"})"),
       [](const GlobalConfig& c) { EXPECT_EQ(c.transfer.token, "0123456789"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.text);
    // ASSERT ends the loop at the first case that fails to parse and prints its status.
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    c.check(*cfg);
  }
}

// Each case must fail, and its message must hold a substring naming the field or the cause: a
// quoted number for an integer field, a fraction reported by its own text, one past the largest
// signed 64-bit value for package.size, one past the largest signed 32-bit value for limit.memory,
// a string for a bool, a scalar for a list, and a list for a record. A null "http" is reported as
// missing, unlike null scalars, which keep their defaults. A root that is not an object is
// refused, as is text trailing a complete document.
TEST(ParseConfigTest, RejectedFiles) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {Doc("", R"({"size": "100", "frequency": 5})"), "package.size"},
      {Doc("", R"({"size": 1.5, "frequency": 5})"), "number 1.5"},
      {Doc("", R"({"size": 9223372036854775808, "frequency": 5})"), "package.size"},
      {Doc(R"("limit": {"memory": 2147483648})"), "limit.memory"},
      {Doc(R"("transfer": {"enabled": "true"})"), "transfer.enabled"},
      {Doc(R"("collector": {"ifaceprefix": "eth"})"), "collector.ifaceprefix"},
      {Doc(R"("log": [])"), "log"},
      {Doc("", R"({"size": 1, "frequency": 0})"), "package.frequency must be at least 1"},
      {Doc("", R"({"size": 1, "frequency": 1, "queuelen": -1})"),
       "package.queuelen must not be negative"},
      {Doc(R"("transfer": {"token": "12345"})"), "transfer.token must be ten decimal digits"},
      {R"({"plugin": {}, "heartbeat": {}, "transfer": {}, "interval": {}, "log": {}, "limit": {},
          "collector": {}, "http": {}, "package": {"frequency": 1}})",
       "missing key \"resend\""},
      {R"({"plugin": {}, "heartbeat": {}, "transfer": {}, "interval": {}, "log": {}, "limit": {},
          "collector": {}, "http": null, "resend": {}, "package": {"frequency": 1}})",
       "missing key \"http\""},
      {"[1, 2]", "of type object"},
      {"{\"ip\": ", "invalid JSON"},
      {Doc() + " {}", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.text);
    // The cases carry no names, so the text itself is printed on failure.
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_THAT(std::string(cfg.status().message()), HasSubstr(c.error)) << c.text;
  }
}

// Every reader sees the value in force: a setting that 0 or less leaves unset reads as its
// default, a bounded one as its bound, whether the file writes it or leaves it out.
TEST(ParseConfigTest, DefaultsAndBoundsAreAppliedWhenTheFileIsRead) {
  struct Case {
    std::string extra;
    std::function<void(const GlobalConfig&)> check;
  } cases[] = {
      {R"("interval": {"cpu": 0, "net": -5, "mem": 7}, "transfer": {"interval": 0})",
       [](const GlobalConfig& c) {
         // cpu written as 0 and net as -5 both become 60, a positive 7 is kept, and load and
         // diskio, not written at all, also read 60.
         EXPECT_EQ(c.interval.cpu, 60);
         EXPECT_EQ(c.interval.net, 60);
         EXPECT_EQ(c.interval.mem, 7);
         EXPECT_EQ(c.interval.load, 60);
         EXPECT_EQ(c.interval.diskio, 60);
         // The transfer interval follows the same rule as the collector intervals.
         EXPECT_EQ(c.transfer.interval, 60);
       }},
      // The self-metric group runs every 60 seconds while the agent's own CPU is measured every
      // 10, unless the file sets the interval.
      {R"("interval": {})",
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.interval.agent, 60);
         // agent_refresh is 10 only while agent is unset; the next case shows that it follows a
         // written agent interval.
         EXPECT_EQ(c.interval.agent_refresh, 10);
         EXPECT_EQ(c.zk_spread_ms, 10000);  // absent: the fleet default
       }},
      // 0 turns the spreading of name-service reads off; below 0 means the same.
      {R"("zk_spread_ms": 0)", [](const GlobalConfig& c) { EXPECT_EQ(c.zk_spread_ms, 0); }},
      {R"("zk_spread_ms": -5)", [](const GlobalConfig& c) { EXPECT_EQ(c.zk_spread_ms, 0); }},
      {R"("interval": {"agent": 15})",
       [](const GlobalConfig& c) {
         // Setting agent to 15 moves agent_refresh to 15 as well.
         EXPECT_EQ(c.interval.agent, 15);
         EXPECT_EQ(c.interval.agent_refresh, 15);
       }},
      {R"("http": {"max_body_mb": 0, "read_timeout": -1, "max_inflight_body_mb": 0,
                   "max_values": -1, "relay_max_body_mb": 0, "max_string_kb": 0},
          "plugin": {"max_output_mb": 0, "max_values": 0},
          "log": {"logsize": 0, "logretention": 60}, "resend": {"splittime": 0, "retentiontime": -2})",
       [](const GlobalConfig& c) {
         // Each zero or negative limit takes its own default: 64, 10, 64, 100000, 4 and 1024 for
         // http, then 1 and 10000 for plugin.
         EXPECT_EQ(c.http.max_body_mb, 64);
         EXPECT_EQ(c.http.read_timeout, 10);
         EXPECT_EQ(c.http.max_inflight_body_mb, 64);
         EXPECT_EQ(c.http.max_values, 100000);
         EXPECT_EQ(c.http.relay_max_body_mb, 4);
         EXPECT_EQ(c.http.max_string_kb, 1024);
         EXPECT_EQ(c.plugin.max_output_mb, 1);
         EXPECT_EQ(c.plugin.max_values, 10000);
         EXPECT_EQ(c.log.logsize, 50);
         // A retention of 60 reads as 3600, while 7200 in the last case is kept, so short
         // retentions are raised rather than defaulted only when unset.
         EXPECT_EQ(c.log.logretention, 3600);
         EXPECT_EQ(c.resend.splittime, 300);
         // Both resend times fall back: splittime 0 to 300 and retentiontime -2 to 86400.
         EXPECT_EQ(c.resend.retentiontime, 86400);
       }},
      {R"("plugin": {"max_concurrent": 100000})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.plugin.max_concurrent, 256); }},
      {R"("plugin": {"max_concurrent": -3})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.plugin.max_concurrent, 8); }},
      {R"("http": {"max_body_mb": 2, "read_timeout": 3}, "log": {"logretention": 7200})",
       [](const GlobalConfig& c) {
         // Values that need no default or bound are kept exactly as written.
         EXPECT_EQ(c.http.max_body_mb, 2);
         EXPECT_EQ(c.http.read_timeout, 3);
         EXPECT_EQ(c.log.logretention, 7200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each case goes through Doc, so the package record is valid and only `extra` varies.
    auto cfg = ParseConfig(Doc(c.extra));
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    c.check(*cfg);
  }
}

// A malformed token is refused without its digits appearing in the message, and a valid one is
// written by ToJson as six asterisks.
TEST(ParseConfigTest, TokenNeverShowsInErrorsOrJson) {
  auto bad = ParseConfig(Doc(R"("transfer": {"token": "98765x"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(std::string(bad.status().message()), ::testing::Not(HasSubstr("98765")));

  auto cfg = ParseConfig(Doc(R"("transfer": {"token": "9876543210"}, "plugin": {"dir": "/p"})"));
  ASSERT_TRUE(cfg.ok());
  std::string json = ToJson(*cfg);
  EXPECT_THAT(json, ::testing::Not(HasSubstr("9876543210")));
  EXPECT_THAT(json, HasSubstr(R"("token":"******")"));
  // The plugin record stands under "Plugin"; members are sorted; the JSON reads back the same.
  EXPECT_THAT(json, HasSubstr(R"("Plugin":{"dir":"/p","max_concurrent":8,"max_output_mb":1,)"
                              R"("max_values":10000,"wget":""})"));
  // Root keys come out sorted, and "Plugin" with its capital letter orders before the lower-case
  // keys.
  EXPECT_LT(json.find("\"collector\""), json.find("\"heartbeat\""));
  EXPECT_LT(json.find("\"Plugin\""), json.find("\"collector\""));
  // The token is cleared first because the masked "******" is not ten decimal digits and would
  // make the round trip fail to parse.
  cfg->transfer.token.clear();
  json = ToJson(*cfg);
  auto again = ParseConfig(json);
  ASSERT_TRUE(again.ok()) << again.status();
  // Writing the reparsed record gives the same text, so nothing is lost or reordered between
  // ToJson and ParseConfig for this record.
  EXPECT_EQ(ToJson(*again), json);
}

// Every failure message starts with the loader prefix: an empty path asks for -c, a missing path
// suggests copying the example file, a directory exists but cannot be read, and bad.json reads but
// does not parse.
TEST(ReadConfigFileTest, LoaderMessages) {
  testing::TempDir dir;
  // bad.json has a quoted size and also lacks the required records; either alone is enough to make
  // it fail to parse.
  std::string bad = dir.Write("bad.json", R"({"package": {"size": "100"}})");
  std::string good = dir.Write("good.json", Doc());
  struct Case {
    std::string path;
    std::string want;  // empty: loads
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {dir.Join("none.json"),
       "[ERROR][config][LoadConfig] config file: " + dir.Join("none.json") +
           " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {dir.path(), "[ERROR][config][LoadConfig] read config file: " + dir.path() + " fail: "},
      {bad, "[ERROR][config][LoadConfig] parse config file: " + bad + " fail: "},
      {good, ""},
  };
  for (const auto& c : cases) {
    auto cfg = ReadConfigFile(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.status();
    } else {
      ASSERT_FALSE(cfg.ok()) << c.path;
      // Only the start is compared because what follows "fail: " carries the underlying error.
      EXPECT_THAT(std::string(cfg.status().message()), ::testing::StartsWith(c.want));
    }
  }
}

// Crafted numbers and nesting inside an otherwise valid file: a number too small for a double is
// its value (0 here), one too large refuses the whole file with the loader's message, and deep
// nesting is refused without harm. What loads writes out as JSON that loads to the same view.
TEST(ReadConfigFileTest, CraftedNumbersAndNesting) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string extra;
    std::string error;  // empty: loads
    // cpu is compared only for the cases that load; the error cases leave it at 0.
    double cpu = 0;
  } cases[] = {
      {"underflow", R"("limit": {"cpu": 0.0000000000001e-2147483639})", "", 0},
      {"subnormal", R"("limit": {"cpu": 5e-324})", "", 5e-324},
      {"largest", R"("limit": {"cpu": 1.7976931348623157e308})", "", 1.7976931348623157e308},
      {"overflow", R"("limit": {"cpu": 10e308})", "number 10e308 is out of range"},
      {"exponent", R"("limit": {"cpu": 1e400})", "number 1e400 is out of range"},
      {"unknown key", R"("x": 1e400)", "number 1e400 is out of range"},
      {"integer field", R"("limit": {"memory": 1e3})", "limit.memory"},
      {"nesting", R"("x": )" + std::string(300000, '['), "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file, named after it, into the shared directory.
    std::string path = dir.Write(c.name + ".json", Doc(c.extra));
    auto cfg = ReadConfigFile(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(std::string(cfg.status().message()),
                  ::testing::StartsWith("[ERROR][config][LoadConfig] parse config file: " + path +
                                        " fail: "));
      EXPECT_THAT(std::string(cfg.status().message()), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    // An exact comparison: the smallest subnormal and the largest finite double must come through
    // unrounded.
    EXPECT_EQ(cfg->limit.cpu, c.cpu);
    std::string json = ToJson(*cfg);
    // The record written out must parse back with the same cpu, so ToJson keeps these extremes
    // exact too.
    auto again = ParseConfig(json);
    ASSERT_TRUE(again.ok()) << json << ": " << again.status();
    EXPECT_EQ(again->limit.cpu, c.cpu);
    EXPECT_EQ(ToJson(*again), json);
  }
}

// Readers never see a record that is half old and half new.
TEST(ConfigStoreTest, ReadersSeeWholeRecordsWhileWritersSwap) {
  ConfigStore store;
  GlobalConfig first;
  first.ip = "127.0.0.1";
  first.zk = "127.0.0.1:2181";
  store.Replace(first);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // "127.0.0." is eight characters, so ip.substr(8) is the last number and the zk span of the
      // same length right after that prefix must match it; a record mixing two updates would
      // differ there.
      auto c = store.Get();
      // Writers keep ip and zk in step; a torn record would break that.
      ASSERT_EQ(c->ip.substr(8), c->zk.substr(8, c->ip.size() - 8));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i % 250);
    // Both fields are set inside one Update callback, which is what the reader's check relies on.
    store.Update([&](GlobalConfig& c) {
      c.ip = "127.0.0." + n;
      c.zk = "127.0.0." + n + ":2181";
    });
  }
  done = true;
  reader.join();
  // The last update used 1999, and 1999 % 250 is 249.
  EXPECT_EQ(store.Get()->ip, "127.0.0.249");
}

// A reload keeps an address the agent resolved when the file gives none it could use, and a
// reload that fails anywhere (the file, or the new logger the agent starts from the record it
// is handed) leaves the running record as it was.
TEST(ReloadConfigTest, TheAddressIsKeptAndAFailedReloadChangesNothing) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string file;  // the file's text; empty: the file is missing
    bool prepare_fails;
    bool want_ok;
    std::string want_ip;  // of the running record afterwards
  } cases[] = {
      {"no ip in the file", Doc(), false, true, "127.0.0.2"},
      {"an empty ip", Doc(R"("ip": "")"), false, true, "127.0.0.2"},
      {"a name, not an address", Doc(R"("ip": "localhost")"), false, true, "127.0.0.2"},
      {"an address", Doc(R"("ip": "127.0.0.3")"), false, true, "127.0.0.3"},
      {"text holding an address is used as it is", Doc(R"("ip": "host-127.0.0.4")"), false, true,
       "host-127.0.0.4"},
      {"the new logger cannot start", Doc(R"("ip": "127.0.0.3", "zk": "z")"), true, false,
       "127.0.0.2"},
      {"a file that does not parse", "{ not json", false, false, "127.0.0.2"},
      {"a missing file", "", false, false, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    ConfigStore store;
    GlobalConfig running;
    // zk is set to "running" so the test can tell whether the rest of the record came from the
    // file, whose Doc leaves zk empty.
    running.ip = "127.0.0.2";  // as resolved at start
    running.zk = "running";
    store.Replace(running);
    std::string path = dir.Join("cfg.json");
    // The file is removed first so that a case wanting it missing does not find the previous
    // case's file.
    std::filesystem::remove(path);
    if (!c.file.empty()) dir.Write("cfg.json", c.file);
    store.set_config_file(path);
    auto before = store.Get();
    std::string prepared_ip = "<not called>";
    // The callback receives the candidate record before any swap, and its status decides whether
    // the swap happens.
    absl::Status st = ReloadConfig(store, [&](const GlobalConfig& next) {
      prepared_ip = next.ip;
      // The running record is still in place while the new one is being prepared.
      EXPECT_EQ(store.Get(), before) << c.name;
      // Returning an error here must leave the store as it was, just as a file that fails to parse
      // does.
      return c.prepare_fails ? absl::UnavailableError("logger") : absl::OkStatus();
    });
    EXPECT_EQ(st.ok(), c.want_ok) << c.name << ": " << st;
    EXPECT_EQ(store.Get()->ip, c.want_ip) << c.name;
    if (c.want_ok) {
      // The callback saw the same ip that ends up stored, so the kept address is settled before
      // preparation runs.
      EXPECT_EQ(prepared_ip, c.want_ip) << c.name << ": the logger saw another address";
      EXPECT_EQ(store.Get()->zk, "") << c.name << ": the rest comes from the file";
    } else {
      // Pointer equality: the very same record object stays in force, not merely an equal one.
      EXPECT_EQ(store.Get(), before) << c.name << ": a failed reload replaced the record";
    }
  }
}

}  // namespace
}  // namespace agent::config
