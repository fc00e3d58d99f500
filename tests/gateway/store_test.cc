// The writer against a scripted store: an HTTP server on 127.0.0.1 that decodes every write and
// answers what the case says. What Write returns and what the gateway counts for each answer,
// the halving of refused writes, the bounded writes, the request on the wire, and stopping.
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "gateway/remote_write.h"
#include "gateway/stats.h"
#include "gateway/writer.h"
#include "httplib.h"
#include "make_series.h"
#include "proto/remote_write.pb.h"
#include "subprocess.h"

namespace agent::gateway {
namespace {

using std::chrono::steady_clock;

// ---- the scripted store ----

struct Reply {
  int status = 204;
  std::string body = "";
  bool stall = false;  // no answer until the store is released
};

struct Received {
  httplib::Headers headers;
  int remote_port = 0;
  prometheus::WriteRequest request;
};

class ScriptedStore {
 public:
  using Script = std::function<Reply(const prometheus::WriteRequest&)>;

  explicit ScriptedStore(Script script) : script_(std::move(script)) {
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);  // else an answer with a body waits out a delayed ACK
    server_.Post("/api/v1/write", [this](const httplib::Request& req, httplib::Response& res) {
      Received r;
      r.headers = req.headers;
      r.remote_port = req.remote_port;
      std::string raw;
      if (!snappy::Uncompress(req.body.data(), req.body.size(), &raw) ||
          !r.request.ParseFromString(raw)) {
        ADD_FAILURE() << "the store cannot decode a write of " << req.body.size() << " bytes";
        res.status = 400;
        return;
      }
      const Reply reply = script_(r.request);
      {
        std::unique_lock lock(mu_);
        received_.push_back(std::move(r));
        if (reply.stall) released_cv_.wait(lock, [this] { return released_; });
      }
      res.status = reply.status;
      res.set_content(reply.body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedStore() {
    Release();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t posts() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Ends every stall, now and later.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<Received> received_;
};

ScriptedStore::Script Always(Reply reply) {
  return [reply](const prometheus::WriteRequest&) { return reply; };
}

// ---- helpers ----

std::string NameOf(const prometheus::TimeSeries& ts) {
  for (const auto& l : ts.labels()) {
    if (l.name() == "__name__") return l.value();
  }
  return "";
}

// The value of one series of the exposition, e.g. `samples_refused_total{reason="too_old"}`
// (the family prefix is added); 0 when it is absent.
double Counted(const GatewayStats& stats, const std::string& series) {
  const std::string text = "\n" + stats.Render();
  const std::string key = "\nkestrel3_gateway_" + series + " ";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
}

StoreOptions Options(const std::string& url) {
  StoreOptions o;
  o.url = url;
  o.timeout = std::chrono::seconds(10);
  return o;
}

steady_clock::time_point In(std::chrono::milliseconds d) { return steady_clock::now() + d; }

constexpr int64_t kT = 1'700'000'000'000;

// ---- tests ----

// Every kind of answer a store gives, for a write of two series: what the call is told and what
// is counted. A refusal for good is halved down to each series, so both are counted.
TEST(WriterTest, StoreAnswersDecideRetryStoredAndRefused) {
  struct Case {
    std::string name;
    Reply reply = {};
    bool listening = true;  // false: nothing listens at the store's address
    int deadline_ms = 10000;
    bool retry = false;
    int64_t stored = 0, refused = 0;
    size_t posts = 0;
    std::vector<std::pair<std::string, double>> counted;
  };
  const Case cases[] = {
      {.name = "204 stores",
       .reply = {.status = 204},
       .stored = 2,
       .posts = 1,
       .counted = {{"store_answers_total{status=\"204\"}", 1}, {"samples_written_total", 2}}},
      {.name = "400 out of order refuses",
       .reply = {.status = 400, .body = "out of order sample"},
       .refused = 2,
       .posts = 3,
       .counted = {{"store_answers_total{status=\"400\"}", 3},
                   {"samples_refused_total{reason=\"out_of_order\"}", 2}}},
      {.name = "500 too old refuses",
       .reply = {.status = 500, .body = "too old sample"},
       .refused = 2,
       .posts = 3,
       .counted = {{"store_answers_total{status=\"500\"}", 3},
                   {"samples_refused_total{reason=\"too_old\"}", 2}}},
      {.name = "400 of another kind refuses",
       .reply = {.status = 400, .body = "snappy: corrupt input"},
       .refused = 2,
       .posts = 3,
       .counted = {{"samples_refused_total{reason=\"bad_request\"}", 2}}},
      {.name = "500 of a failing store retries",
       .reply = {.status = 500, .body = "internal error"},
       .retry = true,
       .posts = 1,
       .counted = {{"store_answers_total{status=\"500\"}", 1}, {"samples_written_total", 0}}},
      {.name = "429 retries",
       .reply = {.status = 429, .body = "slow down"},
       .retry = true,
       .posts = 1,
       .counted = {{"store_answers_total{status=\"429\"}", 1}}},
      {.name = "404 of a store without receiver retries",
       .reply = {.status = 404,
                 .body = "remote write receiver needs to be enabled with "
                         "--enable-feature=remote-write-receiver"},
       .retry = true,
       .posts = 1,
       .counted = {{"store_answers_total{status=\"404\"}", 1}}},
      {.name = "stall past the deadline retries",
       .reply = {.status = 204, .stall = true},
       .deadline_ms = 300,
       .retry = true,
       .posts = 1,
       .counted = {{"store_answers_total{status=\"timeout\"}", 1}}},
      {.name = "refused connection retries",
       .listening = false,
       .retry = true,
       .counted = {{"store_answers_total{status=\"unreachable\"}", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStore store(Always(c.reply));
    const std::string url =
        c.listening
            ? store.url()
            : "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/api/v1/write";
    GatewayStats stats;
    Writer writer(Options(url), 100, 1, stats);
    auto lease = writer.TryAcquire();
    ASSERT_TRUE(lease);
    const std::vector<Series> series = {MakeSeries("cpu", {{"host", "a"}}, 1, kT),
                                        MakeSeries("cpu", {{"host", "b"}}, 2, kT)};
    const WriteOutcome out =
        writer.Write(*lease, series, In(std::chrono::milliseconds(c.deadline_ms)));
    EXPECT_EQ(out.retry, c.retry) << out.retry_reason;
    EXPECT_EQ(out.retry, !out.retry_reason.empty()) << out.retry_reason;
    EXPECT_EQ(out.stored, c.stored);
    EXPECT_EQ(out.refused, c.refused);
    if (c.refused > 0) {
      EXPECT_NE(out.first_refusal.find(c.reply.body), std::string::npos) << out.first_refusal;
    }
    EXPECT_EQ(store.posts(), c.posts);
    for (const auto& [what, n] : c.counted) EXPECT_EQ(Counted(stats, what), n) << what;
    EXPECT_EQ(Counted(stats, "writes_in_flight"), 0);
  }
}

// The texts the real stores answer with (see remote_write.cc), and the statuses that say
// nothing about the samples.
TEST(JudgeTest, TellsRefusalsForGoodFromAnswersThatMayPassLater) {
  auto Answered = [](int status, std::string body) {
    StoreAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  };
  auto NoAnswer = [](std::string error, bool timed_out) {
    StoreAnswer a;
    a.error = std::move(error);
    a.timed_out = timed_out;
    return a;
  };
  struct Case {
    StoreAnswer answer;
    Verdict verdict;
    std::string reason;
  };
  const Case cases[] = {
      {Answered(204, ""), Verdict::kStored, ""},
      {Answered(200, "out of order sample"), Verdict::kStored, ""},
      {Answered(400, "out of bounds"), Verdict::kRefused, "out_of_bounds"},
      {Answered(400, "duplicate sample for timestamp"), Verdict::kRefused, "duplicate_timestamp"},
      {Answered(500, "label name \"host\" is not unique: invalid sample"), Verdict::kRefused,
       "duplicate_label"},
      {Answered(400, "invalid metric name \"1x\""), Verdict::kRefused, "invalid_label"},
      {Answered(413, "request too large"), Verdict::kRefused, "bad_request"},
      {Answered(403, "forbidden"), Verdict::kRetry, "4xx"},
      // A wrong URL at VictoriaMetrics: mended by the operator, never a reason to drop.
      {Answered(400, "remoteAddr: \"127.0.0.1:1\"; unsupported path requested: \"/api/v1/wrte\""),
       Verdict::kRetry, "4xx"},
      {Answered(503, "unavailable"), Verdict::kRetry, "5xx"},
      {NoAnswer("Operation timed out", true), Verdict::kRetry, "timeout"},
      {NoAnswer("Connection refused", false), Verdict::kRetry, "unreachable"},
  };
  for (const Case& c : cases) {
    const Judgement j = Judge(c.answer);
    EXPECT_EQ(j.verdict, c.verdict) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(j.reason, c.reason) << c.answer.status << " " << c.answer.body;
  }
}

// A store refuses a whole write for one bad sample; the writer finds it by halving, stores the
// others and counts only it, in about 2 log2(n) posts.
TEST(WriterTest, OneBadSeriesAmongGoodIsRefusedAlone) {
  ScriptedStore store([](const prometheus::WriteRequest& req) {
    for (const auto& ts : req.timeseries()) {
      if (NameOf(ts) == "bad") return Reply{400, "out of bounds"};
    }
    return Reply{204, ""};
  });
  std::vector<Series> series;
  for (int i = 0; i < 64; ++i) {
    series.push_back(MakeSeries(i == 37 ? "bad" : "good_" + std::to_string(i), {}, i, kT));
  }
  GatewayStats stats;
  Writer writer(Options(store.url()), 1000, 1, stats);
  auto lease = writer.TryAcquire();
  const WriteOutcome out = writer.Write(*lease, series, In(std::chrono::seconds(30)));

  EXPECT_FALSE(out.retry) << out.retry_reason;
  EXPECT_EQ(out.stored, 63);
  EXPECT_EQ(out.refused, 1);
  EXPECT_NE(out.first_refusal.find("out of bounds"), std::string::npos) << out.first_refusal;
  EXPECT_EQ(Counted(stats, "samples_refused_total{reason=\"out_of_bounds\"}"), 1);
  EXPECT_EQ(Counted(stats, "samples_written_total"), 63);
  EXPECT_LE(store.posts(), 2u * 6 + 1);
  std::set<std::string> stored;
  for (const Received& r : store.received()) {
    bool has_bad = false;
    for (const auto& ts : r.request.timeseries()) has_bad |= NameOf(ts) == "bad";
    if (has_bad) continue;
    for (const auto& ts : r.request.timeseries()) EXPECT_TRUE(stored.insert(NameOf(ts)).second);
  }
  EXPECT_EQ(stored.size(), 63u);
}

// A call is written in writes of at most max_samples_per_write; a sample sent twice in it (same
// labels and timestamp) is written once, with the last value.
TEST(WriterTest, WritesInBoundedPiecesAndDropsResentSamples) {
  ScriptedStore store(Always({204, ""}));
  std::vector<Series> series;
  for (int i = 0; i < 7; ++i) series.push_back(MakeSeries("m", {{"i", std::to_string(i)}}, i, kT));
  series.push_back(MakeSeries("m", {{"i", "2"}}, 42, kT));      // resent: this value wins
  series.push_back(MakeSeries("m", {{"i", "3"}}, 43, kT + 1));  // a later sample: kept
  GatewayStats stats;
  Writer writer(Options(store.url()), 3, 1, stats);
  auto lease = writer.TryAcquire();
  const WriteOutcome out = writer.Write(*lease, series, In(std::chrono::seconds(30)));

  EXPECT_FALSE(out.retry) << out.retry_reason;
  EXPECT_EQ(out.stored, 8);
  std::vector<int> sizes;
  std::multiset<std::pair<std::string, double>> written;
  for (const Received& r : store.received()) {
    sizes.push_back(r.request.timeseries_size());
    for (const auto& ts : r.request.timeseries())
      written.insert({ts.labels(1).value(), ts.samples(0).value()});
  }
  EXPECT_EQ(sizes, (std::vector<int>{3, 3, 2}));
  EXPECT_EQ(written.count({"2", 2}), 0u);
  EXPECT_EQ(written.count({"2", 42}), 1u);
  EXPECT_EQ(written.count({"3", 43}), 1u);
}

// The hand-written encoding is byte for byte what the generated class writes, edge values
// included; metadata names each metric of known kind once.
TEST(EncodeWriteTest, MatchesTheGeneratedEncoding) {
  const std::string long_value(300, 'v');  // lengths of two varint bytes
  const std::vector<Series> series = {
      MakeSeries("cpu", {{"host", "a"}, {"zone", "ü-1"}}, 0.5, kT, SeriesKind::kGauge),
      MakeSeries("cpu", {{"host", "b"}}, 0.0, kT, SeriesKind::kGauge),
      MakeSeries("net_bytes", {{"dev", long_value}}, -0.0, 0, SeriesKind::kCounter),
      MakeSeries("misc", {{"empty", ""}}, 1e300, -1, SeriesKind::kUnknown),
      MakeSeries("big", {}, -3.25, INT64_MAX, SeriesKind::kCounter),
  };
  prometheus::WriteRequest want;
  for (const Series& s : series) {
    auto* ts = want.add_timeseries();
    for (const Label& l : s.labels) {
      auto* pl = ts->add_labels();
      pl->set_name(l.name);
      pl->set_value(l.value);
    }
    auto* sample = ts->add_samples();
    sample->set_value(s.value);
    sample->set_timestamp(s.timestamp_ms);
  }
  for (const auto& [name, type] : {std::pair{"cpu", prometheus::MetricMetadata::GAUGE},
                                   std::pair{"net_bytes", prometheus::MetricMetadata::COUNTER},
                                   std::pair{"big", prometheus::MetricMetadata::COUNTER}}) {
    auto* md = want.add_metadata();
    md->set_type(type);
    md->set_metric_family_name(name);
  }

  const std::string body = EncodeWrite(series);
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  EXPECT_EQ(raw, want.SerializeAsString());
  prometheus::WriteRequest got;
  ASSERT_TRUE(got.ParseFromString(raw));
  EXPECT_EQ(got.DebugString(), want.DebugString());

  // The same encoder again, on fewer series: nothing of the longer write is left over.
  WriteEncoder encoder;
  std::string again;
  encoder.Encode(series, &again);
  encoder.Encode(std::span(series).first(1), &again);
  ASSERT_TRUE(snappy::Uncompress(again.data(), again.size(), &raw));
  ASSERT_TRUE(got.ParseFromString(raw));
  EXPECT_EQ(got.timeseries_size(), 1);
  EXPECT_EQ(got.metadata_size(), 1);
}

// The request carries the protocol's headers and the configured credentials, and later writes
// go over the same kept-alive connection.
TEST(WriterTest, PostCarriesHeadersAndCredentialsOverOneConnection) {
  struct Case {
    std::string name;
    std::string bearer, user, password;
    std::string authorization;
  };
  const Case cases[] = {
      {"bearer", "t0ken", "", "", "Bearer t0ken"},
      {"basic", "", "writer", "pw", "Basic d3JpdGVyOnB3"},
      {"none", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStore store(Always({204, ""}));
    StoreOptions o = Options(store.url());
    o.bearer_token = c.bearer;
    o.basic_user = c.user;
    o.basic_password = c.password;
    o.user_agent = "kestrel3-gateway/test";
    GatewayStats stats;
    Writer writer(o, 100, 1, stats);
    auto lease = writer.TryAcquire();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(writer
                    .Write(*lease, std::vector<Series>{MakeSeries("up", {}, 1, kT + i)},
                           In(std::chrono::seconds(30)))
                    .stored,
                1);
    }
    const std::vector<Received> got = store.received();
    ASSERT_EQ(got.size(), 2u);
    auto header = [&](const char* name) {
      auto it = got[0].headers.find(name);
      return it == got[0].headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("Content-Encoding"), "snappy");
    EXPECT_EQ(header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(header("X-Prometheus-Remote-Write-Version"), "0.1.0");
    EXPECT_EQ(header("User-Agent"), "kestrel3-gateway/test");
    EXPECT_EQ(header("Authorization"), c.authorization);
    EXPECT_EQ(got[0].remote_port, got[1].remote_port) << "a new connection for the second write";
  }
}

// Abort cuts a write that waits on a silent store short, long before its deadline, and the
// writer hands out no slot afterwards.
TEST(WriterTest, AbortCutsAStalledWriteShort) {
  ScriptedStore store(Always({.status = 204, .stall = true}));
  GatewayStats stats;
  StoreOptions options = Options(store.url());
  options.timeout = std::chrono::minutes(10);  // only the abort can end the write soon
  Writer writer(options, 100, 2, stats);
  auto lease = writer.TryAcquire();
  WriteOutcome out;
  std::mutex mu;
  bool done = false;
  std::thread t([&] {
    const WriteOutcome o = writer.Write(*lease, std::vector<Series>{MakeSeries("up", {}, 1, kT)},
                                        In(std::chrono::minutes(10)));
    std::lock_guard lock(mu);
    out = o;
    done = true;
  });
  ASSERT_TRUE(testing::PollUntil([&] { return store.posts() == 1; }))
      << "the write never reached the store";
  writer.Abort();
  const bool returned = testing::PollUntil([&] {
    std::lock_guard lock(mu);
    return done;
  });
  store.Release();  // lets a write that ignored the abort end, so the test does not hang
  t.join();
  ASSERT_TRUE(returned) << "Write went on after Abort until the store answered";
  EXPECT_TRUE(out.retry);
  EXPECT_EQ(out.stored, 0);
  EXPECT_FALSE(writer.TryAcquire());
  EXPECT_EQ(Counted(stats, "writes_in_flight"), 0);
}

// Slots: none when all are taken or after Stop; a slot comes back once when its lease ends,
// however often the lease was moved.
TEST(WriterTest, TryAcquireHandsOutAtMostMaxInflightSlots) {
  GatewayStats stats;
  Writer writer(Options("http://127.0.0.1:1/api/v1/write"), 100, 2, stats);
  auto a = writer.TryAcquire();
  auto b = writer.TryAcquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(writer.TryAcquire());
  EXPECT_EQ(writer.InFlight(), 2u);
  {
    std::optional<Writer::Lease> moved = std::move(a);
    a.reset();
  }
  EXPECT_EQ(writer.InFlight(), 1u);
  auto c = writer.TryAcquire();
  EXPECT_TRUE(c);
  EXPECT_FALSE(writer.TryAcquire());
  c.reset();
  writer.Stop();
  EXPECT_FALSE(writer.TryAcquire());
}

}  // namespace
}  // namespace agent::gateway
