// The standard-error logger: "yyyy/mm/dd hh:mm:ss file.cc:line: message" lines written to
// descriptor 2 (the fatal-error file once start-up has installed it). The fatal forms end the
// process with status 1.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "absl/strings/string_view.h"
#include "common/format.h"

namespace agent::log::stderr_log {

// Where a call was made. (The compiler built-ins work with both compilers we build with, which
// std::source_location does not.)
struct Where {
  const char* file;
  int line;
};

// The first item of a call, which also records where the call was made.
struct Text {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Text(const S& s,
                                                                const char* file = __builtin_FILE(),
                                                                int line = __builtin_LINE())
      : text(s), where{file, line} {}
  Text(absl::string_view s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s.data(), s.size()), where{file, line} {}
  std::string_view text;
  Where where;
};

void Write(const Where& where, std::string_view message);
[[noreturn]] void Exit(int status);

// Items joined by single blanks.
template <typename... A>
void Println(Text first, const A&... rest) {
  Write(first.where, common::Join(first.text, rest...));
}
template <typename... A>
void Printf(Text format, const A&... args) {
  Write(format.where, common::Sprintf(format.text, args...));
}
template <typename... A>
[[noreturn]] void Fatalln(Text first, const A&... rest) {
  Write(first.where, common::Join(first.text, rest...));
  Exit(1);
}
template <typename... A>
[[noreturn]] void Fatalf(Text format, const A&... args) {
  Write(format.where, common::Sprintf(format.text, args...));
  Exit(1);
}

}  // namespace agent::log::stderr_log
