// Formatting verbs: %v natural form, %s text, %d decimal, %f/%e/%g floats, %q quoted text,
// %x/%X hexadecimal, %t boolean, %c character, %p pointer, %% percent.
#include "common/format.h"

#include <charconv>
#include <cstdio>

namespace agent::common {
namespace {

// Flags of one %-directive; width and precision of -1 mean none was given.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// Pads `body` to the width: spaces after it with '-', zeros only for numeric bodies, spaces before
// it otherwise.
void Pad(std::string& out, std::string_view body, const Directive& dir, bool numeric) {
  int pad = dir.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out.append(body);
    return;
  }
  if (dir.minus) {
    out.append(body);
    out.append(static_cast<size_t>(pad), ' ');
  } else if (dir.zero && numeric) {
    // Zeros go after a leading sign, so "-42" at width 6 with '0' becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(static_cast<size_t>(pad), '0');
    out.append(body.substr(sign));
  } else {
    out.append(static_cast<size_t>(pad), ' ');
    out.append(body);
  }
}

// The shortest text that reads back as the same double.
void AppendShortestDouble(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Rebuilds the directive as a printf format with the given length modifier, so width 8, precision
// 2 and verb 'f' become "%8.2f". Output longer than 127 bytes is printed a second time into a
// buffer sized from the first call's count.
std::string CFormat(const Directive& dir, char verb, const char* length, auto value) {
  std::string f = "%";
  if (dir.minus) f += '-';
  if (dir.plus) f += '+';
  if (dir.space) f += ' ';
  if (dir.zero) f += '0';
  if (dir.sharp) f += '#';
  if (dir.width >= 0) f += std::to_string(dir.width);
  if (dir.precision >= 0) f += "." + std::to_string(dir.precision);
  f += length;
  f += verb;
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
  // A negative result means snprintf failed, and the directive prints as empty text.
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

void AppendVerb(std::string& out, const Directive& dir, char verb, const FmtArg& a) {
  using K = FmtArg::Kind;
  std::string body;
  bool numeric = false;
  switch (verb) {
    case 'd':
      if (a.kind() == K::kInt) {
        out.append(CFormat(dir, 'd', "ll", static_cast<long long>(a.i())));
        return;
      }
      if (a.kind() == K::kUint || a.kind() == K::kPointer) {
        out.append(CFormat(dir, 'u', "ll", static_cast<unsigned long long>(a.u())));
        return;
      }
      // The cast truncates toward zero, so 3.9 under %d prints "3".
      if (a.kind() == K::kDouble) {
        out.append(CFormat(dir, 'd', "ll", static_cast<long long>(a.d())));
        return;
      }
      break;
    case 'x':
    case 'X':
      // Negative ints print as "-" and the magnitude; -(i+1)+1 in unsigned arithmetic avoids
      // overflow for the minimum long long, so -255 gives "-ff". The magnitude is printed without
      // the directive, and Pad applies the width afterwards.
      if (a.kind() == K::kInt && a.i() < 0) {
        std::string pos =
            CFormat(Directive{}, verb, "ll", static_cast<unsigned long long>(-(a.i() + 1)) + 1);
        body = "-" + pos;
        numeric = true;
        break;
      }
      if (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kPointer) {
        out.append(CFormat(dir, verb, "ll", static_cast<unsigned long long>(a.u())));
        return;
      }
      // Strings print as two hex digits per byte, so "Hi" gives "4869"; the index verb == 'X'
      // selects upper-case digits.
      if (a.kind() == K::kString) {
        static const char* kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* d = kDigits[verb == 'X'];
        for (unsigned char c : a.s()) {
          body.push_back(d[c >> 4]);
          body.push_back(d[c & 15]);
        }
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      double v = a.kind() == K::kDouble ? a.d()
                 : a.kind() == K::kInt  ? static_cast<double>(a.i())
                                        : static_cast<double>(a.u());
      Directive s = dir;
      // 'f' and 'e' default to printf's precision of 6. 'g' without a precision uses the shortest
      // text that reads back as the same double: 123456789.0 gives "123456789" rather than
      // printf's "1.23457e+08".
      if (s.precision < 0 && (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E'))
        s.precision = 6;
      if (s.precision < 0) {
        AppendShortestDouble(body, v);
        numeric = true;
        break;
      }
      {
        out.append(CFormat(s, verb, "", v));
        return;
      }
    }
    // Only strings are quoted; any other kind falls back to its unquoted natural form.
    case 'q':
      AppendQuoted(body, a.kind() == K::kString ? a.s() : std::string_view{});
      if (a.kind() != K::kString) {
        body.clear();
        AppendValue(body, a);
      }
      break;
    case 'c':
      body.push_back(static_cast<char>(a.i()));
      break;
    case 'p':
      body = CFormat(Directive{}, 'x', "ll", static_cast<unsigned long long>(a.u()));
      body.insert(0, "0x");
      break;
    default:  // 'v', 's', 't' and anything unknown: the natural form
      AppendValue(body, a);
      numeric = a.kind() != K::kString && a.kind() != K::kBool;
      // A precision truncates strings by bytes, so "%.3s" of "abcdef" gives "abc".
      if (dir.precision >= 0 && a.kind() == K::kString &&
          body.size() > static_cast<size_t>(dir.precision))
        body.resize(static_cast<size_t>(dir.precision));
  }
  Pad(out, body, dir, numeric);
}

}  // namespace

// Writes the plain form of an argument, with no directive applied; pointers appear as "0x"
// followed by lower-case hex.
void AppendValue(std::string& out, const FmtArg& a) {
  using K = FmtArg::Kind;
  char buf[32];
  switch (a.kind()) {
    case K::kInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, a.i());
      out.append(buf, r.ptr);
      return;
    }
    case K::kUint: {
      auto r = std::to_chars(buf, buf + sizeof buf, a.u());
      out.append(buf, r.ptr);
      return;
    }
    case K::kDouble:
      AppendShortestDouble(out, a.d());
      return;
    case K::kBool:
      out += a.b() ? "true" : "false";
      return;
    case K::kString:
      out.append(a.s());
      return;
    case K::kPointer: {
      out += "0x";
      auto r = std::to_chars(buf, buf + sizeof buf, a.u(), 16);
      out.append(buf, r.ptr);
      return;
    }
  }
}

void AppendJoined(std::string& out, FmtArgs args) {
  bool first = true;
  for (const FmtArg& a : args) {
    if (!first) out.push_back(' ');
    first = false;
    AppendValue(out, a);
  }
}

// Walks the format and takes one argument for each verb, plus one for each '*'. Faults show up
// inline instead of failing: a trailing '%' gives "%!(NOVERB)", a verb with no argument left gives
// "%!x(MISSING)", and unused arguments are listed in "%!(EXTRA ...)".
void AppendFormat(std::string& out, std::string_view f, FmtArgs args) {
  auto next = args.begin();
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Directive dir;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        dir.minus = true;
      else if (c == '+')
        dir.plus = true;
      else if (c == ' ')
        dir.space = true;
      else if (c == '0')
        dir.zero = true;
      else if (c == '#')
        dir.sharp = true;
      else
        break;
    }
    // A '*' takes the width or precision from the next argument. Digit reading stops once the
    // value reaches 100000, so the int cannot overflow.
    auto read_num = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next != args.end()) dst = static_cast<int>((next++)->i());
        return;
      }
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 100000) {
        n = n * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = n;
    };
    read_num(dir.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' with no digits after it still sets the precision, to 0, as in "%.f".
      dir.precision = 0;
      read_num(dir.precision);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    AppendVerb(out, dir, verb, *next++);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; next != args.end(); ++next) {
      if (!first) out += ", ";
      first = false;
      AppendValue(out, *next);
    }
    out += ")";
  }
}

}  // namespace agent::common
