/*
 * Parses the agent's command line into Flags and builds the default configuration path and the
 * usage text. ParseFlags starts from the config path derived from the program path. It then walks
 * the arguments, stops at the first non-flag or "--", and reports kOk, kHelp, or kError with a
 * message. Path handling here is lexical, apart from reading the working directory.
 */
#include "agent/flags.h"

#include <filesystem>

#include "common/format.h"

namespace agent {

namespace {

// Lexical clean-up: "a//b/../c/" becomes "a/c"; the empty path becomes ".".
std::string Clean(const std::string& p) {
  // lexically_normal keeps a trailing slash, as in "a/c/", so the loop strips it while leaving a
  // lone "/" as it is.
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The directory part of a path, cleaned: "/opt/a/bin/agent" gives "/opt/a/bin", "agent" ".".
std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return Clean(slash == std::string::npos ? "" : p.substr(0, slash + 1));
}

}  // namespace

std::string DefaultConfigPath(const std::string& program) {
  // Two levels up: "/opt/a/bin/agent" gives "/opt/a/bin" and then "/opt/a", so the result is
  // "/opt/a/etc/cfg.json".
  std::string dir = DirOf(DirOf(program));
  // Clean never returns an empty string, so front() always has a character; "." and other relative
  // results are joined to the working directory.
  if (dir.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return "etc/cfg.json";
    dir = Clean(cwd.string() + "/" + dir);
  }
  // The root directory yields "/etc/cfg.json" rather than a doubled slash.
  return (dir == "/" ? "" : dir) + "/etc/cfg.json";
}

std::string Usage(const std::string& program) {
  return common::Sprintf(
      "Usage of %s:\n"
      "  -c string\n"
      "    \tconfiguration file, json format (default %q)\n"
      "  -d string\n"
      "    \tpost data\n"
      "  -t\tcheck the configuration file and exit\n"
      "  -u\tupload data\n"
      "  -v\tshow version\n",
      program, DefaultConfigPath(program));
}

namespace {

// Only these exact spellings parse; on failure *out is left as it was.
bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagsResult ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagsResult r;
  r.flags.config = DefaultConfigPath(program);
  auto fail = [&](std::string msg) {
    r.kind = FlagsResult::Kind::kError;
    r.error = std::move(msg);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or any argument not starting with a dash ends parsing, and it and the rest are
    // left unread.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "v" || name == "u" || name == "t") {
      bool b = true;
      // Booleans never take the next argument: "-v false" sets version and then stops at "false".
      if (has_value && !ParseBool(value, &b)) {
        return fail(common::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      (name == "v" ? r.flags.version : name == "u" ? r.flags.upload : r.flags.test) = b;
      continue;
    }
    if (name == "c" || name == "d") {
      if (!has_value) {
        // The next argument is taken as the value even if it begins with a dash, so "-c -v" sets
        // config to "-v".
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      (name == "c" ? r.flags.config : r.flags.data) = value;
      continue;
    }
    if (name == "h" || name == "help") {
      r.kind = FlagsResult::Kind::kHelp;
      return r;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return r;
}

}  // namespace agent
