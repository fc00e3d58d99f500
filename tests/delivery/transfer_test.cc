/*
 * Tests a transfer client against two local sinks, a main one and a gray one, started in SetUp.
 * Names are looked up in a map, and connections are held in a pool driven by a fake clock. Each
 * test makes one of the client's upload calls and checks four things: what the sinks received, the
 * shared counters in stats_, the connections the pool holds, and the captured log. The sinks can
 * be told to fail, stall, report invalid values or keep each request, so the tests can check
 * splitting into pieces, a failure midway through a batch and cancellation through a stop token.
 * Config changes made with SetConfig between calls take effect on the client's next call.
 */
#include "delivery/transfer.h"

#include <set>
#include <thread>

#include "common/format.h"
#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "model/records.h"
#include "subprocess.h"
#include "transfer_sink.h"

namespace agent::delivery {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Values run 0..n-1 with every other field the same, so the order in which they arrive can be
// checked through their JSON lines.
MetricValues Batch(int n) {
  MetricValues v;
  for (int i = 0; i < n; ++i) {
    auto* mv = v.Add();
    mv->set_metric("sys.host.cpu.usage");
    mv->set_endpoint("127.0.0.1");
    mv->set_value(i);
    mv->set_timestamp(1700000000);
  }
  return v;
}

// Values whose whole passes several pieces: mostly 300 KiB each, some small ones, and one larger
// than a piece.
MetricValues LargeBatch() {
  MetricValues v = Batch(40);
  for (int i = 0; i < v.size(); ++i) {
    // The tag size is chosen per index. Index 7 gets kPieceBytes + 1000, so it alone exceeds a
    // piece. Indexes 0, 5, 10 and so on get 10 bytes. All others get 200 << 10 = 204800 bytes; for
    // example, index 3 has a 204800-byte tag.
    const size_t size = i == 7 ? kPieceBytes + 1000 : i % 5 == 0 ? 10 : size_t{200} << 10;
    // The fill letter cycles through 'a'..'z' by index, so neighbouring values differ in content
    // as well as size.
    v[i].set_tags("k=" + std::string(size, 'a' + static_cast<char>(i % 26)));
  }
  return v;
}

// Where each value lives: the same addresses after a call mean nothing was copied or reordered.
std::vector<const model::MetricValue*> Addresses(const MetricValues& v) {
  std::vector<const model::MetricValue*> out;
  // Two such vectors are equal only if the repeated field still holds the same element objects in
  // the same order.
  for (const auto& mv : v) out.push_back(&mv);
  return out;
}

std::vector<std::string> Lines(const MetricValues& v) {
  std::vector<std::string> out;
  for (const auto& mv : v) {
    // Each entry is the value's JSON line, the same form the sink records, so what was sent and
    // what arrived compare line by line.
    out.emplace_back();
    (void)model::AppendJson(mv, &out.back());
  }
  return out;
}

// The values of the requests the sink received from `first` on, in order; each request within a
// piece unless it holds a single value.
std::vector<std::string> Arrived(const std::vector<tools::TransferSink::Received>& got,
                                 size_t first = 0) {
  std::vector<std::string> out;
  for (size_t i = first; i < got.size(); ++i) {
    // A request may exceed kPieceBytes only when it holds a single value, like index 7 of
    // LargeBatch. EXPECT rather than ASSERT keeps collecting the lines after a violation.
    EXPECT_TRUE(got[i].lines.size() == 1 || got[i].bytes <= kPieceBytes)
        << "request " << i << ": " << got[i].bytes << " bytes, " << got[i].lines.size()
        << " values";
    // Lines are joined in request order, so comparing them with Lines() catches any loss,
    // duplication or reordering across pieces.
    out.insert(out.end(), got[i].lines.begin(), got[i].lines.end());
  }
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(main_.Start().ok());
    ASSERT_TRUE(gray_.Start().ok());
    config::GlobalConfig cfg;
    cfg.ip = "127.0.0.1";
    // Only the main sink's address is configured. The gray sink can be reached only once a test
    // maps "transfergray" to it in names_.
    cfg.transfer.addr = main_.addr();
    cfg.transfer.timeout = 5;
    // This token is checked never to appear in the log text.
    cfg.transfer.token = "0123456789";
    config_.Replace(cfg);
  }
  void SetConfig(const std::function<void(config::GlobalConfig&)>& change) {
    config_.Update(change);
  }

  tools::TransferSink main_, gray_;
  testing::FakeClock clock_;
  common::RealRandom random_;
  config::ConfigStore config_;
  TransferStats stats_;
  // The lookup function returns a default-constructed StatusOr, which in Abseil holds an unknown
  // error and no set.
  GrpcCache pool_{clock_,
                  [](const std::string&) { return absl::StatusOr<std::set<std::string>>(); }};
  // A missing key makes the lookup return nullopt. AddressRules shows this surfacing as a "get ...
  // addr from zk failed" error.
  std::map<std::string, std::string> names_;  // what the name service would answer
  // Members are built in declaration order, so client_ comes after config_, pool_, names_, random_
  // and stats_, which it is given.
  TransferClient client_{config_, pool_,
                         [this](const std::string& s) -> std::optional<std::string> {
                           auto it = names_.find(s);
                           if (it == names_.end()) return std::nullopt;
                           return it->second;
                         },
                         random_, stats_};
};

TEST_F(TransferTest, UpdateDeliversCountsAndMasksTheToken) {
  MetricValues empty;
  // An empty batch succeeds without any request, even before an address is known.
  EXPECT_TRUE(client_.Update(&empty, 0).ok());  // nothing to send: no address needed
  EXPECT_EQ(main_.calls(), 0);

  testing::LogCapture logs;
  MetricValues batch = Batch(10);
  ASSERT_TRUE(client_.Update(&batch, 0).ok());
  EXPECT_EQ(batch.size(), 10);  // given back to the caller
  EXPECT_EQ(main_.samples(), 10);
  EXPECT_EQ(stats_.TransferSuccessNum, 10);
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 1);
  // Retry 1 goes to the same address, and the pooled connection is used again, so the connection
  // count stays at 1.
  ASSERT_TRUE(client_.Update(&batch, 1).ok());  // the pooled connection is reused
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 1);
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[grpc][Update] request to transfer: " + main_.addr()));
  // The first and last matches are at the same place, so the phrase occurs exactly once: the
  // retry-1 call logged no request line.
  EXPECT_EQ(text.find("request to transfer"), text.rfind("request to transfer"));  // retry 1: none
  EXPECT_THAT(text, HasSubstr("Token: \"******\""));
  EXPECT_THAT(text, Not(HasSubstr("0123456789")));
  EXPECT_THAT(text, HasSubstr(R"(,body: {"Total":10,"Invalid":0,"Latency":)"));
}

TEST_F(TransferTest, AFailedUpdateClearsTheAddressSoTheConnectionIsNotReused) {
  // With one failure queued, the first Update fails. The pool then no longer lists that address,
  // so the next call dials anew and the count of created connections becomes 2.
  main_.FailNext(1);
  MetricValues batch = Batch(3);
  EXPECT_FALSE(client_.Update(&batch, 0).ok());
  EXPECT_EQ(pool_.GetConnNums().count(main_.addr()), 0u);
  EXPECT_EQ(stats_.TransferSuccessNum, 0);
  ASSERT_TRUE(client_.Update(&batch, 0).ok());
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, 2);
}

TEST_F(TransferTest, AddressRules) {
  testing::LogCapture logs;
  // With no configured address, the client falls back to looking up "transferns". It fails until
  // names_ holds that key.
  SetConfig([](config::GlobalConfig& c) { c.transfer.addr.clear(); });
  MetricValues batch = Batch(2);
  absl::Status st = client_.Update(&batch, 0);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");
  EXPECT_TRUE(logs.Contains("[grpc][Update] get transfer addr from zk failed:"));
  names_["transferns"] = main_.addr();
  EXPECT_TRUE(client_.Update(&batch, 0).ok());

  // The gray copy always asks the name service, whatever transfer.addr says.
  SetConfig([&](config::GlobalConfig& c) { c.transfer.addr = main_.addr(); });
  // Even with transfer.addr set, the gray call uses only the "transfergray" lookup.
  EXPECT_EQ(client_.UpdateGary(&batch).message(), "get UpdateGary addr from zk failed");
  names_["transfergray"] = gray_.addr();
  ASSERT_TRUE(client_.UpdateGary(&batch).ok());
  EXPECT_EQ(gray_.samples(), 2);
  EXPECT_TRUE(logs.Contains("[grpc][UpdateGary] request to transfer: " + gray_.addr()));

  StringMetricValues texts;
  auto* s = texts.Add();
  s->set_metric("m");
  s->set_value("up");
  // String values go to the main sink. The log shows them as JSON with lowercase keys and defaults
  // for the unset fields, such as timestamp 0.
  ASSERT_TRUE(client_.StringUpdate(&texts).ok());
  EXPECT_EQ(main_.PerMetric()["m"], 1);
  EXPECT_TRUE(logs.Contains(
      R"("metricvalues":[{"metric":"m","endpoint":"","tags":"","value":"up","timestamp":0}]})"));

  // With a timeout of 0, Update fails even though the address works.
  SetConfig([](config::GlobalConfig& c) { c.transfer.timeout = 0; });  // already expired
  EXPECT_FALSE(client_.Update(&batch, 0).ok());
}

TEST_F(TransferTest, PushedRequestResultTables) {
  struct Case {
    int samples;
    std::string token;
    int64_t invalid;
    bool fail;
    bool want_ok;
    ResultTable want;
  } cases[] = {
      {0,
       "t",
       0,
       false,
       true,
       {{"Total", 0},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "empty point"},
        {"RetCode", 110104}}},
      {5,
       "",
       0,
       false,
       false,
       {{"Total", 5},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "Third part request token is empty"},
        {"RetCode", 110107}}},
      {10, "t", 0, false, true, {{"Total", 10}, {"Valid", 10}, {"SessionId", ""}}},
      {10,
       "t",
       3,
       false,
       true,
       {{"Total", 10},
        {"Valid", 7},
        {"Invalid", 3},
        {"SessionId", ""},
        {"Message", "points total:10,invalid num:3"}}},
      {10,
       "t",
       10,
       false,
       false,
       {{"Total", 10},
        {"Valid", 0},
        {"Invalid", 10},
        {"SessionId", ""},
        {"Message", "points total:10,invalid num:10"},
        {"RetCode", 110109}}},
      {4,
       "t",
       0,
       true,
       false,
       {{"Total", 4},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "transfer sink told to fail"},
        {"RetCode", 110108}}},
  };
  // The cases cover five outcomes. An empty request succeeds with RetCode 110104. An empty token
  // fails without any call. Some invalid values still succeed, with Valid = Total - Invalid (10 -
  // 3 = 7). All values invalid fails with RetCode 110109. A sink failure fails with RetCode
  // 110108.
  for (const auto& c : cases) {
    // The sink keeps the invalid count it was last given, so each case sets its own, and it is
    // reset to 0 after the loop.
    main_.ReportInvalid(c.invalid);
    if (c.fail) main_.FailNext(1);
    int64_t calls = main_.calls();
    kestrel3::TransferRequest req;
    *req.mutable_metricvalues() = Batch(c.samples);
    req.set_token(c.token);
    auto [st, table] = client_.ThirdPartUpload(&req, 0);
    EXPECT_EQ(st.ok(), c.want_ok) << c.samples << " " << st;
    EXPECT_EQ(table, c.want) << c.samples << " invalid " << c.invalid;
    if (c.token.empty()) {
      EXPECT_EQ(main_.calls(), calls);  // refused before calling
    }
  }
  main_.ReportInvalid(0);

  // The gray call on the same request sees the identifier the first call made.
  names_["transfergray"] = gray_.addr();
  kestrel3::TransferRequest req;
  *req.mutable_metricvalues() = Batch(2);
  req.set_token("t");
  ASSERT_TRUE(client_.ThirdPartUpload(&req, 0).first.ok());
  // 36 is the length of a UUID in its textual form. The first call stores this id and the agent's
  // IP in the request.
  ASSERT_EQ(req.sessionid().size(), 36u);
  EXPECT_EQ(req.ip(), "127.0.0.1");
  // The gray call reuses the id the first call stored. Its table uses the key "SessionID" and
  // carries that id, where the main tables above show "SessionId" as empty.
  auto [st, table] = client_.ThirdPartGaryUpload(&req, 0);
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(
      table,
      (ResultTable{{"Total", 2}, {"Invalid", 0}, {"SessionID", req.sessionid()}, {"Valid", 2}}));
  EXPECT_EQ(stats_.ThirdPartGraySuccessNum, 2);
}

TEST_F(TransferTest, ALargeBatchGoesInPiecesAndEveryValueComesBackInOrder) {
  names_["transfergray"] = gray_.addr();
  struct Case {
    const char* name;
    tools::TransferSink* sink;
    std::function<absl::Status(MetricValues*)> call;
  } cases[] = {
      {"Update", &main_, [&](MetricValues* v) { return client_.Update(v, 0); }},
      {"UpdateGary", &gray_, [&](MetricValues* v) { return client_.UpdateGary(v); }},
  };
  MetricValues batch = LargeBatch();
  const std::vector<std::string> sent = Lines(batch);
  const auto where = Addresses(batch);
  for (const auto& c : cases) {
    c.sink->KeepRequests(true);
    ASSERT_TRUE(c.call(&batch).ok()) << c.name;
    // Matching addresses show that the call sent the batch in place, neither copying nor
    // reordering its elements.
    EXPECT_EQ(Addresses(batch), where) << c.name << ": values copied or reordered";
    const auto got = c.sink->Requests();
    EXPECT_GT(got.size(), 3u) << c.name;
    EXPECT_TRUE(Arrived(got) == sent) << c.name << ": the values sent differ from the batch";
    std::set<std::string> sessions;
    for (const auto& r : got) sessions.insert(r.session);
    // Every request carries a distinct session, so each piece went as a separate call.
    EXPECT_EQ(sessions.size(), got.size()) << c.name << ": each piece is a request of its own";

    // The second piece fails: the call fails after the first piece was delivered, and the
    // caller still holds every value, in order, to retry or spool.
    c.sink->FailNext(1, 1);
    EXPECT_FALSE(c.call(&batch).ok()) << c.name;
    EXPECT_EQ(Addresses(batch), where) << c.name << ": values lost or reordered on a failure";
    const auto failed = c.sink->Requests();
    // Exactly two new requests are expected: the delivered first piece and the failed second one.
    // Any third request would mean the call kept sending after the failure.
    ASSERT_EQ(failed.size(), got.size() + 2) << c.name << ": no piece after the failed one";
    EXPECT_TRUE(failed[got.size()].delivered);
    EXPECT_FALSE(failed[got.size() + 1].delivered);
  }
  // Counted per delivered piece: the whole batch, then the first piece of the failed call.
  const auto main_requests = main_.Requests();
  // Only the Update case adds to TransferSuccessNum. The expected value is the whole batch from
  // the first call plus the delivered first piece of the failed call, which is the second-to-last
  // main request.
  EXPECT_EQ(stats_.TransferSuccessNum,
            batch.size() + main_requests[main_requests.size() - 2].lines.size());
}

TEST_F(TransferTest, APushedRequestInPiecesAnswersAsOneCallAndLogsAShortLine) {
  main_.KeepRequests(true);
  // The sink rejects one value per request, so Invalid equals the number of pieces. For example, 5
  // pieces give Valid = n - 5.
  main_.ReportInvalid(1);  // one rejected value in every piece
  kestrel3::TransferRequest req;
  *req.mutable_metricvalues() = LargeBatch();
  req.set_token("0123456789");
  const std::vector<std::string> sent = Lines(req.metricvalues());
  const auto where = Addresses(req.metricvalues());
  const int64_t n = req.metricvalues_size();

  testing::LogCapture logs;
  auto [st, table] = client_.ThirdPartUpload(&req, 0);
  ASSERT_TRUE(st.ok()) << st;
  const auto got = main_.Requests();
  ASSERT_GT(got.size(), 3u);
  const auto pieces = static_cast<int64_t>(got.size());
  EXPECT_EQ(table, (ResultTable{
                       {"Total", n},
                       {"Valid", n - pieces},
                       {"Invalid", pieces},
                       {"SessionId", ""},
                       {"Message", common::Sprintf("points total:%d,invalid num:%d", n, pieces)}}));
  EXPECT_EQ(stats_.ThirdPartSuccessNum, n);
  EXPECT_EQ(stats_.ThirdPartInvalidPoints, pieces);
  EXPECT_TRUE(Arrived(got) == sent) << "the values sent differ from the request's";
  EXPECT_EQ(Addresses(req.metricvalues()), where) << "values copied or reordered";
  // Every piece carries the session id that the call stored in the request.
  for (const auto& r : got) EXPECT_EQ(r.session, req.sessionid());

  // One request line per piece, each short, the token masked.
  const std::string text = logs.Text();
  EXPECT_THAT(text, Not(HasSubstr("0123456789")));
  int lines = 0;
  for (size_t at = text.find("request to transfer: "); at != std::string::npos;
       at = text.find("request to transfer: ", at + 1)) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // Each logged request line stays within kLoggedRequestBytes plus 200 characters of surrounding
    // text, even though the pieces hold hundreds of KiB.
    EXPECT_LT(line.size(), kLoggedRequestBytes + 200) << line.substr(0, 300);
    EXPECT_THAT(line, HasSubstr("Token: \"******\""));
    // The log line ends with a byte count in place of the full body.
    EXPECT_THAT(line, HasSubstr(" bytes)"));
    ++lines;
  }
  // One request line is logged per piece.
  EXPECT_EQ(lines, pieces);

  // The second piece fails: the table is that of a failed call and the request keeps every value.
  main_.ReportInvalid(0);
  main_.FailNext(1, 1);
  auto [failed, failed_table] = client_.ThirdPartUpload(&req, 1);
  EXPECT_FALSE(failed.ok());
  // After a failure, the table reports Valid 0 for the whole request and carries the session id
  // already stored in it.
  EXPECT_EQ(failed_table, (ResultTable{{"Total", n},
                                       {"Valid", 0},
                                       {"SessionId", req.sessionid()},
                                       {"Message", "transfer sink told to fail"},
                                       {"RetCode", 110108}}));
  EXPECT_EQ(Addresses(req.metricvalues()), where) << "values lost or reordered on a failure";
  EXPECT_EQ(main_.Requests().size(), got.size() + 2);

  // A pushed token of 2 MiB would go again with every piece: such a request goes whole.
  req.set_token(std::string(size_t{2} << 20, '7'));
  // A 2 MiB token goes as a single request, one more than before, instead of being repeated in
  // every piece.
  ASSERT_TRUE(client_.ThirdPartUpload(&req, 1).first.ok());
  EXPECT_EQ(main_.Requests().size(), got.size() + 3);
  EXPECT_EQ(Addresses(req.metricvalues()), where);
}

// The agent's stop: a call stalled at the server ends at once with a cancelled error (not at
// its deadline), and a call made after the stop neither dials nor reaches a server.
TEST_F(TransferTest, TheStopCancelsACallUnderWayAndLaterCallsSendNothing) {
  names_["transfergray"] = gray_.addr();
  // The 60 s timeout matches the 60 s stall, so a quick return can come only from the stop, not
  // from the deadline.
  SetConfig([](config::GlobalConfig& c) { c.transfer.timeout = 60; });
  struct Case {
    const char* name;
    tools::TransferSink* sink;
    std::function<absl::Status(std::stop_token)> call;
  } cases[] = {
      {"Update", &main_,
       [&](std::stop_token st) {
         MetricValues b = Batch(3);
         return client_.Update(&b, 0, st);
       }},
      {"UpdateGary", &gray_,
       [&](std::stop_token st) {
         MetricValues b = Batch(3);
         return client_.UpdateGary(&b, st);
       }},
      {"StringUpdate", &main_,
       [&](std::stop_token st) {
         StringMetricValues texts;
         texts.Add()->set_value("up");
         return client_.StringUpdate(&texts, st);
       }},
      {"ThirdPartUpload", &main_,
       [&](std::stop_token st) {
         kestrel3::TransferRequest req;
         *req.mutable_metricvalues() = Batch(3);
         req.set_token("t");
         return client_.ThirdPartUpload(&req, 0, st).first;
       }},
      {"ThirdPartGaryUpload", &gray_,
       [&](std::stop_token st) {
         kestrel3::TransferRequest req;
         *req.mutable_metricvalues() = Batch(3);
         req.set_token("t");
         return client_.ThirdPartGaryUpload(&req, 0, st).first;
       }},
  };
  main_.Stall(std::chrono::seconds(60));
  gray_.Stall(std::chrono::seconds(60));
  for (const auto& c : cases) {
    std::stop_source stop;
    const int64_t before = c.sink->calls();
    absl::Status got;
    std::thread caller([&] { got = c.call(stop.get_token()); });
    // The stop is sent only after the sink has seen the call, so the call is cancelled while it is
    // under way.
    ASSERT_TRUE(testing::PollUntil([&] { return c.sink->calls() > before; })) << c.name;
    stop.request_stop();
    caller.join();
    EXPECT_TRUE(absl::IsCancelled(got)) << c.name << ": " << got;

    const int64_t created = stats_.TransferCreateGrpcConnections;
    const size_t pooled = pool_.GetConnNums().size();
    // The token is already stopped, so this call must return cancelled at once: the sink's call
    // count, the connections created and the pool's size all stay the same.
    EXPECT_TRUE(absl::IsCancelled(c.call(stop.get_token()))) << c.name;
    EXPECT_EQ(c.sink->calls(), before + 1)
        << c.name << ": a call after the stop reached the server";
    EXPECT_EQ(stats_.TransferCreateGrpcConnections, created) << c.name;
    EXPECT_EQ(pool_.GetConnNums().size(), pooled) << c.name;
  }
  // The cancelled calls delivered nothing.
  EXPECT_EQ(main_.samples() + gray_.samples(), 0);
  // The stalls are set back to zero when the loop is done.
  main_.Stall(std::chrono::milliseconds(0));
  gray_.Stall(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace agent::delivery
