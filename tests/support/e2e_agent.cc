/*
 * Builds the JSON configuration for end-to-end agent runs and runs the agent on it. A small
 * scanner splits a JSON object into its top-level members as raw text, and Merge uses it to fold
 * one object into another recursively. AgentConfig keeps its sections as such members and sends
 * every change through Set or HostRoot, which refuse caps and host roots outside the fixtures or
 * the test's directory. Text re-imposes the limits and inserts the checked host root on every
 * render, so only CapsOnCopiedFixture can turn the caps on. E2eAgent writes the configuration and
 * then starts the process, relying on member declaration order.
 */
#include "e2e_agent.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "host_view.h"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using Members = std::vector<std::pair<std::string, std::string>>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the string literal that opens at `at`, past its closing quote; npos if unclosed.
size_t StringEnd(std::string_view s, size_t at) {
  // The scan starts past the opening quote, and a backslash skips the next character so an escaped
  // quote does not close the literal; for "a\"b" at 0 the result is 6.
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The members of the object `text`, each key as written between its quotes and each value as
// its JSON text; absent if `text` is not an object (or its brackets and quotes do not balance).
std::optional<Members> ObjectMembers(std::string_view text) {
  text = Trim(text);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string_view body = Trim(text.substr(1, text.size() - 2));
  Members out;
  size_t at = 0;
  while (at < body.size()) {
    if (body[at] != '"') return std::nullopt;
    const size_t key_end = StringEnd(body, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    // The key keeps its escapes; key_end - at - 2 is the length between the two quotes.
    std::string key(body.substr(at + 1, key_end - at - 2));
    at = key_end;
    while (at < body.size() && IsSpace(body[at])) ++at;
    if (at >= body.size() || body[at] != ':') return std::nullopt;
    const size_t value_start = ++at;
    int depth = 0;
    // Reads the value up to the first comma outside any bracket. Strings are skipped whole, so
    // commas and brackets inside them do not count.
    for (; at < body.size(); ++at) {
      const char c = body[at];
      if (c == '"') {
        at = StringEnd(body, at);
        if (at == std::string_view::npos) return std::nullopt;
        // Steps back one because the loop's ++at would otherwise skip the character after the
        // closing quote.
        --at;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closing bracket with no opener rejects the whole object.
        if (--depth < 0) return std::nullopt;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (depth != 0) return std::nullopt;
    std::string_view value = Trim(body.substr(value_start, at - value_start));
    // A member such as "a": , with nothing before the comma rejects the object.
    if (value.empty()) return std::nullopt;
    out.emplace_back(std::move(key), std::string(value));
    if (at < body.size()) ++at;  // the comma
    while (at < body.size() && IsSpace(body[at])) ++at;
  }
  return out;
}

// Members are joined with ", " and ": ", keys quoted as stored, so an empty list gives {}.
std::string ObjectText(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + value;
  }
  return out + "}";
}

std::string* Find(Members& members, const std::string& key) {
  for (auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string* Find(const Members& members, const std::string& key) {
  // The cast is harmless because the mutable Find only reads.
  return Find(const_cast<Members&>(members), key);
}

// `over` merged into `base`: objects member by member, anything else replaced.
std::string Merge(const std::string& base, const std::string& over) {
  std::optional<Members> b = ObjectMembers(base);
  std::optional<Members> o = ObjectMembers(over);
  if (!b || !o) return over;
  for (const auto& [key, value] : *o) {
    if (std::string* old = Find(*b, key)) {
      *old = Merge(*old, value);
    } else {
      b->emplace_back(key, value);
    }
  }
  return ObjectText(*b);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Whether `path` is `root` itself or lies below it, links resolved.
bool Within(const std::string& path, const std::string& root) {
  std::error_code ec;
  // weakly_canonical resolves links in the existing part of the path, so a link leading out of the
  // root is caught.
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto pi = p.begin();
  // Whole components are compared, so /tmp/ab is not within /tmp/a. Any components of `path` left
  // after `root` ends mean it lies below.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// The safe limits, merged back over "limit" by Text whenever the caps are not granted.
constexpr char kCapsOff[] = R"({"cpu_disable": true, "memory_disable": true})";

}  // namespace

AgentConfig::AgentConfig(const TempDir& dir)
    : dir_(dir.path()), host_root_(FixturePath("host_basic")) {
  // "hostroot" is kept outside members_ and inserted by Text, so Set can never bypass HostRoot's
  // checks.
  members_ = {
      {"ip", Quoted("127.0.0.1")},
      {"zk", Quoted("")},
      // Servers announced after the agent started reach it by watch at once, as the tests
      // expect; the spreading of fleet reads has tests of its own.
      {"zk_spread_ms", "0"},
      {"plugin", "{}"},
      {"heartbeat", "{}"},
      {"transfer", R"({"enabled": false})"},
      {"interval", "{}"},
      {"log",
       R"({"logdir": ")" + dir.Join("log") + R"(", "logprefix": "agent", "loglevel": "INFO"})"},
      {"limit", kCapsOff},
      {"collector", "{}"},
      {"http", "{}"},
      {"package", R"({"size": 10, "frequency": 1, "queuelen": 100})"},
      {"resend", "{}"},
  };
}

AgentConfig& AgentConfig::Set(const std::string& key, const std::string& json) {
  if (key == "hostroot") {
    // The quotes are stripped without unescaping, so the root is taken as written.
    const std::string_view v = Trim(json);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
      ADD_FAILURE() << "hostroot must be a string naming a fixture or test tree, not " << json;
      return *this;
    }
    return HostRoot(std::string(v.substr(1, v.size() - 2)));
  }
  std::optional<Members> over = ObjectMembers(json);
  // Text that looks like an object but does not parse is an error; any other non-object value
  // simply replaces the old one.
  if (!over && Trim(json).starts_with('{')) {
    ADD_FAILURE() << "not a JSON object for \"" << key << "\": " << json;
    return *this;
  }
  if (key == "limit") {
    if (!over) {
      ADD_FAILURE() << "limit must be an object, not " << json;
      return *this;
    }
    for (auto& [name, value] : *over) {
      // An escaped spelling of cpu_disable would slip past the name comparison below, so such keys
      // are refused outright.
      if (name.find('\\') != std::string::npos) {
        ADD_FAILURE() << "limit keys are written plainly, not as \"" << name << "\"";
        return *this;
      }
      if ((name == "cpu_disable" || name == "memory_disable") && value != "true") {
        ADD_FAILURE() << "limit." << name << " stays true: the agent under test must not touch "
                      << "this machine's control groups";
        // The value is forced back to true, and the remaining members are still checked and
        // merged.
        value = "true";
      }
    }
    // Never null: the constructor sets "limit" and nothing removes a member.
    std::string* limit = Find(members_, key);
    *limit = Merge(*limit, ObjectText(*over));
    return *this;
  }
  if (std::string* old = Find(members_, key)) {
    *old = Merge(*old, json);
  } else {
    // Unknown keys are appended in call order.
    members_.emplace_back(key, std::string(Trim(json)));
  }
  return *this;
}

AgentConfig& AgentConfig::Ip(const std::string& ip) { return Set("ip", Quoted(ip)); }

AgentConfig& AgentConfig::Zk(const std::string& connstr) { return Set("zk", Quoted(connstr)); }

AgentConfig& AgentConfig::HostRoot(const std::string& root) {
  // Once caps are granted, the root is pinned to the copied fixture.
  if (!caps_root_.empty() && root != caps_root_) {
    ADD_FAILURE() << "the caps are on for " << caps_root_ << " only; keeping it";
    return *this;
  }
  // A test-tree root must lie strictly inside dir_. Within(dir_, root) holds when root is dir_ or
  // one of its parents, so root equal to dir_ is refused.
  if (root.empty() || !fs::path(root).is_absolute() ||
      !(Within(root, FixturePath("")) || (Within(root, dir_) && !Within(dir_, root)))) {
    ADD_FAILURE() << "host root \"" << root << "\" is neither a fixture tree nor inside " << dir_
                  << "; keeping " << host_root_;
    return *this;
  }
  host_root_ = root;
  return *this;
}

AgentConfig& AgentConfig::HostView() {
  const std::string root = dir_ + "/host";
  // The qualified name calls the free function from host_view.h, not this member; an existing tree
  // is reused as is.
  if (!fs::exists(root)) testing::HostView(root);
  return HostRoot(root);
}

AgentConfig& AgentConfig::CapsOnCopiedFixture(const std::string& fixture,
                                              const std::string& limits) {
  const std::optional<Members> over = ObjectMembers(limits);
  if (!over) {
    ADD_FAILURE() << "the caps' limits must be a JSON object, not " << limits;
    return *this;
  }
  const std::string root = dir_ + "/host";
  std::error_code ec;
  // Clears any earlier tree so the copy starts fresh.
  fs::remove_all(root, ec);
  fs::copy(FixturePath(fixture), root, fs::copy_options::recursive, ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy the fixture " << fixture << " to " << root << ": "
                  << ec.message();
    return *this;
  }
  HostRoot(root);
  // If HostRoot refused the root, having already reported why, the caps are not granted.
  if (host_root_ != root) return *this;
  caps_root_ = root;
  // The disable flags come last in the merge, so false wins over anything `limits` says about
  // them.
  caps_limits_ = Merge(ObjectText(*over), R"({"cpu_disable": false, "memory_disable": false})");
  return *this;
}

std::string AgentConfig::LogDir() const {
  if (const std::string* log = Find(members_, "log")) {
    if (std::optional<Members> m = ObjectMembers(*log)) {
      // The quotes are stripped without unescaping. A missing or malformed logdir falls back to
      // dir_/log.
      if (const std::string* dir = Find(*m, "logdir"); dir != nullptr && dir->size() >= 2) {
        return dir->substr(1, dir->size() - 2);
      }
    }
  }
  return dir_ + "/log";
}

std::string AgentConfig::Text() const {
  Members out = members_;
  // Whatever was set, the host root is the checked one and the caps are off, unless they were
  // granted for the copied fixture that is still the root.
  const bool caps_on = !caps_root_.empty() && host_root_ == caps_root_;
  *Find(out, "limit") = Merge(*Find(out, "limit"), caps_on ? caps_limits_ : kCapsOff);
  // Index 2 places hostroot right after ip and zk, the first two members set by the constructor.
  out.insert(out.begin() + 2, {"hostroot", Quoted(host_root_)});
  return ObjectText(out);
}

std::string AgentConfig::Write(const std::string& path) const {
  const std::string to = path.empty() ? dir_ + "/cfg.json" : path;
  // This overload throws on failure rather than returning an error code.
  fs::create_directories(fs::path(to).parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // path is returned.
  std::ofstream(to, std::ios::binary) << Text();
  return to;
}

std::vector<std::string> E2eAgent::Argv(const Options& options) const {
  // The program is argv[0].
  std::vector<std::string> argv{options.program_};
  if (options.config_flag_) {
    argv.push_back("-c");
    argv.push_back(config_path_);
  }
  return argv;
}

// Members initialise in declaration order, so config_path_ is written before Argv reads it and the
// process starts.
E2eAgent::E2eAgent(const AgentConfig& config, Options options)
    : config_path_(config.Write(options.config_path_)),
      log_dir_(config.LogDir()),
      process_(Argv(options), config.dir(), config.dir(), std::move(options.env_)) {}

std::string E2eAgent::Logs() const {
  std::string out;
  std::error_code ec;
  // A missing log directory gives an empty string. Matching files are concatenated in directory
  // iteration order.
  for (const auto& e : fs::directory_iterator(log_dir_, ec)) {
    if (e.path().filename().string().starts_with("agent")) out += ReadFile(e.path());
  }
  return out;
}

::testing::AssertionResult E2eAgent::Printed(const std::string& text,
                                             std::chrono::milliseconds timeout) {
  // Standard output is read afresh on every poll.
  if (PollUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "waiting " << timeout.count() << " ms for \"" << text
                                       << "\" on the agent's standard output; it printed:\n"
                                       << Stdout() << "\nand on standard error:\n"
                                       << Stderr();
}

std::optional<int> E2eAgent::Stop(std::chrono::milliseconds timeout) {
  // A process that has ended already is not signalled: its id may be another's by now.
  if (std::optional<int> ended = process_.Wait(std::chrono::milliseconds(0))) return ended;
  // Only a process still running is signalled, and the exit status comes from the wait that
  // follows.
  process_.Signal(SIGTERM);
  return process_.Wait(timeout);
}

}  // namespace agent::testing
