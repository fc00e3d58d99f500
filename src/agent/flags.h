// Command-line flags: single or double dash, "-c value" or "-c=value", boolean switches.
#pragma once

#include <string>
#include <vector>

namespace agent {

inline constexpr char kVersion[] = "2.4.5";

struct Flags {
  std::string config;    // -c
  bool version = false;  // -v
  bool upload = false;   // -u
  std::string data;      // -d
  bool test = false;     // -t: check the configuration and exit
};

struct FlagsResult {
  enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
  Flags flags;
  std::string error;  // for kError: what was wrong, without the usage text
};

// The default configuration path: two directories above the program file, plus
// "/etc/cfg.json"; "etc/cfg.json" when no absolute path can be formed.
std::string DefaultConfigPath(const std::string& program);

// Parses the arguments after the program path. Parsing stops at the first argument that is not
// a flag, or after "--".
FlagsResult ParseFlags(const std::string& program, const std::vector<std::string>& args);

// The usage text for the program, as printed on a flag error or -h.
std::string Usage(const std::string& program);

}  // namespace agent
