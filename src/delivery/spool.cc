#include "delivery/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "common/errors.h"
#include "common/excerpt.h"
#include "common/file.h"
#include "common/format.h"
#include "log/logger.h"

namespace agent::delivery {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A spool file name is a whole number of seconds written in decimal, without sign or leading
// zeros: only then does the number name the file it came from.
absl::StatusOr<int64_t> ParseName(std::string_view name) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (name.empty() || ec != std::errc() || p != name.data() + name.size() || v < 0 ||
      (name.size() > 1 && name[0] == '0')) {
    return absl::InvalidArgumentError("strconv.ParseInt: parsing \"" + std::string(name) +
                                      "\": invalid syntax");
  }
  return v;
}

// The temporary file that takes the undelivered rest of spool file `name` before it is renamed
// over it. Its name is no spool file name, so neither writer nor reader ever picks it.
std::string RestName(const std::string& name) { return "." + name + ".rest"; }
bool IsRestName(std::string_view n) {
  return n.size() > 6 && n.front() == '.' && n.ends_with(".rest") &&
         ParseName(n.substr(1, n.size() - 6)).ok();
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Direction(const std::string& path) {
  return path.find("gray") != std::string::npos ? "gray" : "";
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

// Ages beyond this are all the same: far beyond any retention, and within a Duration's range.
constexpr int64_t kAncient = int64_t{100} * 365 * 86400;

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
  return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
}

bool Spool::Pause(int64_t bound_s, std::stop_token stop) {
  return clock_.SleepFor(seconds(random_.Intn(bound_s)), stop);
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

// ---- ages ----

int64_t Spool::AgeLocked(DirState& st, int64_t number, common::WallTime now,
                         common::MonoTime mono) {
  auto [it, fresh] = st.seen.try_emplace(number);
  if (fresh) {
    const int64_t now_s = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    common::Duration age{0};  // a name in the future: as if written now
    if (now_s - number > kAncient) {
      age = seconds(kAncient);
    } else if (number <= now_s) {
      age = now.time_since_epoch() - seconds(number);
    }
    it->second = Sighting{age, mono};
  }
  return std::chrono::duration_cast<seconds>(it->second.age_then + (mono - it->second.mono_then))
      .count();
}

int64_t Spool::AgeOf(const std::string& dir, int64_t number) {
  const common::WallTime now = clock_.Now();
  const common::MonoTime mono = clock_.Monotonic();
  std::lock_guard lock(dirs_mu_);
  return AgeLocked(dirs_[dir], number, now, mono);
}

absl::StatusOr<std::vector<Spool::Entry>> Spool::Scan(const std::string& dir,
                                                      const char* invalid_format,
                                                      std::vector<std::string>* rests) {
  const common::MonoTime began = clock_.Monotonic();
  auto names = ListDir(dir);
  if (!names.ok()) return names.status();
  const common::WallTime now = clock_.Now();
  const common::MonoTime mono = clock_.Monotonic();
  std::vector<Entry> entries;
  std::set<std::string> others;
  std::lock_guard lock(dirs_mu_);
  DirState& st = dirs_[dir];
  for (const std::string& n : *names) {
    if (IsRestName(n)) {
      if (rests) rests->push_back(n);
      continue;
    }
    auto v = ParseName(n);
    if (!v.ok()) {
      // Not ours (lost+found, a note): said once, not on every pass.
      if (st.reported.insert(n).second) log::DEBUGF(invalid_format, n, v.status());
      others.insert(n);
      continue;
    }
    entries.push_back(Entry{*v, n, AgeLocked(st, *v, now, mono)});
  }
  // Forget files that are gone. A sighting made while the directory was being listed may be of
  // a file created meanwhile, so it stays.
  std::set<int64_t> numbers;
  std::set<std::string> files;
  for (const Entry& e : entries) {
    numbers.insert(e.number);
    files.insert(e.name);
  }
  std::erase_if(st.seen, [&](const auto& s) {
    return s.second.mono_then < began && !numbers.contains(s.first);
  });
  std::erase_if(st.progress, [&](const auto& p) { return !files.contains(p.first); });
  std::erase_if(st.sound, [&](const std::string& n) { return !files.contains(n); });
  std::erase_if(st.reported, [&](const std::string& n) { return !others.contains(n); });
  return entries;
}

void Spool::Forget(const std::string& dir, const std::string& name) {
  std::lock_guard lock(dirs_mu_);
  DirState& st = dirs_[dir];
  if (auto v = ParseName(name); v.ok()) st.seen.erase(*v);
  st.progress.erase(name);
  st.sound.erase(name);
}

// ---- writing ----

bool Spool::Claim(const std::string& dir, int64_t number) {
  const std::string name = std::to_string(number);
  ModifyFileState(name, Lock);
  if (AgeOf(dir, number) <= config_.Get()->resend.SplitTime()) return true;
  ModifyFileState(name, UnLock);
  return false;
}

size_t Spool::startToStore(const std::string& dir, const MetricValues& batch) {
  const int64_t ts = store_time_stamp_;
  std::string name;
  if (ts != 0 && Claim(dir, ts)) name = std::to_string(ts);
  // The youngest file may pass the split time between its choice and its claim; the second
  // choice then makes a new file.
  for (int i = 0; i < 2 && name.empty(); ++i) {
    std::string chosen = getDataFileName(dir);
    if (chosen.empty()) break;
    if (Claim(dir, *ParseName(chosen))) name = chosen;
  }
  if (name.empty()) {
    log::ERRORF("[cache][startToStore] no spool file in %s: %d samples lost", dir, batch.size());
    return 0;
  }
  return StoreThroughBuff(dir + "/" + name, batch);  // takes the mark away when done
}

std::string Spool::CreateFile(const std::string& dir, int64_t largest) {
  const int64_t now = Now();
  // After the clock went back the current second may name an older file, which may be being
  // read: never append to it, and never empty it; take the second after the largest name.
  for (int64_t number : {now, std::max(now, largest) + 1}) {
    const std::string name = std::to_string(number);
    const std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && number == now) continue;
    if (fd < 0) {
      log::ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path,
                  common::ErrnoError("open " + path, errno));
      return "";
    }
    ::close(fd);
    store_time_stamp_ = number;
    const common::WallTime wall = clock_.Now();
    const common::MonoTime mono = clock_.Monotonic();
    std::lock_guard lock(dirs_mu_);
    DirState& st = dirs_[dir];
    st.seen.erase(number);
    AgeLocked(st, number, wall, mono);
    st.sound.insert(name);
    ++st.created;
    if (st.wake) st.wake->request_stop();
    return name;
  }
  return "";
}

std::string Spool::getDataFileName(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      log::ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dir, ec.message());
      return "";
    }
  }
  auto entries = Scan(dir, "[cache][getDataFileName] Invalid file Name: %s, err: %v\n");
  if (!entries.ok()) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: %v\n", entries.status());
    return "";
  }
  const Entry* youngest = nullptr;
  int64_t largest = 0;
  for (const Entry& e : *entries) {
    largest = std::max(largest, e.number);
    if (!youngest || e.age < youngest->age ||
        (e.age == youngest->age && e.number > youngest->number))
      youngest = &e;
  }
  if (youngest && youngest->age <= config_.Get()->resend.SplitTime()) return youngest->name;
  return CreateFile(dir, largest);
}

size_t Spool::StoreThroughBuff(const std::string& path, const MetricValues& batch) {
  const std::string dir = DirName(path), name = BaseName(path);
  ModifyFileState(name, Lock);
  struct Unmark {
    Spool* spool;
    const std::string& name;
    ~Unmark() { spool->ModifyFileState(name, UnLock); }
  } unmark{this, name};

  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The current name is shared by the main and the gray directory, so the directory of the
    // other side may not exist yet: make it rather than lose the batch.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n",
                common::ErrnoError("open " + path, errno));
    return 0;
  }
  bool whole_end = false;  // the file ends with a whole line
  {
    std::lock_guard lock(dirs_mu_);
    whole_end = dirs_[dir].sound.contains(name);
  }
  size_t written = 0;
  std::string buf;
  size_t lines = 0;
  buf.reserve(64 * 1024);
  auto flush = [&] {
    bool lead = false;
    struct stat st;
    if (!whole_end) {
      // A line torn by a crash, or by a write that failed and could not be cut back, must not
      // swallow the first sample appended now: end it.
      char last = '\n';
      if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) {
        last = '\n';
      }
      if (last != '\n') {
        buf.insert(buf.begin(), '\n');
        lead = true;
      }
      whole_end = true;
    }
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    if (common::WriteFully(fd, buf)) {
      written += lines;
    } else {
      const int err = errno;
      // Cut the file back to the end of its last whole line, keeping the lines that made it.
      size_t kept = 0;
      if (before >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= before) {
        size_t wrote = std::min(static_cast<size_t>(st.st_size - before), buf.size());
        size_t nl = wrote == 0 ? std::string::npos : buf.rfind('\n', wrote - 1);
        kept = nl == std::string::npos ? 0 : nl + 1;
        if (::ftruncate(fd, before + static_cast<off_t>(kept)) != 0) whole_end = false;
      } else {
        whole_end = false;
      }
      size_t kept_lines = static_cast<size_t>(std::count(buf.begin(), buf.begin() + kept, '\n'));
      if (lead && kept_lines > 0) --kept_lines;
      written += kept_lines;
      log::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n",
                  common::Sprintf("%d samples", lines - kept_lines),
                  common::ErrnoError("write " + path, err));
    }
    buf.clear();
    lines = 0;
  };
  for (const model::MetricValue& mv : batch) {
    size_t mark = buf.size();
    if (absl::Status st = model::AppendJson(mv, &buf); !st.ok()) {
      buf.resize(mark);
      log::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", model::ToText(mv), st);
      continue;
    }
    buf.push_back('\n');
    ++lines;
    if (buf.size() >= 60 * 1024) flush();
  }
  if (!buf.empty()) flush();
  ::close(fd);
  std::lock_guard lock(dirs_mu_);
  if (whole_end) {
    dirs_[dir].sound.insert(name);
  } else {
    dirs_[dir].sound.erase(name);
  }
  return written;
}

// ---- reading ----

void Spool::FillPointTimmer(const std::string& dir, std::stop_token stop) {
  for (;;) {
    uint64_t created;
    {
      std::lock_guard lock(dirs_mu_);
      created = dirs_[dir].created;
    }
    int64_t idle_s = 0;
    const bool whole = FillPass(dir, stop, &idle_s);
    if (!whole || idle_s <= 0) {
      // Files were sent, or one could not be: the next pass begins a second after this one.
      if (!clock_.SleepFor(std::chrono::seconds(1), stop)) return;
      continue;
    }
    // Nothing to send yet: sleep until a file ages into reach or the writer makes a new one.
    std::stop_source wake;
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    {
      std::lock_guard lock(dirs_mu_);
      DirState& st = dirs_[dir];
      if (st.created != created) continue;  // made while this pass ran
      st.wake = &wake;
    }
    (void)clock_.SleepFor(std::chrono::seconds(idle_s), wake.get_token());
    {
      std::lock_guard lock(dirs_mu_);
      dirs_[dir].wake = nullptr;
    }
    if (stop.stop_requested()) return;
  }
}

bool Spool::FillPass(const std::string& dir, std::stop_token stop, int64_t* idle_s) {
  std::vector<int64_t> files = getFileNameArr(dir, idle_s);
  if (files.empty()) return true;
  {
    std::lock_guard lock(dirs_mu_);
    dirs_[dir].latest = files.back();
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stop.stop_requested()) return false;
    ReadResult r = ReadThroughBuff(dir + "/" + std::to_string(*it), stop);
    if (r == ReadResult::kUndelivered) return false;
    // An unreadable file is left for retention; the older ones still get their turn.
  }
  return true;
}

std::vector<int64_t> Spool::getFileNameArr(const std::string& dir, int64_t* idle_s) {
  int64_t scratch;
  int64_t& idle = idle_s ? *idle_s : scratch;
  idle = kIdleRefillSeconds;  // no files: the writer wakes the task when it makes one
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  std::vector<std::string> rests;
  auto entries = Scan(dir, "[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", &rests);
  if (!entries.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", entries.status());
    idle = 0;
    return {};
  }
  const auto cfg = config_.Get();
  const int64_t split = cfg->resend.SplitTime(), retention = cfg->resend.RetentionTime();
  std::vector<int64_t> eligible;
  for (const Entry& e : *entries) {
    // The age was taken before the mark is looked at: a writer that marks the file later finds
    // it too old to take batches (see Claim).
    const bool writing = GetFileState(e.name);
    if (e.age > retention) {
      if (writing) continue;  // deleted once the append has ended
      std::string path = dir + "/" + e.name;
      if (::remove(path.c_str()) != 0) {
        log::ERRORF("[cache][getFileNameArr]  remove file err: %v\n",
                    common::ErrnoError("remove " + path, errno));
      }
      Forget(dir, e.name);
    } else if (!writing && e.age > split) {
      eligible.push_back(e.number);
      idle = 0;
    } else if (idle > 0) {
      // Old enough to be read a second after it passes the split time, or once the append
      // that holds it now has ended.
      idle = std::min(idle, e.age > split ? 1 : split - e.age + 1);
    }
  }
  // A rewrite cut short by a crash leaves its temporary file; the spool file it was made from is
  // still whole. Only this directory's refill task rewrites its files, and it is here now.
  for (const std::string& n : rests) ::unlink((dir + "/" + n).c_str());
  std::sort(eligible.begin(), eligible.end());
  return eligible;
}

Spool::ReadResult Spool::ReadThroughBuff(const std::string& path, std::stop_token stop) {
  const std::string dir = DirName(path), name = BaseName(path);
  uint64_t from = 0;
  {
    std::lock_guard lock(dirs_mu_);
    auto& progress = dirs_[dir].progress;
    if (auto it = progress.find(name); it != progress.end()) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && st.st_ino == it->second.inode &&
          static_cast<uint64_t>(st.st_size) >= it->second.offset) {
        from = it->second.offset;
      } else {
        progress.erase(it);  // another file by now
      }
    }
  }
  auto reader = common::LineReader::Open(path, from);
  if (!reader.ok()) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", reader.status());
    return ReadResult::kUnreadable;
  }
  const std::string direction = Direction(path);
  const int64_t bound = static_cast<int64_t>(5 / 0.15);  // pauses of 0 to 32 seconds
  uint64_t delivered = from;  // the file's bytes before this offset have been delivered
  MetricValues chunk;
  int read_errors = 0;
  for (;;) {
    bool overlong = false;
    auto line = reader->ReadLine(kMaxLineBytes, &overlong);
    if (!line.ok()) {
      log::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", line.status());
      if (++read_errors < kMaxReadErrors) continue;
      // The lines before the fault are good: deliver them, so later passes begin past them.
      if (!chunk.empty() && sendData(&chunk, direction, stop)) delivered = reader->offset();
      KeepProgress(path, from, delivered);
      return ReadResult::kUnreadable;
    }
    read_errors = 0;
    if (!line->has_value()) break;
    if (overlong) {
      ++unmarshal_failed_;
      log::WARNF("[receiver][ReadThroughBuff] line longer than %d bytes skipped: %s", kMaxLineBytes,
                 common::Excerpt(**line, 256));
      continue;
    }
    model::MetricValue* mv = chunk.Add();
    if (absl::Status st = model::MetricValueFromJson(**line, mv); !st.ok()) {
      chunk.RemoveLast();
      ++unmarshal_failed_;
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", **line,
                  st);
      continue;
    }
    if (chunk.size() < static_cast<int>(kChunk)) continue;
    const bool sent = sendData(&chunk, direction, stop);
    if (!sent && !persistentSend(&chunk, path, bound, stop)) {
      KeepProgress(path, from, delivered);
      return ReadResult::kUndelivered;
    }
    delivered = reader->offset();
    chunk.Clear();
    if (sent && !Pause(bound, stop)) {
      KeepProgress(path, from, delivered);
      return ReadResult::kUndelivered;
    }
  }
  if (!sendData(&chunk, direction, stop) && !persistentSend(&chunk, path, bound, stop)) {
    KeepProgress(path, from, delivered);
    return ReadResult::kUndelivered;
  }
  if (::remove(path.c_str()) != 0) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n",
                common::ErrnoError("remove " + path, errno));
  }
  Forget(dir, name);
  if (Pause(bound, stop)) {
    clock_.SleepFor(std::chrono::milliseconds(random_.Intn(1000)), stop);
  }
  return ReadResult::kDelivered;
}

void Spool::KeepProgress(const std::string& path, uint64_t from, uint64_t delivered) {
  if (delivered == from) return;  // nothing new: what is known still holds
  const std::string dir = DirName(path), name = BaseName(path);
  if (RewriteRest(path, delivered)) {
    std::lock_guard lock(dirs_mu_);
    dirs_[dir].progress.erase(name);
    return;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;  // gone meanwhile (retention)
  std::lock_guard lock(dirs_mu_);
  dirs_[dir].progress[name] = Progress{static_cast<uint64_t>(st.st_ino), delivered};
}

bool Spool::RewriteRest(const std::string& path, uint64_t offset) {
  // No writer appends to a file this old (see Claim), so the rest read here is all of it.
  const std::string tmp = DirName(path) + "/" + RestName(BaseName(path));
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    log::ERRORF("[cache][ReadThroughBuff] keep the undelivered rest of %s: %v\n", path,
                common::ErrnoError("open " + tmp, errno));
    ::close(in);
    return false;
  }
  absl::Status failure;
  std::string buf(64 * 1024, '\0');
  for (off_t pos = static_cast<off_t>(offset);;) {
    ssize_t n = ::pread(in, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = common::ErrnoError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    if (!common::WriteFully(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      failure = common::ErrnoError("write " + tmp, errno);
      break;
    }
    pos += n;
  }
  // The rest must be on disk before it replaces the file, or a crash could leave neither.
  if (failure.ok() && ::fsync(out) != 0) failure = common::ErrnoError("fsync " + tmp, errno);
  ::close(in);
  if (::close(out) != 0 && failure.ok()) failure = common::ErrnoError("close " + tmp, errno);
  if (failure.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failure = common::ErrnoError("rename " + tmp, errno);
  }
  if (!failure.ok()) {
    log::ERRORF("[cache][ReadThroughBuff] keep the undelivered rest of %s: %v\n", path, failure);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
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

bool Spool::persistentSend(MetricValues* values, const std::string& path, int64_t bound,
                           std::stop_token stop) {
  const std::string dir = DirName(path), direction = Direction(path);
  // Each look for a newer file also runs this directory's retention, so an outage of this
  // side's servers cannot grow its spool without bound.
  while (!checkLatestFileChange(dir)) {
    if (!common::IsExist(path)) return false;  // expired meanwhile: nothing left to send it for
    if (stop.stop_requested() || !Pause(bound, stop)) return false;
    if (sendData(values, direction, stop)) return true;
  }
  return false;
}

bool Spool::checkLatestFileChange(const std::string& dir) {
  std::vector<int64_t> files = getFileNameArr(dir);
  if (files.empty()) return false;
  std::lock_guard lock(dirs_mu_);
  return files.back() != dirs_[dir].latest;
}

}  // namespace agent::delivery
