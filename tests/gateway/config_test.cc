// The gateway's configuration file: what a valid file gives, what a wrong one is told, and that
// no secret reaches an error text.
#include "gateway/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "temp_dir.h"

namespace agent::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every secret in these tests holds this word, so one check finds any that leaks.
constexpr char kSecretWord[] = "s3cr3t";

const std::string kListen = R"("listen": "127.0.0.1:8433")";
const std::string kUrl = R"("url": "http://127.0.0.1:9090/api/v1/write")";

// A file of the root members `top` and the remote_write members `rw`.
std::string Doc(const std::string& top, const std::string& rw) {
  return "{" + top + (top.empty() ? "" : ", ") + R"("remote_write": {)" + rw + "}}";
}

TEST(GatewayConfigTest, FullFileGivesEveryValue) {
  testing::TempDir dir;
  const std::string password = dir.Write("pw", "pass s3cr3t\n");
  const std::string text = R"({
    "listen": "[::1]:8433",
    "zk": "127.0.0.1:2181,127.0.0.2:2181",
    "ns": "/kestrel3/transfer",
    "token": "tok-s3cr3t",
    "metrics_listen": "127.0.0.1:9433",
    "labels": {"zone": "b", "cluster": "eu-1"},
    "string_log": "/var/log/kestrel3/strings.json",
    "string_log_max_mb": 8,
    "max_values_per_call": 5000,
    "max_message_mb": 16,
    "max_labels": 12,
    "max_label_value_bytes": 256,
    "drain_seconds": 0,
    "remote_write": {
      "url": "https://127.0.0.1:8428/api/v1/write",
      "timeout": 2.5,
      "max_inflight": 4,
      "max_samples_per_write": 500,
      "basic_auth": {"user": "writer", "password_file": ")" +
                           password + R"("}
    }
  })";
  absl::StatusOr<GatewayConfig> cfg = ParseGatewayConfig(text);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->listen, "[::1]:8433");
  EXPECT_EQ(cfg->zk, "127.0.0.1:2181,127.0.0.2:2181");
  EXPECT_EQ(cfg->ns, "/kestrel3/transfer");
  EXPECT_EQ(cfg->token, "tok-s3cr3t");
  EXPECT_EQ(cfg->metrics_listen, "127.0.0.1:9433");
  EXPECT_EQ(cfg->labels, (std::vector<Label>{{"cluster", "eu-1"}, {"zone", "b"}}));  // sorted
  EXPECT_EQ(cfg->string_log, "/var/log/kestrel3/strings.json");
  EXPECT_EQ(cfg->string_log_max_bytes, 8u << 20);
  EXPECT_EQ(cfg->max_values_per_call, 5000u);
  EXPECT_EQ(cfg->max_message_bytes, 16u << 20);
  EXPECT_EQ(cfg->mapping.max_labels, 12u);
  EXPECT_EQ(cfg->mapping.max_label_value_bytes, 256u);
  EXPECT_EQ(cfg->drain, std::chrono::seconds(0));
  EXPECT_EQ(cfg->store.url, "https://127.0.0.1:8428/api/v1/write");
  EXPECT_EQ(cfg->store.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(cfg->max_inflight, 4u);
  EXPECT_EQ(cfg->max_samples_per_write, 500u);
  EXPECT_EQ(cfg->store.basic_user, "writer");
  EXPECT_EQ(cfg->store.basic_password, "pass s3cr3t");
  EXPECT_EQ(cfg->store.bearer_token, "");
}

TEST(GatewayConfigTest, Defaults) {
  absl::StatusOr<GatewayConfig> cfg = ParseGatewayConfig(Doc(kListen, kUrl));
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->zk, "");
  EXPECT_EQ(cfg->token, "");
  EXPECT_EQ(cfg->metrics_listen, "");
  EXPECT_TRUE(cfg->labels.empty());
  EXPECT_EQ(cfg->string_log, "");
  EXPECT_EQ(cfg->string_log_max_bytes, 64u << 20);
  EXPECT_EQ(cfg->max_values_per_call, 100000u);
  EXPECT_EQ(cfg->max_message_bytes, 64u << 20);
  EXPECT_EQ(cfg->mapping.max_labels, 30u);
  EXPECT_EQ(cfg->mapping.max_label_value_bytes, 4096u);
  EXPECT_EQ(cfg->drain, std::chrono::seconds(10));
  EXPECT_EQ(cfg->store.timeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg->max_inflight, 16u);
  EXPECT_EQ(cfg->max_samples_per_write, 2000u);
  EXPECT_EQ(cfg->store.bearer_token, "");
  EXPECT_EQ(cfg->store.basic_user, "");
}

TEST(GatewayConfigTest, WrongFilesAreRefusedNamingTheKey) {
  const std::string rw = kListen + ", ";  // the root members before remote_write
  const std::string seventeen = [] {
    std::string s = R"("labels": {)";
    for (int i = 0; i < 17; ++i)
      s += (i ? "," : "") + std::string("\"l") + std::to_string(i) + "\":\"v\"";
    return s + "}";
  }();
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "{", "json: "},
      {"not an object", "[]", "must be an object, not array"},
      {"unknown key", Doc(kListen + R"(, "lisen": "x")", kUrl), R"(unknown key "lisen")"},
      {"unknown nested key", Doc(kListen, kUrl + R"(, "urll": "x")"),
       R"(unknown key "remote_write.urll")"},
      {"key given twice", Doc(kListen + ", " + kListen, kUrl), "listen: given twice"},
      {"string for a number", Doc(kListen + R"(, "max_labels": "30")", kUrl),
       "max_labels: must be a whole number from 2 to 1000, not string"},
      {"fraction for a whole number", Doc(kListen, kUrl + R"(, "max_inflight": 1.5)"),
       "remote_write.max_inflight: must be a whole number from 1 to 1024, not number 1.5"},
      {"null for a string", Doc(kListen + R"(, "string_log": null)", kUrl),
       "string_log: must be a string, not null"},
      {"empty text", Doc(kListen + R"(, "string_log": "")", kUrl), "string_log: must not be empty"},
      {"control character", Doc(kListen + R"(, "string_log": "a\u0001b")", kUrl),
       "string_log: must not hold control characters"},
      {"below a bound", Doc(kListen + R"(, "max_label_value_bytes": 15)", kUrl),
       "max_label_value_bytes: must be a whole number from 16 to 1048576, not number 15"},
      {"above a bound", Doc(kListen + R"(, "drain_seconds": 301)", kUrl),
       "drain_seconds: must be a whole number from 0 to 300"},
      {"timeout too short", Doc(kListen, kUrl + R"(, "timeout": 0.05)"),
       "remote_write.timeout: must be a number of seconds from 0.1 to 300, not number 0.05"},
      {"timeout as text", Doc(kListen, kUrl + R"(, "timeout": "10")"),
       "remote_write.timeout: must be a number of seconds"},
      {"no listen", Doc("", kUrl), "listen: required"},
      {"port 0", Doc(R"("listen": "127.0.0.1:0")", kUrl), "listen: must be host:port"},
      {"port 65536", Doc(R"("listen": "127.0.0.1:65536")", kUrl), "listen: must be host:port"},
      {"no port", Doc(R"("listen": "127.0.0.1")", kUrl), "listen: must be host:port"},
      {"metrics_listen without host", Doc(rw + R"("metrics_listen": ":9433")", kUrl),
       "metrics_listen: must be host:port"},
      {"zk without ns", Doc(rw + R"("zk": "127.0.0.1:2181")", kUrl),
       "zk and ns: give both or neither"},
      {"zk without port", Doc(rw + R"("zk": "127.0.0.1", "ns": "/a")", kUrl),
       "zk: must be host:port"},
      {"ns ending in /", Doc(rw + R"("zk": "127.0.0.1:2181", "ns": "/a/b/")", kUrl),
       "ns: must be a node path"},
      {"ns not absolute", Doc(rw + R"("zk": "127.0.0.1:2181", "ns": "a/b")", kUrl),
       "ns: must be a node path"},
      {"token too long", Doc(rw + R"("token": "s3cr3t)" + std::string(251, 'x') + "\"", kUrl),
       "token: must be 1 to 256 visible ASCII characters"},
      {"token with a blank", Doc(rw + R"("token": "s3cr3t x")", kUrl),
       "token: must be 1 to 256 visible ASCII characters"},
      {"token and token_file", Doc(rw + R"("token": "s3cr3t", "token_file": "t")", kUrl),
       "token and token_file: give one, not both"},
      {"labels not an object", Doc(rw + R"("labels": ["a"])", kUrl),
       "labels: must be an object, not array"},
      {"reserved label name", Doc(rw + R"("labels": {"__x": "v"})", kUrl),
       R"(labels."__x": not a label name of ours)"},
      {"label name endpoint", Doc(rw + R"("labels": {"endpoint": "v"})", kUrl),
       R"(labels."endpoint": not a label name of ours)"},
      {"label name with a dash", Doc(rw + R"("labels": {"a-b": "v"})", kUrl),
       R"(labels."a-b": not a label name of ours)"},
      {"label name with a leading digit", Doc(rw + R"("labels": {"1a": "v"})", kUrl),
       R"(labels."1a": not a label name of ours)"},
      {"label value empty", Doc(rw + R"("labels": {"a": ""})", kUrl),
       R"(labels."a": must be 1 to 1024 bytes of UTF-8)"},
      {"label value too long",
       Doc(rw + R"("labels": {"a": ")" + std::string(1025, 'v') + "\"}", kUrl),
       R"(labels."a": must be 1 to 1024 bytes of UTF-8)"},
      {"label value a number", Doc(rw + R"("labels": {"a": 1})", kUrl),
       R"(labels."a": must be a string, not number 1)"},
      {"label given twice", Doc(rw + R"("labels": {"a": "1", "a": "2"})", kUrl),
       R"(labels."a": given twice)"},
      {"seventeen labels", Doc(rw + seventeen, kUrl), "labels: more than 16 labels"},
      {"label value over max_label_value_bytes",
       Doc(rw + R"("max_label_value_bytes": 16, "labels": {"a": "12345678901234567"})", kUrl),
       R"(labels."a": longer than max_label_value_bytes)"},
      {"no room for the labels",
       Doc(rw + R"("max_labels": 3, "labels": {"a": "1", "b": "2"})", kUrl),
       "max_labels: must leave room for \"__name__\", \"endpoint\" and the 2 labels"},
      {"no remote_write", "{" + kListen + "}", "remote_write: required"},
      {"no url", Doc(kListen, R"("timeout": 5)"), "remote_write.url: required"},
      {"url of another scheme", Doc(kListen, R"("url": "ftp://127.0.0.1/w")"),
       "remote_write.url: must start with http:// or https://"},
      {"url without host", Doc(kListen, R"("url": "http:///w")"), "remote_write.url: no host"},
      {"credentials in the url", Doc(kListen, R"("url": "http://u:s3cr3t@127.0.0.1/w")"),
       "remote_write.url: no credentials in the URL; use basic_auth"},
      {"bearer and basic auth",
       Doc(kListen, kUrl + R"(, "bearer_token_file": "b", "basic_auth": {"user": "u",
           "password_file": "p"})"),
       "remote_write: bearer_token_file and basic_auth: give one, not both"},
      {"basic auth without password", Doc(kListen, kUrl + R"(, "basic_auth": {"user": "u"})"),
       "remote_write.basic_auth.password_file: required"},
      {"basic auth user with a colon",
       Doc(kListen, kUrl + R"(, "basic_auth": {"user": "u:x", "password_file": "p"})"),
       "remote_write.basic_auth.user: must not hold \":\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    absl::StatusOr<GatewayConfig> cfg = ParseGatewayConfig(c.text);
    ASSERT_FALSE(cfg.ok());
    const std::string error(cfg.status().message());
    EXPECT_THAT(error, StartsWith("gateway config: "));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_THAT(error, Not(HasSubstr(kSecretWord)));
  }
}

TEST(GatewayConfigTest, SecretFilesAreReadTrimmedAndNeverQuoted) {
  testing::TempDir dir;
  const std::string token = dir.Write("token", "tok-s3cr3t\n");
  const std::string bearer = dir.Write("bearer", "bearer-s3cr3t\r\n\n");
  absl::StatusOr<GatewayConfig> cfg =
      ParseGatewayConfig(Doc(kListen + R"(, "token_file": ")" + token + "\"",
                             kUrl + R"(, "bearer_token_file": ")" + bearer + "\""));
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->token, "tok-s3cr3t");
  EXPECT_EQ(cfg->store.bearer_token, "bearer-s3cr3t");

  struct Case {
    const char* what;
    const char* key;  // "token_file" or "bearer_token_file"
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"missing", "token_file", dir.Join("none"), "No such file or directory"},
      {"a directory", "token_file", dir.path(), "not a regular file"},
      {"only line ends", "token_file", dir.Write("blank", "\n\r\n"), "empty"},
      {"larger than 64 KiB", "bearer_token_file",
       dir.Write("big", kSecretWord + std::string(64 << 10, 'x')), "larger than 64 KiB"},
      {"token with a blank", "token_file", dir.Write("blank-token", "s3cr3t x\n"),
       "must hold 1 to 256 visible ASCII characters"},
      {"bearer token of two lines", "bearer_token_file", dir.Write("two", "s3cr3t\nline\n"),
       "holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string member = std::string("\"") + c.key + R"(": ")" + c.path + "\"";
    const std::string text = std::string(c.key) == "token_file"
                                 ? Doc(kListen + ", " + member, kUrl)
                                 : Doc(kListen, kUrl + ", " + member);
    cfg = ParseGatewayConfig(text);
    ASSERT_FALSE(cfg.ok());
    const std::string error(cfg.status().message());
    EXPECT_THAT(error, StartsWith("gateway config: "));
    EXPECT_THAT(error, HasSubstr(c.key + std::string(" \"") + c.path + "\": "));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_THAT(error, Not(HasSubstr(kSecretWord)));
  }
}

TEST(GatewayConfigTest, LoadNamesTheFile) {
  testing::TempDir dir;
  const std::string good = dir.Write("good.json", Doc(kListen, kUrl));
  absl::StatusOr<GatewayConfig> cfg = LoadGatewayConfig(good);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->listen, "127.0.0.1:8433");

  const std::string bad = dir.Write("bad.json", Doc(kListen + R"(, "lisen": 1)", kUrl));
  EXPECT_EQ(LoadGatewayConfig(bad).status().message(),
            "gateway config: \"" + bad + "\": unknown key \"lisen\"");
  EXPECT_EQ(LoadGatewayConfig(dir.Join("none")).status().message(),
            "gateway config: file \"" + dir.Join("none") + "\": No such file or directory");
  const std::string huge = dir.Write("huge.json", std::string((1 << 20) + 1, ' '));
  EXPECT_THAT(std::string(LoadGatewayConfig(huge).status().message()),
              HasSubstr("larger than 1 MiB"));
}

}  // namespace
}  // namespace agent::gateway
