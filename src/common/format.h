// Printf-style formatting with the verbs the agent's message texts use (%v, %s, %d, %f, %q, %x,
// %t, %%, with flags, width and precision), and blank-joined printing of items.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace agent::common {

// One formatting argument, captured by value or by view; lives only for the duration of a call.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kPointer };

  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}
  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(c) {}
  FmtArg(const char* s) : kind_(Kind::kString), s_(s == nullptr ? "<nil>" : s) {}
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  // An error prints its message; success prints "<nil>".
  FmtArg(absl::string_view s) : kind_(Kind::kString), s_(s.data(), s.size()) {}
  FmtArg(const absl::Status& st) : kind_(Kind::kString), s_("<nil>") {
    if (!st.ok()) s_ = std::string_view(st.message().data(), st.message().size());
  }
  FmtArg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<uintptr_t>(p)) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
  };
  std::string_view s_;
};

using FmtArgs = std::initializer_list<FmtArg>;

void AppendFormat(std::string& out, std::string_view format, FmtArgs args);
// Items in their natural form, separated by single blanks.
void AppendJoined(std::string& out, FmtArgs args);
// The natural text form of one value, as %v prints it.
void AppendValue(std::string& out, const FmtArg& arg);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  AppendFormat(out, format, {FmtArg(args)...});
  return out;
}

// Items joined by single blanks, ending with a line end.
template <typename... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  AppendJoined(out, {FmtArg(args)...});
  out.push_back('\n');
  return out;
}

// Items joined by single blanks, no line end.
template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  AppendJoined(out, {FmtArg(args)...});
  return out;
}

}  // namespace agent::common
