#include "delivery/spool.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace agent::delivery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const int64_t kT0 = 1700000000;
const int64_t kDay = 86400;

MetricValues Batch(int n, int from = 0) {
  MetricValues v;
  for (int i = 0; i < n; ++i) {
    auto* mv = v.Add();
    mv->set_metric("m");
    mv->set_value(from + i);
    mv->set_timestamp(kT0);
  }
  return v;
}

std::vector<double> Range(int n, int from = 0) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Every pause is half its bound: runs are repeatable, and pauses still move the clock on.
class HalfRandom final : public common::Random {
 public:
  int64_t Intn(int64_t n) override { return n / 2; }
  std::string Uuid4() override { return "00000000-0000-4000-8000-000000000000"; }
};

// Caps the size of files this process writes, as a full disk would; the write that crosses the
// cap is cut short there.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = saved_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int);
};

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWall(common::WallTime(std::chrono::seconds(kT0)));
    clock_.set_auto_advance(true);  // pauses pass at once
    config::GlobalConfig cfg;
    cfg.resend.splittime = 60;
    cfg.resend.retentiontime = 3600;
    cfg.resend.datadir = dir_.Join("spool");
    cfg.resend.datadirgray = dir_.Join("spool_gray");
    config_.Replace(cfg);
  }
  std::string Dir() { return dir_.Join("spool"); }
  std::string GrayDir() { return dir_.Join("spool_gray"); }
  std::string FileOf(int64_t t) { return Dir() + "/" + std::to_string(t); }
  int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }
  // Time passes until Unix second `t`.
  void At(int64_t t) {
    ASSERT_GE(t, Now());
    clock_.Advance(std::chrono::seconds(t - Now()));
  }
  // The wall clock is set to `t` while no time passes.
  void StepTo(int64_t t) { clock_.SetWall(common::WallTime(std::chrono::seconds(t))); }
  std::unique_ptr<Spool> NewSpool() {
    return std::make_unique<Spool>(config_, clock_, random_, stats_,
                                   [this](MetricValues* v, bool gray, int retry, std::stop_token) {
                                     return Send(v, gray, retry);
                                   });
  }
  absl::Status Send(MetricValues* v, bool gray, int retry) {
    sent_.push_back({static_cast<int>(v->size()), gray});
    for (const auto& mv : *v) values_.push_back(mv.value());
    absl::Status st = on_send_ ? on_send_() : absl::OkStatus();
    if (st.ok()) {
      for (const auto& mv : *v) delivered_.push_back(mv.value());
    }
    return st;
  }
  // Waits until the clock has seen at least `n` sleeps, the last of them `d` long, and a sleeper
  // waits.
  void PollUntilSleepingFor(common::Duration d, size_t n) {
    for (;;) {
      clock_.WaitForSleepers(1);
      auto sleeps = clock_.sleeps();
      if (sleeps.size() >= n && sleeps.back() == d) return;
      std::this_thread::yield();
    }
  }
  std::vector<double> SortedDelivered() {
    std::vector<double> out = delivered_;
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  HalfRandom random_;
  config::ConfigStore config_;
  TransferStats stats_;
  std::vector<std::pair<int, bool>> sent_;  // chunk size, gray
  std::vector<double> values_;              // every try
  std::vector<double> delivered_;           // tries that succeeded
  std::function<absl::Status()> on_send_;
};

TEST_F(SpoolTest, FilesAreNamedByTheirSecondAndTakeBatchesForTheSplitTime) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2));
  At(kT0 + 30);
  spool->startToStore(Dir(), Batch(3));
  At(kT0 + 61);
  spool->startToStore(Dir(), Batch(1));
  EXPECT_EQ(Files(Dir()),
            (std::vector<std::string>{std::to_string(kT0), std::to_string(kT0 + 61)}));
  std::string first = testing::ReadFile(FileOf(kT0));
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5);
  EXPECT_THAT(first, ::testing::StartsWith(R"({"Metric":"m","Timestamp":1700000000})"
                                           "\n"));

  // After a restart the newest file is reused while it is young enough.
  At(kT0 + 70);
  auto restarted = NewSpool();
  restarted->startToStore(Dir(), Batch(1));
  EXPECT_EQ(Files(Dir()).size(), 2u);

  // Ages: older than the split time is eligible, older than the retention is deleted unread, and
  // a file being written is never eligible.
  config_.Update([](config::GlobalConfig& c) { c.resend.retentiontime = 100; });
  At(kT0 + 100);
  EXPECT_EQ(restarted->getFileNameArr(Dir()), std::vector<int64_t>{kT0});  // kT0 + 61: too young
  At(kT0 + 125);
  restarted->ModifyFileState(std::to_string(kT0 + 61), Lock);
  EXPECT_TRUE(restarted->getFileNameArr(Dir()).empty());
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{std::to_string(kT0 + 61)});
  restarted->ModifyFileState(std::to_string(kT0 + 61), UnLock);
  EXPECT_EQ(restarted->getFileNameArr(Dir()), std::vector<int64_t>{kT0 + 61});
}

// The refill task sleeps while there is nothing to send: until the writer makes a file, then until
// that file passes the split time; once the file is sent it looks once more a second later.
TEST_F(SpoolTest, TheRefillTaskWakesForANewFileAndForItsAgeNotEverySecond) {
  clock_.set_auto_advance(false);
  clock_.set_auto_advance_below(30s);  // the pauses between chunks pass at once
  auto spool = NewSpool();
  std::stop_source stop;
  std::jthread refill([&] { spool->FillPointTimmer(Dir(), stop.get_token()); });
  const auto idle = std::chrono::seconds(Spool::kIdleRefillSeconds);
  PollUntilSleepingFor(idle, 1);  // no files yet

  At(kT0 + 10);
  spool->startToStore(Dir(), Batch(3));  // wakes the task: the file is read 61 s from now
  PollUntilSleepingFor(61s, 2);
  EXPECT_TRUE(delivered_.empty());

  const size_t before = clock_.sleeps().size();
  clock_.Advance(61s);  // old enough: sent, then one more look, then sleeping again
  PollUntilSleepingFor(idle, before + 1);
  EXPECT_EQ(delivered_, Range(3));
  auto sleeps = clock_.sleeps();
  EXPECT_EQ(std::count(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end(), 1s), 1);

  stop.request_stop();
  refill.join();
}

// A file system's lost+found is the only entry once the first outage's file is delivered: the
// second outage must get a file named by its own time (never one named 0, nor the first
// outage's name, which retention would delete unread), and the entry is reported once, quietly.
TEST_F(SpoolTest, ALostAndFoundEntryAcrossTwoOutages) {
  testing::LogCapture logs;
  fs::create_directories(Dir() + "/lost+found");
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2, 0));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{std::to_string(kT0), "lost+found"}));
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));

  const int64_t second = kT0 + 5000;  // the first file's name is past the retention by now
  At(second);
  for (int i = 0; i < 3; ++i) spool->startToStore(Dir(), Batch(1, 10 + i));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{std::to_string(second), "lost+found"}));
  At(second + 61);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(delivered_, (std::vector<double>{0, 1, 10, 11, 12}));
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{"lost+found"});

  std::string text = logs.Text();
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("[ERROR]")));
  size_t reports = 0;
  for (size_t at = 0; (at = text.find("Invalid file Name: lost+found", at)) != std::string::npos;
       ++at) {
    ++reports;
  }
  EXPECT_LE(reports, 2u) << "once by the writer, once by the refill: " << text;
}

TEST_F(SpoolTest, RefillSendsChunksOfAThousandThenDeletesTheFile) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2500));
  // A line longer than the reading buffer is passed over without being held, and counted.
  std::ofstream(FileOf(kT0), std::ios::app)
      << "not json\n{\"Value\":\"x\"}\n"
      << R"({"Metric":"m","Tags":"a=)" << std::string(1 << 20, 'b') << R"(","Value":1})"
      << "\n";
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(sent_, (std::vector<std::pair<int, bool>>{{1000, false}, {1000, false}, {500, false}}));
  EXPECT_EQ(spool->UnmarshalFailedNum(), 3);
  EXPECT_TRUE(Files(Dir()).empty());
  EXPECT_EQ(values_, Range(2500));
}

TEST_F(SpoolTest, NewestFirstAndThePassStopsAtTheFirstFileThatFails) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(1, 100));
  At(kT0 + 61);
  spool->startToStore(Dir(), Batch(1, 200));
  At(kT0 + 200);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(values_, (std::vector<double>{200, 100}));  // newest first

  // Now every send fails: the pass retries until a newer file becomes eligible, then stops
  // without touching the older one.
  At(kT0 + 250);                              // the pass above moved the clock on by its pauses
  spool->startToStore(Dir(), Batch(1, 300));  // a file at kT0 + 250
  At(kT0 + 280);
  spool->startToStore(Dir(), Batch(1, 400));  // the same file
  At(kT0 + 400);
  values_.clear();
  int failures = 0;
  on_send_ = [&] {
    if (++failures == 10) {
      std::ofstream(FileOf(kT0 + 251)) << R"({"Value":500})"
                                          "\n";
    }
    return absl::UnavailableError("down");
  };
  ASSERT_EQ(Files(Dir()), std::vector<std::string>{std::to_string(kT0 + 250)});
  EXPECT_FALSE(spool->FillPass(Dir(), {}));
  for (double v : values_) EXPECT_TRUE(v == 300 || v == 400) << v;
  EXPECT_EQ(Files(Dir()).size(), 2u);
  EXPECT_GE(stats_.TransferRetryNum, 2);
}

// Chunk 1 is acknowledged, chunk 2 keeps failing until a newer file ends the pass, and then the
// agent restarts: the acknowledged chunk is never sent again.
TEST_F(SpoolTest, AFileFailingMidwayIsNotSentAgainFromItsStart) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2500));
  At(kT0 + 61);
  int sends = 0;
  on_send_ = [&]() -> absl::Status {
    if (++sends == 1) return absl::OkStatus();
    if (sends == 10) {
      std::ofstream(FileOf(kT0 + 1)) << R"({"Value":5000})"
                                        "\n";
    }
    return absl::UnavailableError("down");
  };
  EXPECT_FALSE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(delivered_, Range(1000));
  // The file keeps its name and holds only what was not delivered.
  std::string rest = testing::ReadFile(FileOf(kT0));
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1500);
  EXPECT_THAT(rest, ::testing::StartsWith(R"({"Metric":"m","Value":1000,)"));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{std::to_string(kT0), std::to_string(kT0 + 1)}));

  on_send_ = nullptr;
  auto restarted = NewSpool();
  EXPECT_TRUE(restarted->FillPass(Dir(), {}));
  std::vector<double> want = Range(2500);
  want.push_back(5000);
  EXPECT_EQ(SortedDelivered(), want);  // each value once
  EXPECT_TRUE(Files(Dir()).empty());
}

// The gray servers stay down: while the gray refill retries its newest file, the gray
// directory's retention still removes the file that has expired meanwhile.
TEST_F(SpoolTest, GrayRetentionRunsWhileTheGrayRefillRetries) {
  const std::string old_file = GrayDir() + "/" + std::to_string(kT0 - 3500);
  const std::string new_file = GrayDir() + "/" + std::to_string(kT0 - 100);
  dir_.Write("spool_gray/" + std::to_string(kT0 - 3500), "{\"Value\":1}\n");
  dir_.Write("spool_gray/" + std::to_string(kT0 - 100), "{\"Value\":2}\n");
  auto spool = NewSpool();
  std::stop_source stop;
  int tries = 0;
  on_send_ = [&] {
    // Give up at once when the old file is gone, or after far longer than its hundred seconds.
    if (!fs::exists(old_file) || ++tries > 3000) stop.request_stop();
    return absl::UnavailableError("down");
  };
  EXPECT_FALSE(spool->FillPass(GrayDir(), stop.get_token()));
  EXPECT_FALSE(fs::exists(old_file)) << "the gray spool was never pruned while its refill retried";
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_LT(tries, 3000);
  for (const auto& [size, gray] : sent_) EXPECT_TRUE(gray);
}

// A write cut short (here by a file-size cap, as by a full disk) must not leave a torn line that
// swallows the first sample of the next append.
TEST_F(SpoolTest, APartialWriteIsRepairedBeforeTheNextAppend) {
  testing::LogCapture logs;  // a log file of its own stays far below the cap
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2000, 0));
  const auto size = fs::file_size(FileOf(kT0));
  std::string line;
  ASSERT_TRUE(model::AppendJson(Batch(1, 100000)[0], &line).ok());
  {
    // Room for one and a half lines of the next batch.
    FileSizeCap cap(size + line.size() + 1 + line.size() / 2);
    spool->startToStore(Dir(), Batch(10, 100000));
  }
  spool->startToStore(Dir(), Batch(2, 200000));
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  std::vector<double> want = Range(2000);
  want.push_back(100000);  // the whole line that made it
  want.push_back(200000);
  want.push_back(200001);
  EXPECT_EQ(SortedDelivered(), want);
  EXPECT_EQ(spool->UnmarshalFailedNum(), 0);
  EXPECT_TRUE(logs.Contains("[cache][storeThroughBuff] Write data: 9 samples error"));
}

// A split or retention time of 0 or less takes the defaults (300 s and a day) instead of
// reading, or deleting, every file a second after it was written.
TEST_F(SpoolTest, NonPositiveTimesTakeTheDefaults) {
  for (auto [split, retention] : {std::pair<int64_t, int64_t>{0, 0}, {-1, -5}}) {
    SCOPED_TRACE(::testing::Message() << "split " << split << ", retention " << retention);
    config_.Update([&](config::GlobalConfig& c) {
      c.resend.splittime = split;
      c.resend.retentiontime = retention;
    });
    delivered_.clear();
    auto spool = NewSpool();
    const int64_t t = Now();
    spool->startToStore(Dir(), Batch(1, 1));
    At(t + 2);
    spool->startToStore(Dir(), Batch(1, 2));
    EXPECT_TRUE(spool->FillPass(Dir(), {}));
    EXPECT_EQ(Files(Dir()), std::vector<std::string>{std::to_string(t)});
    At(t + 300);
    EXPECT_TRUE(spool->FillPass(Dir(), {}));
    EXPECT_TRUE(delivered_.empty());
    At(t + 301);
    EXPECT_TRUE(spool->FillPass(Dir(), {}));
    EXPECT_EQ(delivered_, (std::vector<double>{1, 2}));
    EXPECT_TRUE(Files(Dir()).empty());
    At(Now() + 1);  // the next case's file gets a name of its own
  }
}

// Ages are measured from the name only until this run first sees a file; from then on the
// steady clock counts. A step of the wall clock neither deletes a file unread nor keeps it from
// being read, and a file named in the future counts as written when first seen.
TEST_F(SpoolTest, ClockStepsNeitherDeleteNorStrandFiles) {
  struct Case {
    const char* name;
    int64_t file;  // the file's name
    int64_t step;  // where the wall clock jumps to after the file was written
  };
  const Case cases[] = {
      {"the clock jumps ten days ahead", kT0, kT0 + 10 * kDay},
      {"the clock goes back a day", kT0, kT0 - kDay},
      {"a file named a day ahead", kT0 + kDay, kT0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    config_.Update([&](config::GlobalConfig& g) { g.resend.datadir = dir.path(); });
    StepTo(kT0);
    delivered_.clear();
    dir.Write(std::to_string(c.file), "{\"Value\":7}\n");
    auto spool = NewSpool();
    EXPECT_TRUE(spool->FillPass(dir.path(), {}));  // seen before the step
    StepTo(c.step);
    EXPECT_TRUE(spool->FillPass(dir.path(), {}));
    EXPECT_EQ(Files(dir.path()), std::vector<std::string>{std::to_string(c.file)});
    clock_.Advance(61s);
    EXPECT_TRUE(spool->FillPass(dir.path(), {}));
    EXPECT_EQ(delivered_, std::vector<double>{7});
    EXPECT_TRUE(Files(dir.path()).empty());
  }
}

// After the clock went back, the current second can name a file written before: a new file
// must not empty it, nor take batches in it while the refill may be reading it.
TEST_F(SpoolTest, AClockGoingBackNeverEmptiesAFile) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(1, 1));  // file kT0
  clock_.Advance(61s);
  StepTo(kT0);
  spool->startToStore(Dir(), Batch(1, 2));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{std::to_string(kT0), std::to_string(kT0 + 1)}));
  EXPECT_EQ(testing::ReadFile(FileOf(kT0)), R"({"Metric":"m","Value":1,"Timestamp":1700000000})"
                                            "\n");
  clock_.Advance(61s);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(SortedDelivered(), (std::vector<double>{1, 2}));
}

TEST_F(SpoolTest, APathContainingGrayGoesToTheGrayServers) {
  config_.Update([&](config::GlobalConfig& c) { c.resend.datadir = dir_.Join("grayfiles"); });
  auto spool = NewSpool();
  spool->startToStore(dir_.Join("grayfiles"), Batch(3));
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(dir_.Join("grayfiles"), {}));
  EXPECT_EQ(sent_, (std::vector<std::pair<int, bool>>{{3, true}}));
}

TEST_F(SpoolTest, ATornLastLineDoesNotSwallowTheNextSample) {
  fs::create_directories(Dir());
  std::ofstream(FileOf(kT0)) << R"({"Metric":"m","Value":1})"
                                "\n"
                                R"({"Metric":"m","Va)";  // crash mid-line
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(2, 10));
  At(kT0 + 61);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(values_, (std::vector<double>{1, 10, 11}));
  EXPECT_EQ(spool->UnmarshalFailedNum(), 1);
}

TEST_F(SpoolTest, AnUnreadableFileIsPassedOverAndLeftForRetention) {
  auto spool = NewSpool();
  spool->startToStore(Dir(), Batch(1, 7));
  fs::create_directories(FileOf(kT0 + 5));  // newer, and not readable
  At(kT0 + 100);
  EXPECT_TRUE(spool->FillPass(Dir(), {}));
  EXPECT_EQ(values_, std::vector<double>{7});
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{std::to_string(kT0 + 5)});
}

TEST(SpoolDirTest, EmptySettingsNeverMeanTheFileSystemRoot) {
  config::ResenderConfig none;
  EXPECT_EQ(SpoolDir(none), "spool");
  EXPECT_EQ(GraySpoolDir(none), "spool_gray");  // and it still goes to the gray servers
  none.datadir = "/var/spool/agent";
  EXPECT_EQ(SpoolDir(none), "/var/spool/agent");
}

}  // namespace
}  // namespace agent::delivery
