// The text-value log: JSON lines that read back as the values, rotation that keeps every line of
// the last two files under the cap, a bounded queue, and a disk error that does not stop it.
#include "gateway/string_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/format.h"
#include "common/utf8.h"
#include "log_capture.h"
#include "model/json.h"
#include "model/records.h"
#include "temp_dir.h"

namespace agent::gateway {
namespace {

using StringValue = kestrel3::TransferStringRequest::MetricValue;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  common::ForEachLine(testing::ReadFile(path), [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

StringValue Value(std::string metric, std::string value, int64_t timestamp = 1700000000) {
  StringValue v;
  v.set_metric(std::move(metric));
  v.set_value(std::move(value));
  v.set_timestamp(timestamp);
  return v;
}

// `n` values "m<i>" of equal line length.
kestrel3::TransferStringRequest Numbered(int first, int n) {
  kestrel3::TransferStringRequest req;
  for (int i = first; i < first + n; ++i) {
    *req.add_metricvalues() = Value(common::Sprintf("m%04d", i), "v");
  }
  return req;
}

TEST(StringLogTest, EachValueIsOneJsonLineAppendedToTheFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("strings.json");
  kestrel3::TransferStringRequest req;
  StringValue full = Value("proc.state", "line one\n\"quoted\"\t\xE2\x82\xAC");
  full.set_endpoint("h1");
  full.set_tags("a=1,b=2");
  *req.add_metricvalues() = full;
  *req.add_metricvalues() = Value("bad.bytes",
                                  "a\xFF"
                                  "b");
  *req.add_metricvalues() = Value("", "", 0);  // nothing but zero fields: "{}"
  // Twice, by two logs in turn: the second appends to what the first wrote.
  for (int run = 0; run < 2; ++run) {
    StringLog log(path, 1 << 20);
    EXPECT_EQ(log.Append(req), 0);
  }

  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(common::IsValidUtf8(lines[i]));
    model::JsonDocument doc;
    ASSERT_TRUE(doc.Parse(lines[i]).ok());
    StringValue got;
    ASSERT_TRUE(model::StringMetricValueFromJson(doc.root(), 0, &got).ok());
    StringValue want = req.metricvalues(static_cast<int>(i % 3));
    want.set_value(common::ToValidUtf8(want.value()));
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  }
  EXPECT_EQ(lines[2], "{}");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u) << "readable by others";
}

TEST(StringLogTest, RotatesBeforeTheCapAndLosesNoLine) {
  testing::TempDir dir;
  const std::string path = dir.Join("strings.json");
  dir.Write("strings.json.1", "an older file, replaced\n");
  constexpr uint64_t kCap = 1024;
  constexpr int kValues = 30;  // about one and a half files of lines
  {
    StringLog log(path, kCap);
    for (int i = 0; i < kValues; i += 5) EXPECT_EQ(log.Append(Numbered(i, 5)), 0);
  }
  const std::vector<std::string> old = Lines(path + ".1"), current = Lines(path);
  ASSERT_FALSE(old.empty());
  ASSERT_FALSE(current.empty());
  const uint64_t old_size = std::filesystem::file_size(path + ".1");
  EXPECT_LE(old_size, kCap);
  EXPECT_LE(std::filesystem::file_size(path), kCap);
  // Rotated only when the next line would not fit.
  EXPECT_GT(old_size + current.front().size() + 1, kCap);

  std::vector<std::string> all = old;
  all.insert(all.end(), current.begin(), current.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) {
    EXPECT_NE(all[i].find(common::Sprintf("\"m%04d\"", i)), std::string::npos) << all[i];
  }
}

TEST(StringLogTest, DropsWhatDoesNotFitAndSaysHowMany) {
  testing::TempDir dir;
  const std::string path = dir.Join("strings.json");
  constexpr int kValues = 100;
  int64_t dropped = 0;
  {
    // Room in the queue for some of one call's lines only.
    StringLog log(path, 1 << 20, /*max_queued_bytes=*/1000);
    dropped = log.Append(Numbered(0, kValues));
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<int64_t>(Lines(path).size()), kValues - dropped);

  {
    // A line larger than the file's cap could never be written whole.
    StringLog log(dir.Join("small.json"), 64);
    kestrel3::TransferStringRequest req = Numbered(0, 1);
    *req.add_metricvalues() = Value("long", std::string(64, 'x'));
    EXPECT_EQ(log.Append(req), 1);
  }
  EXPECT_EQ(Lines(dir.Join("small.json")).size(), 1u);

  StringLog none("", 1 << 20);
  EXPECT_EQ(none.Append(Numbered(0, 3)), 0);
}

TEST(StringLogTest, WriteErrorIsLoggedAndWritingResumes) {
  testing::LogCapture log_capture;
  testing::TempDir dir;
  const std::string path = dir.Join("missing/strings.json");
  StringLog log(path, 1 << 20);
  EXPECT_EQ(log.Append(Numbered(0, 2)), 0);
  log.Flush();
  EXPECT_TRUE(log_capture.Contains("string log \"" + path + "\": open: No such file or directory"))
      << log_capture.Text();

  std::filesystem::create_directory(dir.Join("missing"));
  EXPECT_EQ(log.Append(Numbered(2, 1)), 0);
  log.Flush();
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("m0002"), std::string::npos);
  EXPECT_TRUE(log_capture.Contains("writing again; 2 lines lost")) << log_capture.Text();
}

}  // namespace
}  // namespace agent::gateway
