// The control plane's parts: which hosts a group is for, the union of the groups a host falls
// in, the group and script directories as they change, what it remembers of agents and how it
// shows them, and what "/scripts/" refuses to serve.
#include "control_plane.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent_registry.h"
#include "answer_book.h"
#include "answer_groups.h"
#include "fake_clock.h"
#include "free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat/calls.h"
#include "heartbeat_sink.h"
#include "host_selector.h"
#include "plugins/script.h"
#include "proto/kestrel3.grpc.pb.h"
#include "raw_client.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace agent::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The directories an AnswerBook reads (empty: none).
AnswerBook::Options Dirs(std::string groups, std::string scripts = "",
                         std::string download_base = "") {
  // Each member is moved in as given; an empty string stays empty.
  AnswerBook::Options o;
  o.groups_dir = std::move(groups);
  o.scripts_dir = std::move(scripts);
  o.download_base = std::move(download_base);
  return o;
}

// The server refuses what the agent would refuse, at the same counts.
static_assert(kMaxRules == heartbeat::kMaxKlogRules);
// The build fails if any server limit drifts from the agent's heartbeat limits, so the cutting
// tested below matches what the agent would take.
static_assert(kMaxItems == heartbeat::kMaxMonitorItems);
static_assert(kMaxProcesses == heartbeat::kMaxMonitorProcesses);
static_assert(kMaxPorts == heartbeat::kMaxMonitorPorts);

TEST(HostSelectorTest, MatchesAddressesBlocksAndStar) {
  struct {
    std::vector<std::string> hosts;
    std::string ip;
    bool want;
  } cases[] = {
      {{"127.0.0.2"}, "127.0.0.2", true},
      {{"127.0.0.2"}, "127.0.0.3", false},
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.1.2.3/31"}, "10.1.2.2", true},
      {{"10.1.2.3/31"}, "10.1.2.4", false},
      // Host bits in the entry are ignored: 192.168.1.0/23 is 192.168.0.0/23.
      {{"192.168.1.0/23"}, "192.168.0.7", true},
      {{"192.168.1.0/23"}, "192.168.2.1", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"fd00::/8"}, "fd12:3456::1", true},
      {{"fd00::/8"}, "fe80::1", false},
      {{"fd00::/8"}, "10.0.0.1", false},
      {{"2001:db8::/33"}, "2001:db8:7fff::1", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      // IPv6 blocks are for IPv6 hosts; an IPv4-mapped address is its IPv4 host.
      {{"::/0"}, "10.0.0.1", false},
      {{"::/0"}, "::1", true},
      {{"10.0.0.0/8"}, "::ffff:10.0.0.7", true},
      {{"::ffff:10.0.0.7"}, "10.0.0.7", true},
      {{"::1"}, "0:0:0::1", true},
      {{"*"}, "not-an-address", true},
      {{"*"}, "", true},
      {{"10.0.0.0/8"}, "not-an-address", false},
      {{"10.0.0.0/8"}, " 10.0.0.1", false},
      {{"10.0.0.0/8"}, "10.0.0.1%eth0", false},
      {{"10.0.0.0/8", "fd00::/8"}, "fd00::5", true},
      {{}, "127.0.0.1", false},
  };
  // ParseHostAddress also runs on text that is no address, and in these cases only "*" accepts
  // what it returns.
  for (const auto& c : cases) {
    auto sel = HostSelector::Parse(c.hosts);
    ASSERT_TRUE(sel.ok()) << sel.status();
    EXPECT_EQ(sel->Matches(ParseHostAddress(c.ip)), c.want)
        << "hosts " << ::testing::PrintToString(c.hosts) << ", ip \"" << c.ip << "\"";
  }
}

// Each bad entry follows a good one, so one bad entry refuses the whole list, and the message must
// quote that entry; leading zeros in a prefix length, a zone suffix, a leading space and the empty
// string all count as bad.
TEST(HostSelectorTest, RefusesEntriesThatAreNotAddressesNamingThem) {
  for (const char* entry : {"host.example", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8/8",
                            "10.0.0.0/-1", "10.0.0.0/ 8", "10.0.0.0/0008", "", "fe80::1%eth0",
                            "10.0.0.256", "*.example", " 10.0.0.1"}) {
    auto sel = HostSelector::Parse({"127.0.0.1", entry});
    ASSERT_FALSE(sel.ok()) << entry;
    EXPECT_THAT(sel.status().message(), HasSubstr(std::string("\"") + entry + "\"")) << entry;
  }
}

TEST(AnswerGroupTest, RefusesFilesTheAgentWouldRefuseOrThatSayNothingOfHosts) {
  struct {
    std::string text, error;
  } cases[] = {
      {R"({"KlogConfs": []})", "Hosts: missing"},
      {R"({"Hosts": "*"})", "Hosts: want a list of strings"},
      {R"({"Hosts": [1]})", "Hosts: want a list of strings"},
      {R"({"Hosts": ["web-1"]})", "\"web-1\""},
      {R"({"Hosts": ["*"], "Host": []})", "unknown member \"Host\""},
      {R"({"Hosts": ["*"], "MonitorPorts": [70000]})", "70000 is not a port number"},
      {R"({"Hosts": ["*"], "MonitorItems": [{"Id": "x"}]})", "MonitorItem.Id"},
      {R"({"Hosts": ["*"], "MonitorPorts": [)", "json"},
      {"[]", "want an object"},
  };
  // The cases cover a missing Hosts, Hosts of the wrong type, a non-address host, an unknown
  // member, an out-of-range port, a bad item, truncated JSON and a top level that is not an
  // object.
  for (const auto& c : cases) {
    auto g = ParseAnswerGroup(c.text);
    ASSERT_FALSE(g.ok()) << c.text;
    EXPECT_THAT(g.status().message(), HasSubstr(c.error)) << c.text;
  }
  // Builds kMaxRules + 1 rules with ids from 1; with the 10000 named in the expected message, that
  // is 10001, one over the agent's limit.
  std::string many = R"({"Hosts": ["*"], "KlogConfs": [)";
  for (int i = 0; i <= kMaxRules; ++i)
    many += (i ? ",{\"Id\":" : "{\"Id\":") + std::to_string(i + 1) + "}";
  auto g = ParseAnswerGroup(many + "]}");
  ASSERT_FALSE(g.ok());
  EXPECT_THAT(g.status().message(), HasSubstr("10001 entries, the agent takes at most 10000"));
  // Member names without regard to case, as in the answer file.
  auto ok = ParseAnswerGroup(R"({"hosts": ["127.0.0.0/8"], "monitorports": [22]})");
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_TRUE(ok->hosts.Matches(ParseHostAddress("127.0.0.9")));
}

TEST(AnswerGroupTest, TheShippedExampleDecodes) {
  // AGENT_SOURCE_DIR is a string macro joined to the path at compile time, so this reads the
  // example file in the source tree.
  auto g = ParseAnswerGroup(testing::ReadFile(AGENT_SOURCE_DIR "/etc/group.example.json"));
  ASSERT_TRUE(g.ok()) << g.status();
  EXPECT_EQ(g->answers.items.monitoritems_size(), 1);
}

// A parse failure fails the calling test but still returns empty answers, so the test runs on and
// reports further mismatches.
HeartbeatAnswers Answers(std::string_view text) {
  auto a = ParseHeartbeatAnswers(text);
  EXPECT_TRUE(a.ok()) << a.status() << " in " << text;
  return a.ok() ? *a : HeartbeatAnswers{};
}

TEST(ComposeAnswersTest, UnionInOrderKeepsTheFirstOfEachAfterDigestsAreFilled) {
  // Rule Id 1 appears in both groups; the first group's "a" is kept and "a-again" is dropped. The
  // Id-less "x" rule is in both groups and appears once.
  const HeartbeatAnswers first = Answers(R"({
      "KlogConfs": [{"Id": 1, "ShortName": "a"}, {"Id": 2, "ShortName": "b"},
                    {"ShortName": "x"}],
      "MonitorItems": [{"ScriptName": "s.sh", "ScriptMD5": "stale", "Frequency": 1},
                       {"ScriptName": "t.sh", "ScriptMD5": "tt"},
                       {"ScriptName": "s.sh,v.sh"},
                       {"ScriptName": "s.sh,gone.sh", "ScriptMD5": "g1,g2"}],
      "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1},
                           {"ProcessName": "sshd", "ProcessType": 2}],
      "MonitorPorts": [22, 80]})");
  const HeartbeatAnswers second = Answers(R"({
      "KlogConfs": [{"Id": 1, "ShortName": "a-again"}, {"ShortName": "x"},
                    {"ShortName": "y"}],
      "MonitorItems": [{"ScriptName": "s.sh", "ScriptMD5": "other", "Frequency": 5},
                       {"ScriptName": "u.sh", "ScriptMD5": "tt"},
                       {"ScriptName": "w.sh", "ScriptMD5": "ww"}],
      "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1},
                           {"ProcessName": "cron", "ProcessType": 1}],
      "MonitorPorts": [80, 443]})");
  // Only s.sh and v.sh are served. An item gets the server's digests and download base only when
  // every script it names is served, so "s.sh,gone.sh" keeps its own g1,g2 and gets no base, while
  // the hand-written "stale" digest of s.sh is replaced by d-s.
  ServedScripts served;
  served.digests = {{"s.sh", "d-s"}, {"v.sh", "d-v"}};
  served.download_base = "http://127.0.0.1:1/scripts/";
  ComposeTally tally;
  HeartbeatAnswers got = ComposeAnswers({&first, &second}, &served, &tally);

  // The rules keep first-seen order across groups: a and b and x from the first group, then y from
  // the second.
  std::vector<std::string> rules;
  for (const auto& r : got.klog.klogconfs()) rules.push_back(r.shortname());
  EXPECT_THAT(rules, ElementsAre("a", "b", "x", "y"));
  std::vector<std::string> items;
  for (const auto& i : got.items.monitoritems()) {
    items.push_back(i.scriptname() + " " + i.scriptmd5() + " " + i.downloaddomainname() + " " +
                    std::to_string(i.frequency()));
  }
  // s.sh of the second group has the same digest once filled: the first group's one stays.
  // u.sh has t.sh's digest, by which the agent keys its plugins: one of them.
  EXPECT_THAT(items, ElementsAre("s.sh d-s http://127.0.0.1:1/scripts/ 1", "t.sh tt  0",
                                 "s.sh,v.sh d-s,d-v http://127.0.0.1:1/scripts/ 0",
                                 "s.sh,gone.sh g1,g2  0", "w.sh ww  0"));
  // sshd with type 2 differs from sshd with type 1 and stays; the second group's sshd with type 1
  // is a duplicate and is dropped.
  std::vector<std::string> processes;
  for (const auto& p : got.items.monitorprocesses()) {
    processes.push_back(p.processname() + "/" + std::to_string(p.processtype()));
  }
  EXPECT_THAT(processes, ElementsAre("sshd/1", "sshd/2", "cron/1"));
  // Ports are a union in first-seen order, so 80 appears once.
  EXPECT_THAT(got.items.monitorports(), ElementsAre(22, 80, 443));
  // Duplicates dropped by the union are not counted as cut.
  EXPECT_EQ(tally.cut, 0);
}

TEST(ComposeAnswersTest, StopsAtTheAgentsLimitsAndCountsWhatItLeftOut) {
  // By count: 12 000 distinct rules, of which the agent takes the first 10 000.
  HeartbeatAnswers a, b;
  // Ids run 1..6000 in a and 6001..12000 in b. The first 10000 are kept, so the last rule kept has
  // id 10000 and 2000 are cut.
  for (int i = 1; i <= 6000; ++i) {
    a.klog.add_klogconfs()->set_id(i);
    b.klog.add_klogconfs()->set_id(i + 6000);
  }
  ComposeTally tally;
  HeartbeatAnswers got = ComposeAnswers({&a, &b}, nullptr, &tally);
  EXPECT_EQ(got.klog.klogconfs_size(), kMaxRules);
  EXPECT_EQ(got.klog.klogconfs(kMaxRules - 1).id(), kMaxRules);
  EXPECT_EQ(tally.cut, 2000);

  // By size: five items of a million bytes each do not fit the agent's 4 MiB message.
  std::vector<HeartbeatAnswers> big(5);
  std::vector<const HeartbeatAnswers*> parts;
  // Each item has a distinct digest, so none is dropped as a duplicate, and a 1 000 000-byte
  // metric name. Four items, about 4 000 000 bytes, fit under 4 MiB (4 194 304), and the fifth
  // does not.
  for (size_t i = 0; i < big.size(); ++i) {
    auto* item = big[i].items.add_monitoritems();
    item->set_scriptmd5("d" + std::to_string(i));
    item->set_metricname(std::string(1000000, 'm'));
    parts.push_back(&big[i]);
  }
  // The tally is reset so it shows only the cut from this call.
  tally = {};
  got = ComposeAnswers(parts, nullptr, &tally);
  EXPECT_EQ(got.items.monitoritems_size(), 4);
  EXPECT_EQ(tally.cut, 1);
  EXPECT_LE(got.items.ByteSizeLong(), kMaxAnswerBytes);
}

// A directory of group files and one of scripts, looked at through an AnswerBook on a fake
// clock.
class AnswerBookTest : public ::testing::Test {
 protected:
  AnswerBookTest() {
    std::filesystem::create_directories(dir_.Join("groups"));
    std::filesystem::create_directories(dir_.Join("scripts"));
  }
  // The book is made on first use, so a test can write its group files before the book first looks
  // at them.
  AnswerBook& Book() {
    if (!book_) {
      book_ = std::make_unique<AnswerBook>(
          Dirs(dir_.Join("groups"), dir_.Join("scripts"), "http://127.0.0.1:9/scripts/"), clock_);
    }
    return *book_;
  }
  std::vector<std::string> Rules(const std::string& ip) {
    std::vector<std::string> out;
    for (const auto& r : Book().For(ip)->klog.klogconfs()) out.push_back(r.shortname());
    return out;
  }
  void Group(const std::string& name, const std::string& text) {
    dir_.Write("groups/" + name, text);
  }
  // The next look at the directories is due.
  void Later() { clock_.Advance(1s); }

  testing::TempDir dir_;
  // Time moves for the book only when Later advances this clock by 1 s, so each new look at the
  // directories happens where a test calls Later.
  testing::FakeClock clock_;
  std::unique_ptr<AnswerBook> book_;
};

TEST_F(AnswerBookTest, GroupsFollowTheirFilesAndABadFileKeepsItsPreviousAnswers) {
  Group("20-web.json", R"({"Hosts": ["127.0.0.2"], "KlogConfs": [{"Id": 2, "ShortName": "web"}]})");
  Group("10-all.json", R"({"Hosts": ["*"], "KlogConfs": [{"Id": 1, "ShortName": "all"}]})");
  Group("30-db.json",
        R"({"Hosts": ["127.0.0.4/32"], "KlogConfs": [{"Id": 3, "ShortName": "db"}]})");
  // Both of these are skipped: the hidden file despite its .json ending, and notes.txt despite
  // being unparsable; neither shows up among the groups.
  Group(".30-db.json.swp.json", R"(not json)");  // hidden: an editor's
  Group("notes.txt", R"(not json)");             // not a group file
  // Groups are joined in file-name order, not in the order they were written: 10-all comes first
  // though it was written after 20-web.
  EXPECT_THAT(Rules("127.0.0.2"), ElementsAre("all", "web"));
  EXPECT_THAT(Rules("127.0.0.4"), ElementsAre("all", "db"));
  EXPECT_THAT(Rules("127.0.0.9"), ElementsAre("all"));
  // A host that is no address still gets the "*" group.
  EXPECT_THAT(Rules("not-an-address"), ElementsAre("all"));

  // An edit is in force at the first answer after the next look, for that group's hosts.
  Group("20-web.json",
        R"({"Hosts": ["127.0.0.2"], "KlogConfs": [{"Id": 2, "ShortName": "web2"}]})");
  // Without Later the edit would not be seen; after it, only the hosts of 20-web answer
  // differently.
  Later();
  EXPECT_THAT(Rules("127.0.0.2"), ElementsAre("all", "web2"));
  EXPECT_THAT(Rules("127.0.0.4"), ElementsAre("all", "db"));

  // A broken file: its group keeps answering as before, it is reported, the others go on.
  Group("30-db.json", R"({"Hosts": ["127.0.0.4/32"], "KlogConfs": [{"Id": 3, )");
  Group("20-web.json",
        R"({"Hosts": ["127.0.0.2"], "KlogConfs": [{"Id": 2, "ShortName": "web3"}]})");
  // One broken file does not stop the look: 20-web's edit still takes effect in the same pass.
  Later();
  EXPECT_THAT(Rules("127.0.0.4"), ElementsAre("all", "db"));
  EXPECT_THAT(Rules("127.0.0.2"), ElementsAre("all", "web3"));
  // Groups are listed in file-name order, so index 2 is 30-db; it stays in force with its previous
  // answers while carrying the parse error, and it counts once in groups_refused.
  std::vector<AnswerBook::GroupState> groups = Book().Groups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2].file, "30-db.json");
  EXPECT_TRUE(groups[2].in_force);
  EXPECT_THAT(groups[2].error, HasSubstr("json"));
  EXPECT_EQ(Book().groups_refused(), 1u);
  EXPECT_THAT(Book().StatusJson(), HasSubstr(R"("File":"30-db.json","InForce":true,"Error":")"));

  // A file that never decoded gives nothing; fixing a file clears its error; a removed file
  // removes its group.
  Group("40-bad.json", R"({"Hosts": ["*"], "KlogConf": []})");
  Group("30-db.json",
        R"({"Hosts": ["127.0.0.4/32"], "KlogConfs": [{"Id": 3, "ShortName": "db2"}]})");
  std::filesystem::remove(dir_.Join("groups/10-all.json"));
  // After 10-all is removed, the three groups are 20-web, 30-db and 40-bad. Index 1 is the fixed
  // 30-db with its error cleared, and index 2 is 40-bad, which was never in force.
  Later();
  EXPECT_THAT(Rules("127.0.0.4"), ElementsAre("db2"));
  EXPECT_THAT(Rules("127.0.0.2"), ElementsAre("web3"));
  EXPECT_THAT(Rules("127.0.0.9"), IsEmpty());
  groups = Book().Groups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].error, "");
  EXPECT_FALSE(groups[2].in_force);
  EXPECT_THAT(groups[2].error, HasSubstr("unknown member \"KlogConf\""));
}

TEST_F(AnswerBookTest, ServedScriptsGetTheAgentsDigestAndANewOneWhenTheyChange) {
  dir_.Write("scripts/a.sh", "#!/bin/sh\necho '[]'\n");
  dir_.Write("outside.sh", "#!/bin/sh\necho secret\n");
  // link.sh is a symlink leading out of the scripts directory; it is not served, so its item keeps
  // the given digest and gets no download base.
  std::filesystem::create_symlink(dir_.Join("outside.sh"), dir_.Join("scripts/link.sh"));
  Group("10-a.json", R"({"Hosts": ["127.0.0.2"], "MonitorItems": [
      {"Id": 1, "ScriptName": "a.sh", "ScriptMD5": "written-by-hand"},
      {"Id": 2, "ScriptName": "link.sh", "ScriptMD5": "given"}]})");
  Group("20-b.json", R"({"Hosts": ["*"], "MonitorItems": [{"Id": 3, "ScriptName": "a.sh"}]})");
  auto items = [&](const std::string& ip) {
    std::vector<std::string> out;
    for (const auto& i : Book().For(ip)->items.monitoritems()) {
      out.push_back(std::to_string(i.id()) + " " + i.scriptmd5() + " " + i.downloaddomainname());
    }
    return out;
  };
  const std::string base = "http://127.0.0.1:9/scripts/";
  const std::string v1 = plugins::Md5Hex("#!/bin/sh\necho '[]'\n");
  // Both groups name a.sh: one item once the digests are the server's. A link is not served.
  EXPECT_THAT(items("127.0.0.2"), ElementsAre("1 " + v1 + " " + base, "2 given "));
  EXPECT_THAT(items("127.0.0.3"), ElementsAre("3 " + v1 + " " + base));

  // Same size, written within the same second: still a new digest at the next look.
  dir_.Write("scripts/a.sh", "#!/bin/sh\necho '{}'\n");
  Later();
  EXPECT_THAT(items("127.0.0.3"),
              ElementsAre("3 " + plugins::Md5Hex("#!/bin/sh\necho '{}'\n") + " " + base));
  EXPECT_THAT(Book().StatusJson(), HasSubstr(R"("Scripts":[{"Name":"a.sh","MD5":")"));
  // Once the script is removed, its item goes out with an empty digest and no download base.
  std::filesystem::remove(dir_.Join("scripts/a.sh"));
  Later();
  EXPECT_THAT(items("127.0.0.3"), ElementsAre("3  "));
}

// Callers on several threads while a group file is rewritten in place (so some reads see half
// a file) and looked at again and again: every answer is one whole text of the file, and the
// registry takes beats and snapshots alongside. ThreadSanitizer runs it too.
TEST_F(AnswerBookTest, AnswersStayWholeWhileAFileChangesUnderManyCallers) {
  // Each version v gives a file with a single rule named "v" followed by the number.
  auto text = [](int v) {
    return R"({"Hosts": ["127.0.0.0/8"], "KlogConfs": [{"Id": 1, "ShortName": "v)" +
           std::to_string(v) + R"("}]})";
  };
  Group("10-a.json", text(0));
  AnswerBook& book = Book();
  // The first look sees the file whole; from then on a look at half a file keeps what it had.
  ASSERT_THAT(Rules("127.0.0.1"), ElementsAre("v0"));
  AgentRegistry reg(clock_, 50);
  std::atomic<bool> stop{false}, torn{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int k = t; !stop; k += 3) {
        const std::string ip = "127.0.0." + std::to_string(k % 9 + 1);
        auto answers = book.For(ip);
        // An answer counts as torn unless it has exactly one rule whose name starts with "v".
        if (answers->klog.klogconfs_size() != 1 ||
            !answers->klog.klogconfs(0).shortname().starts_with("v")) {
          torn = true;
        }
        // The registry is written and snapshotted from the same threads, so it is exercised
        // concurrently as well.
        reg.Beat(ip, k);
        if (k % 100 == 0) reg.Snapshot();
      }
    });
  }
  // Fifty rewrites, each followed by a look that may catch the file half-written.
  for (int v = 1; v <= 50; ++v) {
    Group("10-a.json", text(v));
    Later();
  }
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_FALSE(torn);
  // A final look after the last rewrite reads the whole file, so the answer must be v50.
  Later();
  EXPECT_THAT(Rules("127.0.0.1"), ElementsAre("v50"));
}

TEST(AgentRegistryTest, ForgetsTheAgentHeardFromLeastRecentlyFirst) {
  testing::FakeClock clock;
  AgentRegistry reg(clock, 3);
  EXPECT_TRUE(reg.Beat("127.0.0.1", 1));
  EXPECT_TRUE(reg.Beat("127.0.0.2", 1));
  EXPECT_TRUE(reg.Version("127.0.0.3", "2.4.5"));
  EXPECT_TRUE(reg.Beat("127.0.0.1", 2));  // .2 is now the least recent
  EXPECT_TRUE(reg.Beat("::ffff:127.0.0.4", 1));
  std::vector<std::string> left;
  for (const auto& [a, agent] : reg.Snapshot()) {
    left.push_back(HostAddressText(a) + " " + std::to_string(agent.beats) + " " + agent.version);
  }
  // The IPv4-mapped address is kept as its IPv4 host, and .3 has no beats but has its version.
  EXPECT_THAT(left, ElementsAre("127.0.0.1 2 ", "127.0.0.3 0 2.4.5", "127.0.0.4 1 "));
  EXPECT_EQ(reg.forgotten(), 1);

  // What cannot be an address or a label value is not remembered.
  EXPECT_FALSE(reg.Beat("web-1", 1));
  EXPECT_FALSE(reg.Beat("", 1));
  const std::string too_long(AgentRegistry::kMaxVersionBytes + 1, '1');
  for (std::string_view v : {std::string_view(""), std::string_view("2.4.5\n"),
                             std::string_view("\xc3\xa9"), std::string_view(too_long)}) {
    EXPECT_FALSE(reg.Version("127.0.0.1", v)) << v;
  }
  EXPECT_EQ(reg.size(), 3u);
}

// promtool accepts the text (it exits 0 with nothing to say).
void ExpectPromtoolAccepts(const std::string& text) {
  testing::TempDir dir;
  const std::string file = dir.Write("metrics.txt", text);
  // The file path goes to sh as $0, so the shell quotes it instead of the path being pasted into
  // the command text.
  testing::RunResult r = testing::RunToEnd(
      {"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", file}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\nexposition:\n" << text;
}

TEST(ControlPlaneMetricsTest, ShowBeatsAgesVersionsAndCallsAndPassPromtool) {
  // The clock starts at 1765891234500 ms, so .10's beat shows as 1765891234.500; after 200 s, .9
  // beats at 1765891434.500.
  testing::FakeClock clock(common::WallTime(std::chrono::milliseconds(1765891234500)));
  AgentRegistry reg(clock, 100);
  testing::TempDir dir;
  AnswerBook book(Dirs(dir.path()), clock);
  CallCounters calls;
  calls.Count(CallCounters::kHeartbeatAlive, CallCounters::kOk);
  calls.Count(CallCounters::kReportVersion, CallCounters::kInvalid);
  // .10 beats once with count 7: beats_total counts Beat calls (1), while the JSON's Count shows
  // the value given (7).
  reg.Beat("127.0.0.10", 7);
  reg.Version("127.0.0.10", "2.4.5");
  clock.Advance(200s);  // 127.0.0.10 last beat 200 s ago: not alive at 60-second beats
  reg.Beat("127.0.0.9", 1);
  reg.Beat("127.0.0.9", 2);
  // The backslash in this version must come out escaped in both the exposition and the JSON.
  reg.Version("::1", "2.4.6-rc\\1");
  const ControlPlaneView view{book, reg, calls, 60s};
  // The last argument, 4, shows up as the refused script requests.
  const std::string text = RenderControlPlaneMetrics(view, clock.Now(), 3, 4);
  for (const char* want : {
           "kestrel3_agent_last_beat_timestamp_seconds{ip=\"127.0.0.10\"} 1765891234.500\n",
           "kestrel3_agent_last_beat_timestamp_seconds{ip=\"127.0.0.9\"} 1765891434.500\n",
           "kestrel3_agent_beats_total{ip=\"127.0.0.9\"} 2\n",
           "kestrel3_agent_beats_total{ip=\"127.0.0.10\"} 1\n",
           "kestrel3_agent_version_info{ip=\"127.0.0.10\",version=\"2.4.5\"} 1\n",
           "kestrel3_agent_version_info{ip=\"::1\",version=\"2.4.6-rc\\\\1\"} 1\n",
           "kestrel3_agents_alive 1\n",
           "kestrel3_agents_remembered 3\n",
           "kestrel3_heartbeat_calls_total{method=\"heartbeat_alive\",outcome=\"ok\"} 1\n",
           "kestrel3_heartbeat_calls_total{method=\"report_version\",outcome=\"invalid\"} 1\n",
           "kestrel3_script_requests_total{outcome=\"refused\"} 4\n",
       }) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  // An agent that never beat has no beat series.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("beats_total{ip=\"::1\"}")));
  ExpectPromtoolAccepts(text);

  // "/hosts": in address order (127.0.0.9 before 127.0.0.10, IPv4 before IPv6).
  EXPECT_EQ(
      RenderHostsJson(reg, clock.Now(), 60s),
      R"({"BeatIntervalSeconds":60,"Alive":1,"Agents":[)"
      R"({"Ip":"127.0.0.9","LastBeat":1765891434.5,"Beats":2,"Count":2,"Version":"","Alive":true},)"
      R"({"Ip":"127.0.0.10","LastBeat":1765891234.5,"Beats":1,"Count":7,"Version":"2.4.5","Alive":false},)"
      R"({"Ip":"::1","LastBeat":0,"Beats":0,"Count":0,"Version":"2.4.6-rc\\1","Alive":false}]})");
}

// What a peer gets for one raw request line.
std::string Get(int port, const std::string& target) {
  testing::Raw raw(port);
  EXPECT_TRUE(raw.connected());
  // Connection: close asks the server to end the connection after its single answer.
  raw.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return raw.Read();
}

TEST(ControlPlaneHttpTest, ScriptsServesPlainFilesOfItsDirectoryAndNothingElse) {
  testing::TempDir dir;
  dir.Write("secret.txt", "SECRET-OUTSIDE\n");
  dir.Write("scripts/ok.sh", "#!/bin/sh\necho ok\n");
  dir.Write("scripts/.hidden", "SECRET-HIDDEN\n");
  dir.Write("scripts/sub/inner.sh", "SECRET-INNER\n");
  std::filesystem::create_symlink(dir.Join("secret.txt"), dir.Join("scripts/link.sh"));
  std::filesystem::create_symlink("/etc", dir.Join("scripts/etc"));
  // A fifo in the directory makes sure the server does not hang trying to open it.
  ASSERT_EQ(::mkfifo(dir.Join("scripts/fifo").c_str(), 0600), 0);  // opening it must not block
  common::RealClock clock;
  AnswerBook book(Dirs("", dir.Join("scripts")), clock);
  AgentRegistry reg(clock, 10);
  CallCounters calls;
  // Only a scripts directory is given; with no groups directory, the book has no groups.
  ControlPlaneHttp http(clock, {book, reg, calls, 60s});
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(http.Start("127.0.0.1", port).ok());

  const std::string ok = Get(port, "/scripts/ok.sh");
  EXPECT_THAT(ok, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(ok, HasSubstr("\r\n\r\n#!/bin/sh\necho ok\n"));
  // The targets cover plain and percent-encoded parent steps, doubled and encoded slashes,
  // symlinks to a file and to a directory, a subdirectory and a file inside it, the directory
  // itself, a hidden file, the fifo, a trailing slash and an absolute path.
  for (const std::string& target : std::vector<std::string>{
           "/scripts/../secret.txt",
           "/scripts/%2e%2e/secret.txt",
           "/scripts/%2E%2E%2Fsecret.txt",
           "/scripts/..%2fsecret.txt",
           "/scripts//etc/passwd",
           "/scripts/%2Fetc%2Fpasswd",
           "/scripts/link.sh",
           "/scripts/etc",
           "/scripts/etc/passwd",
           "/scripts/sub",
           "/scripts/sub/inner.sh",
           "/scripts/",
           "/scripts/.hidden",
           "/scripts/fifo",
           "/scripts/ok.sh/",
           "/scripts/./ok.sh/../../secret.txt",
           "/scripts/" + dir.Join("secret.txt"),
       }) {
    const std::string got = Get(port, target);
    // Any refusal status is accepted; what matters is that no outside or hidden content, and
    // nothing from /etc/passwd, comes back.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404") || got.starts_with("HTTP/1.1 400") ||
                got.starts_with("HTTP/1.1 403"))
        << target << " got:\n"
        << got.substr(0, 200);
    EXPECT_THAT(got, ::testing::Not(HasSubstr("SECRET"))) << target;
    EXPECT_THAT(got, ::testing::Not(HasSubstr("root:"))) << target;
  }
  // The served count is exactly 1: only the ok.sh request counts, and none of the refused targets
  // do.
  EXPECT_THAT(Get(port, "/metrics"),
              HasSubstr("kestrel3_script_requests_total{outcome=\"served\"} 1\n"));
  http.Stop();
}

// Two servers reading the same directories: the same bytes for the same host, and different
// hosts told different things.
TEST(ControlPlaneTest, TwoServersOnTheSameDirectoriesGiveByteIdenticalAnswers) {
  testing::TempDir dir;
  dir.Write("scripts/cpu.sh", "#!/bin/sh\necho '[]'\n");
  dir.Write("scripts/disk.sh", "#!/bin/sh\necho '[{}]'\n");
  dir.Write("groups/10-all.json", R"({"Hosts": ["*"], "KlogConfs": [{"Id": 1, "Name": "oom"}],
      "MonitorItems": [{"Id": 1, "ScriptName": "cpu.sh", "Frequency": 60}]})");
  dir.Write("groups/20-web.json", R"({"Hosts": ["127.0.0.0/30", "fd00::/8"],
      "MonitorItems": [{"Id": 2, "ScriptName": "disk.sh"}, {"Id": 9, "ScriptName": "cpu.sh"}],
      "MonitorProcesses": [{"ProcessName": "nginx", "ProcessType": 1}], "MonitorPorts": [80]})");
  dir.Write("groups/30-db.json", R"({"Hosts": ["127.0.0.4"], "KlogConfs": [{"Id": 7, "Name": "x"}],
      "MonitorPorts": [5432, 80]})");
  const AnswerBook::Options options =
      Dirs(dir.Join("groups"), dir.Join("scripts"), "http://127.0.0.1:18435/scripts/");
  common::RealClock clock;
  // Each sink has its own AnswerBook built from the same options, so any difference in bytes would
  // come from the book and not from the files.
  HeartbeatSink one(std::make_shared<AnswerBook>(options, clock));
  HeartbeatSink two(std::make_shared<AnswerBook>(options, clock));
  ASSERT_TRUE(one.Start().ok());
  ASSERT_TRUE(two.Start().ok());
  // A fresh stub is made for each question; the two replies are serialized and joined with "|" so
  // one string compares both.
  auto ask = [](const HeartbeatSink& server, const std::string& ip) {
    auto stub = kestrel3::HeartBeater::NewStub(
        grpc::CreateChannel(server.addr(), grpc::InsecureChannelCredentials()));
    std::string bytes;
    grpc::ClientContext c1, c2;
    kestrel3::KernelLogConfRequest kreq;
    kreq.set_ip(ip);
    kreq.set_sessionid("s");
    kestrel3::KernelLogConfResponse kresp;
    EXPECT_TRUE(stub->KernelLogConf(&c1, kreq, &kresp).ok());
    kestrel3::MonitorItemsRequest ireq;
    ireq.set_ip(ip);
    ireq.set_sessionid("s");
    kestrel3::MonitorItemsResponse iresp;
    EXPECT_TRUE(stub->MonitorItems(&c2, ireq, &iresp).ok());
    return kresp.SerializeAsString() + "|" + iresp.SerializeAsString();
  };
  std::set<std::string> distinct;
  for (const char* ip : {"127.0.0.2", "127.0.0.4", "127.0.0.9", "fd00::7", "::1"}) {
    const std::string a = ask(one, ip);
    EXPECT_EQ(a, ask(two, ip)) << ip;
    // Only the part from the "|" on, the monitor items, goes into the set.
    distinct.insert(a.substr(a.find('|')));
  }
  EXPECT_EQ(distinct.size(), 3u);  // .2 and fd00::7; .4; .9 and ::1
}

// The server refuses what it could not serve before it listens on anything.
TEST(HeartbeatServerTest, RefusesFlagsItCannotServe) {
  testing::TempDir dir;
  struct {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"-scripts", dir.path()}, "-scripts needs -http"},
      {{"-scripts", dir.path(), "-http", "0.0.0.0:8435"}, "give -scripts-url"},
      {{"-http", "127.0.0.1"}, "-http wants HOST:PORT"},
      {{"-http", "127.0.0.1:0"}, "-http wants HOST:PORT"},
      {{"-scripts-url", "ftp://127.0.0.1/"}, "-scripts-url wants an http:// or https:// URL"},
      {{"-max-agents", "0"}, "-max-agents wants 1 to"},
      {{"-beat-interval", "1m"}, "-beat-interval wants 1 to 86400"},
      {{"-listen", "0.0.0.0", "-zk", "127.0.0.1:1", "-ns", "/x"}, "give -announce-ip"},
      {{"-zk", "127.0.0.1:1"}, "-zk and -ns go together"},
      {{"-answers-dir"}, "flag needs an argument"},
      {{"-answers-dir", dir.Join("missing")}, "missing: not a directory"},
  };
  for (const auto& c : cases) {
    // Each flag set runs the built server binary with a 10 s limit, and each must exit with status
    // 2 and name its reason on stderr.
    std::vector<std::string> argv = {HEARTBEAT_SERVER};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testing::RunResult r = testing::RunToEnd(argv, dir.path(), 10s);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.flags) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << ::testing::PrintToString(c.flags);
  }
}

}  // namespace
}  // namespace agent::tools
