// The write slots, and one call's series written in bounded writes: refused writes are halved
// until the refused samples stand alone, answers that may pass later end the call at once.
#include "gateway/writer.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/excerpt.h"
#include "log/logger.h"

namespace agent::gateway {

using Clock = std::chrono::steady_clock;

struct Writer::Slot {
  std::unique_ptr<StoreClient> client;  // made on the slot's first write
  WriteEncoder encoder;
  std::string body;
  // Finding samples sent twice in one call.
  std::vector<uint32_t> table;
  std::vector<uint8_t> dropped;
  std::vector<Series> unique;
};

// One Write: where it writes, until when, and what came of it so far.
struct Writer::Call {
  Slot& slot;
  Clock::time_point deadline;
  WriteOutcome& out;
  // The first refusal, for the one log line of the call.
  std::string refused_series;
  std::string refused_reason;
  int refused_status = 0;
};

namespace {

uint64_t Mix(uint64_t h, uint64_t v) {
  return h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
}

// Label names are left out: series of one call mostly share them, and SameSample compares all.
uint64_t SampleHash(const Series& s) {
  const std::hash<std::string_view> hash;
  uint64_t h = Mix(static_cast<uint64_t>(s.timestamp_ms), s.labels.size());
  for (const Label& l : s.labels) h = Mix(h, hash(l.value));
  return h;
}

bool SameSample(const Series& a, const Series& b) {
  return a.timestamp_ms == b.timestamp_ms && a.labels == b.labels;
}

// A store keeps both, or refuses the second, of two samples of one series at one timestamp; so
// of samples sent twice in one call (labels and timestamp alike) only the last is written.
// Returns `series` itself when there are none, the usual case, else the kept ones copied into
// `unique`. The other vectors are scratch space kept between calls.
std::span<const Series> WithoutResent(std::span<const Series> series, std::vector<uint32_t>& table,
                                      std::vector<uint8_t>& dropped, std::vector<Series>& unique) {
  size_t buckets = 16;
  while (buckets < series.size() * 2) buckets *= 2;
  table.assign(buckets, 0);  // 1 + index of the last sample seen of its kind, 0 empty
  dropped.assign(series.size(), 0);
  bool any = false;
  for (size_t i = 0; i < series.size(); ++i) {
    for (size_t b = SampleHash(series[i]) & (buckets - 1);; b = (b + 1) & (buckets - 1)) {
      if (table[b] == 0) {
        table[b] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (SameSample(series[table[b] - 1], series[i])) {
        dropped[table[b] - 1] = 1;
        table[b] = static_cast<uint32_t>(i + 1);
        any = true;
        break;
      }
    }
  }
  if (!any) return series;
  unique.clear();
  for (size_t i = 0; i < series.size(); ++i) {
    if (dropped[i] == 0) unique.push_back(series[i]);
  }
  return unique;
}

// The series as text for a log line: metric name and labels, bounded and escaped.
std::string SeriesText(const Series& s) {
  std::string text;
  for (const Label& l : s.labels) {
    if (!text.empty()) text += ',';
    text += l.name;
    text += '=';
    text += l.value;
  }
  return common::Excerpt(text, 200);
}

}  // namespace

Writer::Writer(StoreOptions options, size_t max_samples_per_write, size_t max_inflight,
               GatewayStats& stats)
    : options_(std::move(options)),
      max_samples_(std::max<size_t>(max_samples_per_write, 1)),
      stats_(stats) {
  for (size_t i = 0; i < max_inflight; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    free_.push_back(max_inflight - 1 - i);  // slot 0 handed out first
  }
}

Writer::~Writer() = default;

Writer::Lease::Lease(Lease&& other) noexcept : writer_(other.writer_), slot_(other.slot_) {
  other.writer_ = nullptr;
}

Writer::Lease::~Lease() {
  if (writer_ == nullptr) return;
  std::lock_guard lock(writer_->mu_);
  writer_->free_.push_back(slot_);
}

std::optional<Writer::Lease> Writer::TryAcquire() {
  std::lock_guard lock(mu_);
  if (stopping_.load() || free_.empty()) return std::nullopt;
  const size_t slot = free_.back();
  free_.pop_back();
  return Lease(this, slot);
}

void Writer::Stop() { stopping_ = true; }

void Writer::Abort() {
  stopping_ = true;
  abort_ = true;
}

size_t Writer::InFlight() const {
  std::lock_guard lock(mu_);
  return slots_.size() - free_.size();
}

WriteOutcome Writer::Write(Lease& lease, std::span<const Series> series,
                           Clock::time_point deadline) {
  WriteOutcome out;
  Slot& slot = *slots_[lease.slot_];
  if (slot.client == nullptr) slot.client = std::make_unique<StoreClient>(options_);
  Call call{slot, deadline, out, {}, {}, 0};
  series = WithoutResent(series, slot.table, slot.dropped, slot.unique);
  for (size_t at = 0; at < series.size(); at += max_samples_) {
    if (!WritePart(call, series.subspan(at, std::min(max_samples_, series.size() - at)))) break;
  }
  if (out.refused > 0) {
    // One line per call, however many samples a poisoned batch holds.
    log::WARN("store refused", out.refused, "samples for good, first:", call.refused_series,
              "answer", call.refused_status, call.refused_reason, out.first_refusal);
  }
  return out;
}

bool Writer::WritePart(Call& call, std::span<const Series> part) {
  StoreAnswer answer;
  if (!Post(call, part, &answer)) return false;
  const Judgement j = Judge(answer);
  const auto n = static_cast<int64_t>(part.size());
  switch (j.verdict) {
    case Verdict::kStored:
      call.out.stored += n;
      stats_.SamplesWritten(n);
      return true;
    case Verdict::kRetry:
      call.out.retry = true;
      call.out.retry_reason = answer.status != 0 ? "store answered " + std::to_string(answer.status)
                              : answer.timed_out ? "store timed out"
                                                 : "store unreachable: " + answer.error;
      return false;
    case Verdict::kRefused:
      break;
  }
  if (part.size() > 1) {
    // A store refuses a whole write for one bad sample in it: halve it until the bad samples
    // stand alone, so the good ones are stored (about 2 log2(n) posts for one bad sample).
    const size_t half = part.size() / 2;
    return WritePart(call, part.first(half)) && WritePart(call, part.subspan(half));
  }
  call.out.refused += 1;
  stats_.SamplesRefused(j.reason, 1);
  if (call.out.first_refusal.empty()) {
    call.out.first_refusal = common::Excerpt(answer.body, 200);
    call.refused_series = SeriesText(part.front());
    call.refused_reason = j.reason;
    call.refused_status = answer.status;
  }
  return true;
}

// One post of `part`; false, with the outcome set to retry, when the call must end before or
// during it.
bool Writer::Post(Call& call, std::span<const Series> part, StoreAnswer* answer) {
  if (abort_.load()) {
    call.out.retry = true;
    call.out.retry_reason = "gateway stopping";
    return false;
  }
  const auto start = Clock::now();
  if (start >= call.deadline) {
    call.out.retry = true;
    call.out.retry_reason = "deadline passed";
    return false;
  }
  call.slot.encoder.Encode(part, &call.slot.body);
  stats_.WritesInFlight(1);
  *answer = call.slot.client->Post(call.slot.body, call.deadline, abort_);
  stats_.WritesInFlight(-1);
  if (abort_.load() && answer->status == 0) {
    // Cut short by us: no answer of the store's to count.
    call.out.retry = true;
    call.out.retry_reason = "gateway stopping";
    return false;
  }
  stats_.WriteTook(std::chrono::duration<double>(Clock::now() - start).count());
  stats_.StoreAnswered(answer->status != 0 ? std::to_string(answer->status)
                       : answer->timed_out ? "timeout"
                                           : "unreachable");
  return true;
}

}  // namespace agent::gateway
