#include "config/config_check.h"

#include <filesystem>
#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "temp_dir.h"

namespace agent::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that starts the agent; `log` and `extra` replace or add settings. The log directory
// named here does not exist: a check must not create it.
std::string Doc(const std::string& dir, const std::string& log = R"("logprefix": "agent")",
                const std::string& extra = R"("http": {})") {
  return R"({"plugin": {}, "heartbeat": {}, "transfer": {}, "interval": {}, "limit": {},
             "collector": {}, "resend": {}, "package": {"size": 1, "frequency": 1},
             "log": {"logdir": ")" +
         dir + R"(/log", )" + log + "}, " + extra + "}";
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(e.path().string());
  }
  return names;
}

// Each file gives the lines `agent -t` prints (none: "configuration ok"); checking never creates
// the log directory or anything else beside the files.
TEST(CheckConfigFileTest, GoodBadAndMissingFilesCreateNothing) {
  testing::TempDir dir;
  const std::string d = dir.path();
  std::string good = dir.Write("good.json", Doc(d));
  std::string bad_json = dir.Write("bad_json.json", Doc(d).substr(1));
  std::string bad_type =
      dir.Write("bad_type.json", Doc(d, R"("logprefix": "agent", "logsize": "50")"));
  std::string prefix = dir.Write("prefix.json", Doc(d, R"("logprefix": "agent2")"));
  std::string port = dir.Write(
      "port.json",
      Doc(d, R"("logprefix": "agent")", R"("http": {"enabled": true, "listen_port": 70000})"));
  std::string disabled_port = dir.Write(
      "disabled_port.json",
      Doc(d, R"("logprefix": "agent")", R"("http": {"enabled": false, "listen_port": 0})"));
  std::string patterns = dir.Write(
      "patterns.json",
      Doc(d, R"("logprefix": "agent")",
          R"("http": {}, "collector": {"diskstats": {"deviceName": {"whitelist": ["^sd", "(vd"]}},
             "filesys": {"mountPoint": {"blacklist": ["[run"]}}})"));
  std::string hostroot = dir.Write(
      "hostroot.json",
      Doc(d, R"("logprefix": "agent")", R"("http": {}, "hostroot": ")" + d + R"(/no-such-root")"));
  const std::set<std::string> before = Entries(d);

  EXPECT_THAT(CheckConfigFile(good), ElementsAre());
  EXPECT_THAT(CheckConfigFile(disabled_port), ElementsAre());
  EXPECT_THAT(CheckConfigFile(d + "/none.json"),
              ElementsAre(StartsWith("[ERROR][config][LoadConfig] config file: " + d +
                                     "/none.json is not existent.")));
  EXPECT_THAT(CheckConfigFile(""),
              ElementsAre("[ERROR][config][LoadConfig] use -c to specify configuration file"));
  EXPECT_THAT(CheckConfigFile(bad_json),
              ElementsAre(StartsWith("[ERROR][config][LoadConfig] parse config file: " + bad_json +
                                     " fail: invalid JSON")));
  EXPECT_THAT(CheckConfigFile(bad_type), ElementsAre(HasSubstr("log.logsize")));
  EXPECT_THAT(CheckConfigFile(prefix),
              ElementsAre(StartsWith("log.logprefix is \"agent2\": the agent starts only with")));
  EXPECT_THAT(CheckConfigFile(port),
              ElementsAre("http.listen_port must be 1 to 65535 with http.enabled, got 70000"));
  EXPECT_THAT(CheckConfigFile(patterns),
              ElementsAre(StartsWith("collector.diskstats.deviceName.whitelist: invalid pattern "
                                     "\"(vd\": "),
                          StartsWith("collector.filesys.mountPoint.blacklist: invalid pattern "
                                     "\"[run\": ")));

  EXPECT_THAT(CheckConfigFile(hostroot),
              ElementsAre("hostroot \"" + d + "/no-such-root\" is not a directory"));

  EXPECT_EQ(Entries(d), before);
}

// The example configuration that the package installs must pass the check as shipped.
TEST(CheckConfigFileTest, TheExampleConfigurationIsOk) {
  std::string example = testing::FixturePath("../../etc/cfg.example.json");
  ASSERT_TRUE(std::filesystem::exists(example)) << example;
  std::vector<std::string> notes;
  EXPECT_THAT(CheckConfigFile(example, &notes), ElementsAre());
  // Shipped with a final "/", so that the setting reads as the directory it is.
  EXPECT_THAT(notes, ElementsAre(StartsWith(
                         "plugin.dir \"./plugins/\": plugin scripts are kept in the directory "
                         "./plugins/ (relative")));
}

// `agent -t` says which directory the scripts go to: with or without a final "/" it is the
// directory itself, never a file name prefix beside it.
TEST(ConfigNotesTest, ThePluginDirectoryIsReadAsADirectory) {
  struct Case {
    std::string dir;
    std::string note;
  };
  const Case cases[] = {
      {"/var/lib/kestrel3-agent/plugins",
       "plugin.dir \"/var/lib/kestrel3-agent/plugins\": plugin scripts are kept in the directory "
       "/var/lib/kestrel3-agent/plugins/ (made with mode 0755 when missing)"},
      {"/var/lib/kestrel3-agent/plugins/",
       "plugin.dir \"/var/lib/kestrel3-agent/plugins/\": plugin scripts are kept in the "
       "directory /var/lib/kestrel3-agent/plugins/ (made with mode 0755 when missing)"},
      {"plugins",
       "plugin.dir \"plugins\": plugin scripts are kept in the directory plugins/ (relative to "
       "the working directory; the plugin sync never cleans it up)"},
      {"",
       "plugin.dir is empty: plugin scripts are kept in the working directory, which the "
       "plugin sync never cleans up"},
  };
  for (const Case& c : cases) {
    GlobalConfig cfg;
    cfg.plugin.dir = c.dir;
    EXPECT_THAT(ConfigNotes(cfg), ElementsAre(c.note)) << c.dir;
  }
}

}  // namespace
}  // namespace agent::config
