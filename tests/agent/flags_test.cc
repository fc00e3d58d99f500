/*
 * Tests the command-line parser and the default config path. The first test runs a table of
 * argument lists through ParseFlags: each case expects a kind (ok, error or help), the parsed
 * fields when ok, and the exact message when it is an error. The second test derives the config
 * path from the program path. The path goes two directory levels up from the program, and a
 * relative result is resolved against the working directory.
 */
#include "agent/flags.h"

#include <filesystem>

#include "gtest/gtest.h"

namespace agent {
namespace {

using Kind = FlagsResult::Kind;

// The cases show the accepted forms: "-c v", "-c=v" and "--c v". A bare boolean means true and
// "=false" turns it off. Parsing stops at the first non-flag ("rest") or at "--", so a later "-x"
// or "-v" is ignored rather than rejected. "-d" takes "-data-" as its value even though it starts
// with "-". Without -c, the config is the default derived from "/opt/agent/bin/agent".
TEST(FlagsTest, ParsingTable) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    // Field order is config, version, upload, data and test. It is read only for kOk cases, and
    // `error` only for kError; kHelp checks the kind alone.
    Flags want;
    std::string error;
  } cases[] = {
      {{"-c", "/x.json"}, Kind::kOk, {"/x.json", false, false, ""}, ""},
      {{"-c=/x.json", "-v"}, Kind::kOk, {"/x.json", true, false, ""}, ""},
      {{"--c", "/y", "-u", "-d", "-data-"}, Kind::kOk, {"/y", false, true, "-data-"}, ""},
      {{"-v=false", "-u=true"}, Kind::kOk, {"/opt/agent/etc/cfg.json", false, true, ""}, ""},
      {{"-v", "rest", "-x"}, Kind::kOk, {"/opt/agent/etc/cfg.json", true, false, ""}, ""},
      {{"-c=", "--", "-v"}, Kind::kOk, {"", false, false, ""}, ""},
      {{"-x"}, Kind::kError, {}, "flag provided but not defined: -x"},
      {{"-c"}, Kind::kError, {}, "flag needs an argument: -c"},
      {{"-t", "-c", "/z"}, Kind::kOk, {"/z", false, false, "", true}, ""},
      {{"-t=false"}, Kind::kOk, {"/opt/agent/etc/cfg.json", false, false, "", false}, ""},
      {{"-v=maybe"}, Kind::kError, {}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---c"}, Kind::kError, {}, "bad flag syntax: ---c"},
      {{"-h"}, Kind::kHelp, {}, ""},
  };
  for (const auto& c : cases) {
    FlagsResult r = ParseFlags("/opt/agent/bin/agent", c.args);
    std::string where = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.kind, c.kind) << where;
    if (c.kind == Kind::kOk) {
      EXPECT_EQ(r.flags.config, c.want.config) << where;
      EXPECT_EQ(r.flags.version, c.want.version) << where;
      EXPECT_EQ(r.flags.upload, c.want.upload) << where;
      EXPECT_EQ(r.flags.data, c.want.data) << where;
      EXPECT_EQ(r.flags.test, c.want.test) << where;
    }
    if (c.kind == Kind::kError) {
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(FlagsTest, DefaultConfigPathIsTwoLevelsAboveTheProgram) {
  std::string cwd = std::filesystem::current_path().string();
  std::string parent = std::filesystem::current_path().parent_path().string();
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent"), "/opt/agent/etc/cfg.json");
  // The doubled slash and the "bin/.." pair are cleaned away before the path goes up two levels.
  EXPECT_EQ(DefaultConfigPath("/opt//agent/bin/../bin/agent"), "/opt/agent/etc/cfg.json");
  // Going up from the root stays at the root.
  EXPECT_EQ(DefaultConfigPath("/agent"), "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("bin/agent"), cwd + "/etc/cfg.json");
  // The path is walked up as text before it is made absolute. Going up from "agent" stops at ".",
  // which gives the working directory itself, not its parent.
  EXPECT_EQ(DefaultConfigPath("agent"), cwd + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("../x/bin/agent"), parent + "/x/etc/cfg.json");
}

}  // namespace
}  // namespace agent
