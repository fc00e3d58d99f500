#include "delivery/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "common/errors.h"
#include "common/file.h"
#include "common/format.h"
#include "log/logger.h"

namespace agent::delivery {
namespace {

namespace fs = std::filesystem;

// A spool file name is a whole number of seconds written in decimal.
absl::StatusOr<int64_t> ParseName(const std::string& name) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (name.empty() || ec != std::errc() || p != name.data() + name.size()) {
    return absl::InvalidArgumentError("strconv.ParseInt: parsing \"" + name + "\": invalid syntax");
  }
  return v;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Entry names of a directory in name order.
absl::StatusOr<std::vector<std::string>> ListDir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return absl::UnavailableError("open " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string SpoolDir(const config::ResenderConfig& resend) {
  return resend.datadir.empty() ? "spool" : resend.datadir;
}
std::string GraySpoolDir(const config::ResenderConfig& resend) {
  return resend.datadirgray.empty() ? "spool_gray" : resend.datadirgray;
}

Spool::Spool(config::ConfigStore& config, common::Clock& clock, common::Random& random,
             TransferStats& stats, ChunkSender send)
    : config_(config),
      clock_(clock),
      random_(random),
      stats_(stats),
      send_(std::move(send)),
      FileStateMap(clock, std::chrono::seconds(3600), std::chrono::seconds(36000)) {}

int64_t Spool::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

bool Spool::Pause(int64_t bound_s, std::stop_token stop) {
  return clock_.SleepFor(std::chrono::seconds(random_.Intn(bound_s)), stop);
}

// ---- file states ----

void Spool::ModifyFileState(const std::string& name, FileOperate op) {
  std::shared_ptr<FileStateLock> entry = FileStateMap.Get(name).value_or(nullptr);
  if (!entry) {
    entry = std::make_shared<FileStateLock>();
    entry->FileName = name;
  }
  {
    std::lock_guard lock(entry->mu);
    entry->IsWriting = op;
  }
  FileStateMap.Set(name, entry);  // storing renews the lifetime
}

bool Spool::GetFileState(const std::string& name) {
  std::shared_ptr<FileStateLock> entry = FileStateMap.Get(name).value_or(nullptr);
  if (!entry) return false;
  std::lock_guard lock(entry->mu);
  return entry->IsWriting == Lock;
}

// ---- writing ----

void Spool::startToStore(const std::string& dir, const MetricValues& batch) {
  const int64_t split = config_.Get()->resend.splittime;
  int64_t ts = store_time_stamp_;
  std::string name = ts != 0 ? std::to_string(ts) : "";
  if (ts == 0 || Now() - ts > split) {
    std::string fresh = getDataFileName(dir);
    if (!fresh.empty()) name = fresh;
  }
  // No file of this run yet and none to be had: name it by the current second. A file named 0
  // would be deleted unread by the next pass as long expired.
  if (name.empty()) name = std::to_string(Now());
  StoreThroughBuff(dir + "/" + name, batch);
}

std::string Spool::getDataFileName(const std::string& dir) {
  const int64_t now = Now();
  const int64_t split = config_.Get()->resend.splittime;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      log::ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dir, ec.message());
      return "";
    }
  }
  auto names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: %v\n", names.status());
    return "";
  }
  if (!names->empty()) {
    std::optional<int64_t> newest;
    for (const std::string& n : *names) {
      auto v = ParseName(n);
      if (!v.ok()) {
        log::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", n, v.status());
        continue;
      }
      newest = std::max(newest.value_or(*v), *v);
    }
    if (!newest) return "";
    if (now - *newest <= split) return std::to_string(*newest);
  }
  std::string path = dir + "/" + std::to_string(now);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path,
                common::ErrnoError("open " + path, errno));
    return "";
  }
  ::close(fd);
  store_time_stamp_ = now;
  std::lock_guard lock(checked_mu_);
  checked_.insert(path);
  return std::to_string(now);
}

void Spool::StoreThroughBuff(const std::string& path, const MetricValues& batch) {
  const std::string name = BaseName(path);
  ModifyFileState(name, Lock);
  struct Unmark {
    Spool* spool;
    const std::string& name;
    ~Unmark() { spool->ModifyFileState(name, UnLock); }
  } unmark{this, name};

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The current name is shared by the main and the gray directory, so the directory of the
    // other side may not exist yet: make it rather than lose the batch.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n",
                common::ErrnoError("open " + path, errno));
    return;
  }
  std::string buf;
  {
    // A file this run did not create may end in a line torn by a crash during an append: end it,
    // so the torn line does not swallow the first sample appended now.
    std::lock_guard lock(checked_mu_);
    if (checked_.insert(path).second) {
      struct stat st;
      char last = '\n';
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd >= 0) {
          if (::pread(rfd, &last, 1, st.st_size - 1) != 1) last = '\n';
          ::close(rfd);
        }
      }
      if (last != '\n') buf.push_back('\n');
    }
  }
  buf.reserve(64 * 1024);
  auto flush = [&] {
    if (!common::WriteFully(fd, buf)) {
      log::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n",
                  common::Sprintf("%d samples", batch.size()),
                  common::ErrnoError("write " + path, errno));
    }
    buf.clear();
  };
  for (const model::MetricValue& mv : batch) {
    size_t mark = buf.size();
    if (absl::Status st = model::AppendJson(mv, &buf); !st.ok()) {
      buf.resize(mark);
      log::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", model::ToText(mv), st);
      continue;
    }
    buf.push_back('\n');
    if (buf.size() >= 60 * 1024) flush();
  }
  if (!buf.empty()) flush();
  ::close(fd);
}

// ---- reading ----

void Spool::FillPointTimmer(const std::string& dir, std::stop_token stop) {
  for (;;) {
    FillPass(dir, stop);
    // The next pass begins one second after this one ended.
    if (!clock_.SleepFor(std::chrono::seconds(1), stop)) return;
  }
}

bool Spool::FillPass(const std::string& dir, std::stop_token stop) {
  std::vector<int64_t> files = getFileNameArr(Now(), dir);
  if (files.empty()) return true;
  LatestFileName = files.back();
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stop.stop_requested()) return false;
    ReadResult r = ReadThroughBuff(dir + "/" + std::to_string(*it), stop);
    if (r == ReadResult::kUndelivered) return false;
    // An unreadable file is left for retention; the older ones still get their turn.
  }
  return true;
}

std::vector<int64_t> Spool::getFileNameArr(int64_t now, const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  auto names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.status());
    return {};
  }
  auto cfg = config_.Get();
  const int64_t split = cfg->resend.splittime, retention = cfg->resend.retentiontime;
  std::vector<int64_t> eligible;
  for (const std::string& n : *names) {
    auto v = ParseName(n);
    if (!v.ok()) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", n, v.status());
      continue;
    }
    int64_t age = now - *v;
    if (age > retention) {
      std::string path = dir + "/" + n;
      if (::remove(path.c_str()) != 0) {
        log::ERRORF("[cache][getFileNameArr]  remove file err: %v\n",
                    common::ErrnoError("remove " + path, errno));
      }
    } else if (!GetFileState(n) && age > split) {
      eligible.push_back(*v);
    }
  }
  std::sort(eligible.begin(), eligible.end());
  return eligible;
}

Spool::ReadResult Spool::ReadThroughBuff(const std::string& path, std::stop_token stop) {
  auto reader = common::LineReader::Open(path);
  if (!reader.ok()) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", reader.status());
    return ReadResult::kUndelivered;
  }
  const std::string direction = path.find("gray") != std::string::npos ? "gray" : "";
  const int64_t bound = static_cast<int64_t>(5 / 0.15);  // pauses of 0 to 32 seconds
  MetricValues chunk;
  int read_errors = 0;
  for (;;) {
    auto line = reader->ReadLine();
    if (!line.ok()) {
      log::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", line.status());
      if (++read_errors >= kMaxReadErrors) return ReadResult::kUnreadable;
      continue;
    }
    read_errors = 0;
    if (!line->has_value()) break;
    model::MetricValue* mv = chunk.Add();
    if (absl::Status st = model::MetricValueFromJson(**line, mv); !st.ok()) {
      chunk.RemoveLast();
      ++unmarshal_failed_;
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", **line,
                  st);
      continue;
    }
    if (chunk.size() < static_cast<int>(kChunk)) continue;
    if (sendData(&chunk, direction, stop)) {
      if (!Pause(bound, stop)) return ReadResult::kUndelivered;
    } else if (!persistentSend(&chunk, direction, bound, stop)) {
      return ReadResult::kUndelivered;  // the file stays whole and is read again later
    }
    chunk.Clear();
  }
  if (!sendData(&chunk, direction, stop) && !persistentSend(&chunk, direction, bound, stop)) {
    return ReadResult::kUndelivered;
  }
  if (::remove(path.c_str()) != 0) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n",
                common::ErrnoError("remove " + path, errno));
  }
  if (Pause(bound, stop)) {
    clock_.SleepFor(std::chrono::milliseconds(random_.Intn(1000)), stop);
  }
  return ReadResult::kDelivered;
}

bool Spool::sendData(MetricValues* values, const std::string& direction, std::stop_token stop) {
  const bool gray = direction == "gray";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ++(gray ? stats_.TransferGrayRetryNum : stats_.TransferRetryNum);
      if (!clock_.SleepFor(std::chrono::seconds(random_.Intn(i == 1 ? 5 : 30)), stop)) return false;
    }
    if (stop.stop_requested()) return false;
    if (send_(values, gray, i, stop).ok()) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", i,
                direction);
  }
  return false;
}

bool Spool::persistentSend(MetricValues* values, const std::string& direction, int64_t bound,
                           std::stop_token stop) {
  while (!checkLatestFileChange()) {
    if (!Pause(bound, stop)) return false;
    if (sendData(values, direction, stop)) return true;
  }
  return false;
}

bool Spool::checkLatestFileChange() {
  std::vector<int64_t> files = getFileNameArr(Now(), SpoolDir(config_.Get()->resend));
  if (files.empty()) return false;
  return files.back() != LatestFileName;
}

}  // namespace agent::delivery
