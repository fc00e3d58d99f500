/*
 * RealRandom draws whole numbers from a 64-bit Mersenne Twister seeded once from
 * std::random_device, with a mutex around every use of the engine. It builds UUIDs from getrandom
 * bytes and falls back to the engine only when the kernel cannot supply all 16. FormatUuid4 stamps
 * the version and variant bits into the caller's array and writes the 36-character text.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cstring>

namespace agent::common {

RealRandom::RealRandom() {
  std::random_device rd;
  // Four random_device words go through seed_seq to fill the engine's whole state rather than a
  // single 32-bit seed.
  std::seed_seq seq{rd(), rd(), rd(), rd()};
  engine_.seed(seq);
}

int64_t RealRandom::Intn(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  // The distribution's bounds are inclusive, so Intn(6) yields 0 through 5.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
}

std::string RealRandom::Uuid4() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    // A failed or empty read stops the loop; a short read continues from where it stopped.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof b) {  // no entropy source: fall back to the seeded engine
    std::lock_guard lock(mu_);
    uint64_t hi = engine_(), lo = engine_();
    std::memcpy(b, &hi, 8);
    std::memcpy(b + 8, &lo, 8);
  }
  return FormatUuid4(b);
}

std::string FormatUuid4(uint8_t b[16]) {
  // This overwrites the high nibble of byte 6 with 4 (the version) and the top two bits of byte 8
  // with 10 (the variant), changing the caller's array.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 32 hex digits plus 4
    // dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

}  // namespace agent::common
