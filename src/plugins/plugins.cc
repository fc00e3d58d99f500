// Plugin runs and schedulers.
#include "plugins/plugins.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "absl/strings/str_split.h"
#include "common/excerpt.h"
#include "common/format.h"
#include "common/parse.h"
#include "common/thread_name.h"
#include "exec/command.h"
#include "log/logger.h"
#include "model/json.h"
#include "plugins/script.h"

namespace agent::plugins {

using std::chrono::seconds;

// Returns a copy of the map taken under a shared lock, so several readers can hold it at once and
// the caller can walk the copy without holding any lock.
std::map<std::string, int64_t> PluginStats::GetCurrentLatencyMap() const {
  std::shared_lock lock(PluginLatencyMapLocker);
  return PluginLatencyMap;
}
std::map<std::string, int64_t> PluginStats::GetMaxLantencyMap() const {
  std::shared_lock lock(PluginMaxLatencyLocker);
  return PluginMaxLatencyMap;
}
std::map<std::string, int64_t> PluginStats::GetFailedNumMap() const {
  std::shared_lock lock(PluginFailedLatencyLocker);
  return PluginFailedLatencyMap;
}

// Records the last latency and raises the maximum when it is passed. For example, with a max of
// 120, a run of 80 sets the current value to 80 and leaves the max at 120, while a run of 150
// raises both to 150. Both locks are taken in one fixed order, current then max, and the log line
// is written after they are released.
void PluginStats::updateLatency(const std::string& name, int64_t millis) {
  {
    std::unique_lock current(PluginLatencyMapLocker);
    std::unique_lock max(PluginMaxLatencyLocker);
    PluginLatencyMap[name] = millis;
    auto it = PluginMaxLatencyMap.find(name);
    // The find lets a first run set the max for a name that has no entry yet.
    if (it == PluginMaxLatencyMap.end() || it->second < millis) PluginMaxLatencyMap[name] = millis;
  }
  log::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n",
             common::Excerpt(name, 256), millis);
}

// operator[] starts a new name at 0, so its first failure counts 1.
void PluginStats::updateFailedNum(const std::string& name) {
  std::unique_lock lock(PluginFailedLatencyLocker);
  ++PluginFailedLatencyMap[name];
}

std::map<std::string, int64_t> PluginStats::GetSkippedNumMap() const {
  std::shared_lock lock(skipped_mu_);
  return skipped_;
}

void PluginStats::updateSkippedNum(const std::string& name) {
  std::unique_lock lock(skipped_mu_);
  ++skipped_[name];
}

// Builds the plugin's heartbeat point, tagged with its metric name. PluginRun sends it with 0
// after a timeout and appends it with 1 after a good numeric run.
model::MetricValue generatePluginTimeoutPoint(int64_t pluginTimeoutCheck, const MonitorItem& plugin,
                                              const std::string& endpoint, int64_t timestamp) {
  model::MetricValue mv;
  mv.set_metric("sys.host.plugin.timeout");
  mv.set_endpoint(endpoint);
  mv.set_tags(common::Sprintf("plugin=%s", plugin.metricname()));
  mv.set_value(static_cast<double>(pluginTimeoutCheck));
  mv.set_timestamp(timestamp);
  mv.set_frequency(plugin.frequency());
  return mv;
}

// For example, 0 or -5 gives kDefaultFrequency, a value above kMaxFrequency gives kMaxFrequency,
// and any other value is kept.
int64_t ClampFrequency(int64_t seconds) {
  return seconds <= 0 ? kDefaultFrequency : std::min(seconds, kMaxFrequency);
}

int64_t ClampScriptTimeout(int64_t seconds) {
  return seconds <= 0 ? kDefaultScriptTimeout : std::min(seconds, kMaxScriptTimeout);
}

// Checks the caps before parsing, so an oversized output is refused before a tree is built. It
// then decodes the whole list at once and keeps only the non-null elements. On any error `values`
// stays empty, because decoding goes into a separate list first.
absl::Status DecodeNumericOutput(std::string_view out, MetricValues* values, size_t max_values) {
  values->Clear();
  if (absl::Status s = model::CheckJsonCaps(out, model::ValueListCaps(max_values)); !s.ok()) {
    return s;
  }
  model::JsonDocument doc;
  if (absl::Status s = doc.Parse(out); !s.ok()) return s;
  const model::JsonValue& root = doc.root();
  if (!root.IsArray()) return absl::InvalidArgumentError("json: output is not an array");
  MetricValues decoded;
  if (absl::Status s = model::MetricValuesFromJson(root, &decoded); !s.ok()) return s;
  // The list decoder reads a null entry as an empty value; a plugin's null stands for nothing.
  int i = 0;
  // `decoded` holds one entry per element, nulls included, so `i` follows the element's place. For
  // example, [null, {...}] decodes to two entries, and only decoded[1] is kept.
  for (const model::JsonValue& item : root.items()) {
    if (!item.IsNull()) values->Add(std::move(decoded[i]));
    ++i;
  }
  return absl::OkStatus();
}

// Decodes each non-null element on its own, with its place in the list for the error text. The
// first failure clears what was kept, so a partly good output yields nothing.
absl::Status DecodeTextOutput(std::string_view out, StringMetricValues* values, size_t max_values) {
  values->Clear();
  if (absl::Status s = model::CheckJsonCaps(out, model::ValueListCaps(max_values)); !s.ok()) {
    return s;
  }
  model::JsonDocument doc;
  if (absl::Status s = doc.Parse(out); !s.ok()) return s;
  const model::JsonValue& root = doc.root();
  if (!root.IsArray()) return absl::InvalidArgumentError("json: output is not an array");
  int index = 0;
  for (const model::JsonValue& item : root.items()) {
    // The place is counted before nulls are skipped, so the error for [null, 5] names entry 1.
    const int at = index++;
    if (item.IsNull()) continue;
    model::StringMetricValue mv;
    if (absl::Status s = model::StringMetricValueFromJson(item, at, &mv); !s.ok()) {
      values->Clear();
      return s;
    }
    *values->Add() = std::move(mv);
  }
  return absl::OkStatus();
}

// Makes an eventfd that the stop callback writes to, so that a wait on a running child can also
// watch for the agent stopping.
PluginRunner::PluginRunner(config::ConfigStore& config, common::Clock& clock,
                           common::Random& random, PluginStats& stats, delivery::Sender& sender,
                           std::stop_token stop)
    : config_(config),
      clock_(clock),
      random_(random),
      stats_(stats),
      sender_(sender),
      stop_(std::move(stop)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    // Runs then end at their own limit, not at once, when the agent stops.
    log::ERRORF("[plugins][PluginRunner] no stop descriptor: %s", std::strerror(errno));
    return;
  }
  // The callback captures the descriptor by value, not `this`. Writing 1 makes the eventfd
  // readable.
  on_stop_.emplace(stop_, [fd = stop_fd_] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

// Removing the stop callback first means it cannot write to the descriptor after it is closed.
PluginRunner::~PluginRunner() {
  on_stop_.reset();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// Sends a single heartbeat point with value 0, stamped with the current wall-clock second; the
// send result is ignored.
void PluginRunner::sendTimeoutPoint(const MonitorItem& plugin) {
  const int64_t now = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  MetricValues one;
  *one.Add() = generatePluginTimeoutPoint(0, plugin, config_.Get()->ip, now);
  (void)sender_.Send(&one);
}

// Runs one plugin from start to end. It pairs the script names with their checksums and refuses
// unplain names, then checks every script, runs the first one through its checked file handle and
// waits for it on this thread. Last, it handles the output as the report type says.
void PluginRunner::PluginRun(const MonitorItem& plugin) {
  const common::MonoTime start = clock_.Monotonic();
  const std::string& name = plugin.scriptname();
  // The destructor runs on every return, early failures included, so each attempt records a
  // latency. `name` refers into `plugin`, which outlives this object.
  struct LatencyOnExit {
    PluginRunner* self;
    const std::string& name;
    common::MonoTime start;
    ~LatencyOnExit() {
      self->stats_.updateLatency(name, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           self->clock_.Monotonic() - start)
                                           .count());
    }
  } latency{this, name, start};

  // jobId is used only to tag this run's log lines.
  const int jobId = static_cast<int>(random_.Intn(1000));
  // The scheduler's copy is clamped already; a direct caller's is clamped here, without a line.
  const int64_t timeout = ClampScriptTimeout(plugin.scripttimeout());
  // Holding this snapshot keeps dir, ip and the output caps fixed for the whole run, even when the
  // configuration changes meanwhile.
  const std::shared_ptr<const config::GlobalConfig> cfg = config_.Get();
  const std::string& dir = cfg->plugin.dir;

  // Files are paired with checksums by position, and only the first file is executed; for example,
  // "a.sh,lib.sh" with "m1,m2" checks both files and runs a.sh.
  std::vector<std::string> filenameList = absl::StrSplit(name, ',');
  std::vector<std::string> checksumList = absl::StrSplit(plugin.scriptmd5(), ',');
  // For example, "a,b" with a single checksum fails the run before any file is touched.
  if (filenameList.size() != checksumList.size()) {
    log::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    stats_.updateFailedNum(name);
    return;
  }
  // Refused before it names a file: a control byte has no place in a file name.
  for (const std::string& filename : filenameList) {
    if (!IsPlainName(filename)) {
      log::ERRORF("[plugins][PluginRun] refuse script name %s: not a plain file name",
                  common::Excerpt(filename, 256));
      stats_.updateFailedNum(name);
      return;
    }
  }
  const std::string abspath = PluginPath(dir, filenameList[0]);
  // Holds the heartbeat server's name: quoted escaped in every line below.
  const std::string shown = common::Excerpt(abspath, 512);

  std::error_code ec;
  MakePluginDirectory(dir, ec);
  if (ec) {
    log::ERROR("[plugins][PluginRun] check or create plugin dir failed:", ec.message());
    stats_.updateFailedNum(name);
    return;
  }
  // Only the first script's handle is kept; the handles of the others go away at the end of their
  // iteration.
  ScriptFile program;
  for (size_t i = 0; i < filenameList.size(); ++i) {
    absl::StatusOr<ScriptFile> file =
        checkScript(plugin.downloaddomainname(), dir, filenameList[i], checksumList[i]);
    if (!file.ok()) {
      // A refused owner or mode is the run's one line, and an error.
      if (absl::IsPermissionDenied(file.status())) {
        log::ERROR("[plugins][PluginRun] check script", common::Excerpt(filenameList[i], 256),
                   "failed:", file.status());
      } else {
        log::WARN("[plugins][PluginRun] check script", common::Excerpt(filenameList[i], 256),
                  "failed:", file.status());
      }
      stats_.updateFailedNum(name);
      return;
    }
    if (i == 0) program = std::move(*file);
  }

  exec::CommandSpec command;
  command.path = abspath;
  command.exec_fd = program.fd();  // the file whose bytes were checked, not the name
  command.capture_stderr = true;
  const int64_t cap_mb = cfg->plugin.max_output_mb;
  // Megabytes to bytes: 4 gives 4 << 20 = 4194304.
  command.output_cap = static_cast<size_t>(cap_mb) << 20;
  auto child = std::make_shared<exec::Child>();
  absl::Status started = child->Start(command);
  program = ScriptFile();  // the child has its copy
  if (absl::Status err = started; !err.ok()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", shown, err, jobId);
    stats_.updateFailedNum(name);
    return;
  }
  log::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", shown, jobId,
             timeout);
  // Waited for on this thread (a run slot of the pool): no thread is started per run.
  exec::RunResult r = exec::WaitHere(*child, seconds(timeout), jobId, stop_fd_);
  if (!r.err.ok()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", shown, r.err,
                jobId);
    stats_.updateFailedNum(name);
    return;
  }
  // A timeout counts as a failure and also sends the value-0 heartbeat point.
  if (r.isTimeout) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", shown, jobId);
    stats_.updateFailedNum(name);
    sendTimeoutPoint(plugin);
    return;
  }
  // Output on stderr is logged but does not fail the run; stdout is still decoded.
  if (std::string err = child->Stderr(); !err.empty()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", shown,
                common::Excerpt(err), jobId);
  }
  const std::string out = child->Stdout();
  const auto max_values = static_cast<size_t>(cfg->plugin.max_values);
  const int64_t now = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  // Report type 2 only logs success and drops the output, 0 decodes numeric values and 1 decodes
  // text values.
  switch (plugin.reporttype()) {
    case 2:
      log::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", shown, jobId);
      return;
    case 0: {
      MetricValues values;
      absl::Status err = DecodeNumericOutput(out, &values, max_values);
      // On a decode error this adds 0, since DecodeNumericOutput leaves `values` empty.
      stats_.PluginProcesNum.fetch_add(values.size());
      if (!err.ok()) {
        log::ERRORF(
            "[plugins][PluginRun] DecodeNumericOutput stdout of %s fail. error:%s stdout: \n%s",
            shown, err, common::Excerpt(out));
        stats_.updateFailedNum(name);
        return;
      }
      // Whatever the output gave for metric, endpoint, timestamp and frequency is replaced by the
      // plugin's own values and this run's second.
      for (model::MetricValue& mv : values) {
        mv.set_metric(plugin.metricname());
        mv.set_endpoint(cfg->ip);
        mv.set_timestamp(now);
        mv.set_frequency(plugin.frequency());
      }
      *values.Add() = generatePluginTimeoutPoint(1, plugin, cfg->ip, now);
      (void)sender_.Send(&values);
      if (sender_.GrayConfigured()) (void)sender_.SendGray(&values);
      return;
    }
    // Text output is sent through SendText with no heartbeat point; a decode error here is logged
    // without counting a failure.
    case 1: {
      StringMetricValues values;
      if (absl::Status err = DecodeTextOutput(out, &values, max_values); !err.ok()) {
        log::ERRORF(
            "[plugins][PluginRun] DecodeTextOutput stdout of %s fail. error:%s stdout: \n%s", shown,
            err, common::Excerpt(out));
        return;
      }
      for (model::StringMetricValue& mv : values) {
        mv.set_metric(plugin.metricname());
        mv.set_endpoint(cfg->ip);
        mv.set_timestamp(now);
      }
      (void)sender_.SendText(&values);
      return;
    }
    default:
      log::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

// Starts each body on a std::jthread, which passes its own stop token. When no thread can be made,
// std::system_error is thrown, and the pool catches it.
ThreadStarter RealThreads() {
  return [](std::function<void(std::stop_token)> body) { return std::jthread(std::move(body)); };
}

namespace {
// A worker that could not be created is tried again after this long.
constexpr seconds kRetryWorkers{60};
// The scheduler with nothing due wakes this often anyway (a bound for the clock seam's sleep).
constexpr seconds kIdleWake{3600};
}  // namespace

// max_concurrent is clamped to at least 1; for example, 0 gives one run slot. The stop callback
// sets stopping_ and wakes every waiter under mu_.
PluginPool::PluginPool(common::Clock& clock, common::Random& random, PluginStats& stats, Run run,
                       int64_t max_concurrent, std::stop_token stop, ThreadStarter threads)
    : clock_(clock),
      random_(random),
      stats_(stats),
      run_(std::move(run)),
      max_concurrent_(static_cast<int>(
          std::clamp<int64_t>(max_concurrent, 1, config::kMaxPluginMaxConcurrent))),
      threads_(std::move(threads)) {
  on_stop_.emplace(std::move(stop), [this] {
    std::lock_guard lock(mu_);
    stopping_ = true;
    Wake();
  });
}

// Sets stopping_ and wakes every waiter first, then drops the stop callback. It then takes the
// threads out under the lock and joins them outside it.
PluginPool::~PluginPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    Wake();
  }
  on_stop_.reset();
  // Joined outside the lock: the threads take it to see the stop.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_held_);
  }
  for (std::jthread& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Every caller shown holds mu_. request_stop signals the token the scheduler's current sleep was
// given, and notify_all wakes workers waiting for a job or for the stop.
void PluginPool::Wake() {
  wake_.request_stop();
  work_cv_.notify_all();
}

int PluginPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

int PluginPool::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

namespace {
// The plugin's period; items reach the pool clamped, a direct caller's 0 means the default.
int64_t PeriodOf(const PluginScheduler& p) { return ClampFrequency(p.Plugin().frequency()); }
}  // namespace

// The first due time is now plus a random offset plus one period, which spreads plugins added
// together. For example, a frequency of 60 with an offset of 17 first runs at 77 s.
void PluginPool::Add(const std::shared_ptr<PluginScheduler>& plugin) {
  const int64_t frequency = PeriodOf(*plugin);
  const int64_t offset = random_.Intn(frequency);
  log::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n",
             common::Excerpt(plugin->Plugin().scriptname(), 256), offset);
  std::lock_guard lock(mu_);
  // After a stop nothing is queued and no thread is started.
  if (stopping_) return;
  StartScheduler();
  plugin->due_ = clock_.Monotonic() + seconds(offset + frequency);
  Queue(plugin);
  // The scheduler may be sleeping until a later due time, so it is woken to sleep again until this
  // one.
  if (queue_.begin()->plugin == plugin) Wake();  // due before what the scheduler sleeps for
}

// Each insert gets a new order number, which breaks ties among equal due times by the order of
// insertion. Withdraw needs the same due time and order to find the entry.
void PluginPool::Queue(const std::shared_ptr<PluginScheduler>& p) {
  p->order_ = next_order_++;
  queue_.insert(Due{p->due_, p->order_, p});
}

// Erasing a key that is not queued does nothing. A run in progress finishes, but withdrawn_ stops
// it from repeating for a pending tick.
void PluginPool::Withdraw(const std::shared_ptr<PluginScheduler>& plugin) {
  std::lock_guard lock(mu_);
  plugin->withdrawn_ = true;
  plugin->pending_ = false;
  queue_.erase(Due{plugin->due_, plugin->order_, plugin});
}

// Called with mu_ held. If the thread cannot start, the flag stays false, so the next Add tries
// again. The new thread's loop first locks mu_, so it waits until the caller releases it.
void PluginPool::StartScheduler() {
  if (scheduler_started_) return;
  try {
    threads_held_.push_back(threads_([this](std::stop_token) {
      common::SetThreadName("plugin-sched");
      SchedulerLoop();
    }));
    scheduler_started_ = true;
  } catch (const std::system_error& e) {
    log::ERRORF(
        "[plugins][pool] cannot start the plugin scheduler: %s; trying again at the next "
        "sync",
        e.what());
  }
}

// Tops up to max_concurrent_ slots. On failure, the slots already made stay, and no further try is
// made until kRetryWorkers has passed.
void PluginPool::StartWorkers(common::MonoTime now) {
  if (workers_ >= max_concurrent_ || now < retry_workers_at_) return;
  try {
    while (workers_ < max_concurrent_) {
      threads_held_.push_back(threads_([this](std::stop_token) {
        common::SetThreadName("plugin-run");
        WorkerLoop();
      }));
      ++workers_;
    }
  } catch (const std::system_error& e) {
    retry_workers_at_ = now + kRetryWorkers;
    log::ERRORF(
        "[plugins][pool] cannot start a plugin run slot: %s; %d of %d slots, trying again "
        "in %d s",
        e.what(), workers_, max_concurrent_, kRetryWorkers.count());
  }
}

// Takes every due entry and moves its due time forward. It hands the entry to a free slot, or
// marks it pending when it is still running, or skips it when no slot is free. The skipped names
// are returned so that counting and logging can happen after the lock is released.
std::vector<std::string> PluginPool::DispatchDue(common::MonoTime now) {
  std::vector<std::shared_ptr<PluginScheduler>> skipped;
  std::vector<std::shared_ptr<PluginScheduler>> others;
  // Slots not busy and not already handed a run.
  int free = workers_ - busy_ - static_cast<int>(jobs_.size());
  while (!queue_.empty() && queue_.begin()->at <= now) {
    std::shared_ptr<PluginScheduler> p = queue_.extract(queue_.begin()).value().plugin;
    // The next tick keeps the phase; ticks missed while the scheduler was late are dropped.
    const seconds period(PeriodOf(*p));
    // For example, with a period of 60 s, due at 100 and now 250: 150/60 + 1 = 3, so the next due
    // time is 280, in the same phase as 100.
    p->due_ += period * ((now - p->due_) / period + 1);
    // A plugin never runs twice at once. pending_ asks its worker for one more run straight after
    // the current one, however many ticks it missed.
    if (p->running_) {
      p->pending_ = true;
      others.push_back(std::move(p));
    } else if (free > 0) {
      --free;
      p->running_ = true;
      jobs_.push_back(p);
      work_cv_.notify_one();
      others.push_back(std::move(p));
    } else {
      skipped.push_back(std::move(p));
    }
  }
  // The skipped go back first: at the next tie they come before those that ran.
  std::vector<std::string> names;
  names.reserve(skipped.size());
  // Queued first, the skipped ones get the lower order numbers.
  for (const auto& p : skipped) {
    names.push_back(p->Plugin().scriptname());
    Queue(p);
  }
  for (const auto& p : others) Queue(p);
  return names;
}

// Holds mu_ except while logging and sleeping. It sleeps until the earliest due time, or kIdleWake
// when the queue is empty, or sooner when a retry for missing slots is due.
void PluginPool::SchedulerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const common::MonoTime now = clock_.Monotonic();
    StartWorkers(now);
    std::vector<std::string> skipped = DispatchDue(now);
    common::MonoTime next = queue_.empty() ? now + kIdleWake : queue_.begin()->at;
    if (workers_ < max_concurrent_) next = std::min(next, retry_workers_at_);
    // A new source is made only once the old one has fired. The token is taken under the lock, so
    // a Wake that comes after the unlock still signals this sleep.
    if (wake_.stop_requested()) wake_ = std::stop_source();
    std::stop_token wake = wake_.get_token();
    const int slots = workers_;
    lock.unlock();
    for (const std::string& name : skipped) {
      stats_.updateSkippedNum(name);
      log::WARNF("[plugins][Schedule] srcipt: %s skipped: all %d run slots busy",
                 common::Excerpt(name, 256), slots);
    }
    if (next > now) clock_.SleepUntil(next, wake);
    lock.lock();
  }
}

// Each slot waits for a job or the stop. It runs the plugin with the lock released and logs
// exceptions so that the slot lives on. At the stop, a run in progress finishes before the slot
// leaves.
void PluginPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    std::shared_ptr<PluginScheduler> p = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    do {
      // Cleared under the lock before each run, so a tick that comes during this run sets it again
      // and brings exactly one more run.
      p->pending_ = false;
      lock.unlock();
      try {
        run_(p->Plugin());
      } catch (const std::exception& e) {
        log::ERRORF("[plugins][pool] run of %s failed: %s",
                    common::Excerpt(p->Plugin().scriptname(), 256), e.what());
      }
      lock.lock();
    } while (p->pending_ && !p->withdrawn_ && !stopping_);
    p->running_ = false;
    p->pending_ = false;
    --busy_;
  }
  // Still under the lock after the break.
  --workers_;
}

// The pool's run calls runner.PluginRun by reference, so the runner must outlive this set.
PluginSet::PluginSet(PluginRunner& runner, int64_t max_concurrent, ThreadStarter threads)
    : pool_(
          runner.clock(), runner.random(), runner.stats(),
          [&runner](const MonitorItem& item) { runner.PluginRun(item); }, max_concurrent,
          runner.stop(), std::move(threads)) {}

PluginSet::~PluginSet() = default;  // the pool stops and joins first

// A key already present is left as it was, even if its item has changed. Plugins_ keeps the item
// as given, while the scheduler gets a clamped copy. Only values above the maximum are logged.
void PluginSet::AddNewPlugins(const std::map<std::string, MonitorItem>& newPlugins) {
  for (const auto& [key, item] : newPlugins) {
    if (Plugins_.contains(key)) continue;
    Plugins_[key] = item;
    MonitorItem plugin = item;
    // A period must be positive: 0 and (our choice) a negative one mean the default, quietly.
    plugin.set_frequency(ClampFrequency(item.frequency()));
    plugin.set_scripttimeout(ClampScriptTimeout(item.scripttimeout()));
    if (item.frequency() > kMaxFrequency) {
      log::WARNF("[plugins][AddNewPlugins] plugin %s: Frequency %d out of range, using %d",
                 common::Excerpt(item.scriptname(), 256), item.frequency(), plugin.frequency());
    }
    if (item.scripttimeout() > kMaxScriptTimeout) {
      log::WARNF("[plugins][AddNewPlugins] plugin %s: ScriptTimeout %d out of range, using %d",
                 common::Excerpt(item.scriptname(), 256), item.scripttimeout(),
                 plugin.scripttimeout());
    }
    auto scheduler = std::make_shared<PluginScheduler>(std::move(plugin));
    pool_.Add(scheduler);
    PluginsWithScheduler_[key] = std::move(scheduler);
  }
}

// Takes the plugin out of the pool before dropping it from both maps; an unknown key does nothing.
// Once dropped, the key can be added again by AddNewPlugins.
void PluginSet::Withdraw(const std::string& key) {
  if (auto it = PluginsWithScheduler_.find(key); it != PluginsWithScheduler_.end()) {
    pool_.Withdraw(it->second);
    PluginsWithScheduler_.erase(it);
  }
  Plugins_.erase(key);
}

}  // namespace agent::plugins
