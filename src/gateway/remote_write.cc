// The write body, written by hand as protobuf wire bytes; the kept-alive libcurl connection that
// posts it; and what a store's answer means for the samples in it.
#include "gateway/remote_write.h"

#include <curl/curl.h>
#include <snappy.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>

namespace agent::gateway {
namespace {

// ---- protobuf wire format ----
// Tags of the fields written: (field number << 3) | wire type (0 varint, 1 fixed64, 2 bytes).
constexpr char kTagTimeseries = 0x0A;   // WriteRequest.timeseries = 1
constexpr char kTagMetadata = 0x1A;     // WriteRequest.metadata = 3
constexpr char kTagLabel = 0x0A;        // TimeSeries.labels = 1
constexpr char kTagSample = 0x12;       // TimeSeries.samples = 2
constexpr char kTagLabelName = 0x0A;    // Label.name = 1
constexpr char kTagLabelValue = 0x12;   // Label.value = 2
constexpr char kTagSampleValue = 0x09;  // Sample.value = 1 (fixed64)
constexpr char kTagSampleTime = 0x10;   // Sample.timestamp = 2
constexpr char kTagMetaType = 0x08;     // MetricMetadata.type = 1
constexpr char kTagMetaFamily = 0x12;   // MetricMetadata.metric_family_name = 2
// MetricMetadata.MetricType
constexpr uint8_t kTypeCounter = 1;
constexpr uint8_t kTypeGauge = 2;

size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) / 64; }

// A length-delimited field of `n` payload bytes, tag included.
size_t FieldSize(size_t n) { return 1 + VarintSize(n) + n; }

// proto3 leaves out a field holding its default: an empty string, a zero number. A double is
// left out only when all its bits are zero, so -0.0 is written (as the generated code does).
uint64_t DoubleBits(double v) { return std::bit_cast<uint64_t>(v); }

size_t LabelSize(const Label& l) {
  return (l.name.empty() ? 0 : FieldSize(l.name.size())) +
         (l.value.empty() ? 0 : FieldSize(l.value.size()));
}

size_t SampleSize(const Series& s) {
  return (DoubleBits(s.value) == 0 ? 0 : 9) +
         (s.timestamp_ms == 0 ? 0 : 1 + VarintSize(static_cast<uint64_t>(s.timestamp_ms)));
}

size_t TimeSeriesSize(const Series& s) {
  size_t n = FieldSize(SampleSize(s));
  for (const Label& l : s.labels) n += FieldSize(LabelSize(l));
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* PutBytes(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* PutTimeSeries(char* p, const Series& s, size_t size) {
  *p++ = kTagTimeseries;
  p = PutVarint(p, size);
  for (const Label& l : s.labels) {
    *p++ = kTagLabel;
    p = PutVarint(p, LabelSize(l));
    if (!l.name.empty()) p = PutBytes(p, kTagLabelName, l.name);
    if (!l.value.empty()) p = PutBytes(p, kTagLabelValue, l.value);
  }
  *p++ = kTagSample;
  p = PutVarint(p, SampleSize(s));
  if (const uint64_t bits = DoubleBits(s.value); bits != 0) {
    *p++ = kTagSampleValue;
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));  // little endian
  }
  if (s.timestamp_ms != 0) {
    *p++ = kTagSampleTime;
    p = PutVarint(p, static_cast<uint64_t>(s.timestamp_ms));
  }
  return p;
}

// The metric name of a series: the value of its "__name__" label, empty without one.
std::string_view NameOf(const Series& s) {
  for (const Label& l : s.labels) {
    if (l.name == "__name__") return l.value;
  }
  return {};
}

size_t MetadataSize(std::string_view name) { return 2 + FieldSize(name.size()); }

}  // namespace

void WriteEncoder::Encode(std::span<const Series> series, std::string* body) {
  // The metric names of known kind, each once, in the order of their first series. Most writes
  // carry many series per name, so a small hash table beats a search of the names seen.
  named_.clear();
  size_t buckets = 16;
  while (buckets < series.size() * 2) buckets *= 2;
  table_.assign(buckets, 0);
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < series.size(); ++i) {
    if (series[i].kind == SeriesKind::kUnknown) continue;
    const std::string_view name = NameOf(series[i]);
    if (name.empty()) continue;
    for (size_t b = hash(name) & (buckets - 1);; b = (b + 1) & (buckets - 1)) {
      if (table_[b] == 0) {
        table_[b] = static_cast<uint32_t>(i + 1);
        named_.push_back(static_cast<uint32_t>(i));
        break;
      }
      if (NameOf(series[table_[b] - 1]) == name) break;
    }
  }

  // Sizes first: a length-delimited field's length comes before its bytes.
  sizes_.resize(series.size());
  size_t total = 0;
  for (size_t i = 0; i < series.size(); ++i) {
    sizes_[i] = TimeSeriesSize(series[i]);
    total += FieldSize(sizes_[i]);
  }
  for (uint32_t i : named_) total += FieldSize(MetadataSize(NameOf(series[i])));

  raw_.resize(total);
  char* p = raw_.data();
  for (size_t i = 0; i < series.size(); ++i) p = PutTimeSeries(p, series[i], sizes_[i]);
  for (uint32_t i : named_) {
    const std::string_view name = NameOf(series[i]);
    *p++ = kTagMetadata;
    p = PutVarint(p, MetadataSize(name));
    *p++ = kTagMetaType;
    *p++ = static_cast<char>(series[i].kind == SeriesKind::kCounter ? kTypeCounter : kTypeGauge);
    p = PutBytes(p, kTagMetaFamily, name);
  }

  body->resize(snappy::MaxCompressedLength(raw_.size()));
  size_t n = 0;
  snappy::RawCompress(raw_.data(), raw_.size(), body->data(), &n);
  body->resize(n);
}

std::string EncodeWrite(std::span<const Series> series) {
  WriteEncoder encoder;
  std::string body;
  encoder.Encode(series, &body);
  return body;
}

// ---- judging an answer ----

namespace {

bool ContainsNoCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
         }) != text.end();
}

// Refusals tied to the samples in the write, recognised by the answer's text, since the status
// does not tell them apart from a store's own failure. Measured on Prometheus 2.42 (remote-write
// receiver on; the answer's whole body):
//   400 "out of order sample"              older than the newest sample of its series
//   400 "duplicate sample for timestamp"   another value at a stored timestamp
//   400 "out of bounds"                    before the writable range (no out-of-order window)
//   500 "too old sample"                   before the out-of-order window, when one is set
//   500 "label name \"host\" is not unique: invalid sample"   a label name twice
//   404 "remote write receiver needs to be enabled with --enable-feature=remote-write-receiver"
// A whole write is refused when one sample in it is: the good ones are not stored either.
// Prometheus 2.42 takes invalid metric and label names, unsorted labels and series without a
// name. VictoriaMetrics 1.79 answers 204 to all of the above (it keeps both samples of one
// timestamp, and drops samples outside its retention with a line in its own log), and 400 only
// to a body it cannot read ("...cannot decompress request with length 7: snappy: corrupt
// input") or a path it does not serve ("...unsupported path requested: ..."). The texts for
// invalid names are those of later Prometheus versions.
struct Refusal {
  std::string_view text;  // lower case
  std::string_view reason;
};
constexpr Refusal kRefusals[] = {
    {"out of order sample", "out_of_order"},
    {"out of bounds", "out_of_bounds"},
    {"duplicate sample for timestamp", "duplicate_timestamp"},
    {"too old sample", "too_old"},
    {"is not unique", "duplicate_label"},
    {"duplicate label", "duplicate_label"},
    {"invalid metric name", "invalid_label"},
    {"invalid label", "invalid_label"},
};

}  // namespace

Judgement Judge(const StoreAnswer& answer) {
  const int status = answer.status;
  if (status >= 200 && status < 300) return {Verdict::kStored, ""};
  if (status == 0) return {Verdict::kRetry, answer.timed_out ? "timeout" : "unreachable"};
  // VictoriaMetrics answers a write to a path it does not serve with 400 ("unsupported path
  // requested"): the URL is wrong, which the operator mends, and no reason to drop the samples.
  if (ContainsNoCase(answer.body, "unsupported path")) return {Verdict::kRetry, "4xx"};
  for (const Refusal& r : kRefusals) {
    if (ContainsNoCase(answer.body, r.text)) return {Verdict::kRefused, std::string(r.reason)};
  }
  switch (status) {
    case 429:  // too many requests
    case 408:  // the store's own time-out
      return {Verdict::kRetry, std::to_string(status)};
    // Every write at this address or with these credentials is turned away: the operator's
    // fault, to be mended, and no reason to drop the samples (Prometheus without its receiver
    // switched on answers 404 "remote write receiver needs to be enabled ...").
    case 401:
    case 403:
    case 404:
    case 405:
    case 407:
      return {Verdict::kRetry, "4xx"};
    default:
      break;
  }
  // Any other 4xx (413 included: halves of the write may pass) is about the write itself.
  if (status >= 400 && status < 500) return {Verdict::kRefused, "bad_request"};
  if (status >= 500 && status < 600) return {Verdict::kRetry, "5xx"};
  return {Verdict::kRetry, "other"};  // 1xx, 3xx (redirects are not followed)
}

// ---- the connection ----

namespace {

constexpr size_t kMaxBody = 4096;
// How often a transfer in progress looks at the abort flag.
constexpr int kPollMillis = 50;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t KeepBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * n;
  if (body->size() < kMaxBody) body->append(data, std::min(bytes, kMaxBody - body->size()));
  return bytes;  // the rest is read and dropped, so the connection stays usable
}

}  // namespace

struct StoreClient::Impl {
  StoreOptions options;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
};

StoreClient::StoreClient(const StoreOptions& options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  Impl& m = *impl_;
  m.options = options;
  // A multi handle around the one easy handle: it keeps the connection between posts and lets a
  // transfer wait in short slices, so an abort is seen within kPollMillis even while the store
  // is silent (curl's progress callback may wait a second between calls then).
  m.multi = curl_multi_init();
  m.easy = curl_easy_init();
  for (const char* h : {"Content-Encoding: snappy", "Content-Type: application/x-protobuf",
                        "X-Prometheus-Remote-Write-Version: 0.1.0",
                        "Expect:"}) {  // no "100-continue" round trip before large bodies
    m.headers = curl_slist_append(m.headers, h);
  }
  if (!options.bearer_token.empty()) {
    m.headers =
        curl_slist_append(m.headers, ("Authorization: Bearer " + options.bearer_token).c_str());
  }
  CURL* e = m.easy;
  curl_easy_setopt(e, CURLOPT_URL, m.options.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, m.headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, m.options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // No proxy from the environment (see the header); it also keeps tests on loopback whatever
  // the shell has set.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &KeepBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &m.body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m.error);
  if (!options.basic_user.empty() || !options.basic_password.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, m.options.basic_user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, m.options.basic_password.c_str());
  }
}

StoreClient::~StoreClient() {
  curl_multi_cleanup(impl_->multi);
  curl_easy_cleanup(impl_->easy);
  curl_slist_free_all(impl_->headers);
}

StoreAnswer StoreClient::Post(std::string_view body, std::chrono::steady_clock::time_point deadline,
                              const std::atomic<bool>& abort) {
  Impl& m = *impl_;
  StoreAnswer answer;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::steady_clock::duration>(m.options.timeout,
                                                    deadline - std::chrono::steady_clock::now()));
  if (left.count() <= 0) {
    answer.error = "deadline passed before the write";
    answer.timed_out = true;
    return answer;
  }
  if (m.multi == nullptr || m.easy == nullptr) {
    answer.error = "cannot set up a connection";
    return answer;
  }
  m.body.clear();
  m.error[0] = '\0';
  curl_easy_setopt(m.easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(m.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(m.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(m.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));

  curl_multi_add_handle(m.multi, m.easy);
  bool aborted = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* msg = curl_multi_info_read(m.multi, &queued);
      result = (msg != nullptr && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (abort.load(std::memory_order_relaxed)) {
      aborted = true;
      break;
    }
    curl_multi_poll(m.multi, nullptr, 0, kPollMillis, nullptr);
  }
  // Removing a transfer cut short also closes its connection; the next post opens a new one.
  curl_multi_remove_handle(m.multi, m.easy);

  if (aborted) {
    answer.error = "write cut short: gateway stopping";
    return answer;
  }
  if (result == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(m.easy, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    answer.body = std::move(m.body);
    return answer;
  }
  // No status counts without the whole answer: a store cut off mid-answer may not have stored.
  answer.timed_out = result == CURLE_OPERATION_TIMEDOUT;
  answer.error = m.error[0] != '\0' ? m.error : curl_easy_strerror(result);
  return answer;
}

}  // namespace agent::gateway
