// A consistent-hash ring: each member owns points at the CRC-32 (IEEE) of "<i><member>" for
// i = 0..points-1; a key belongs to the member owning the first point strictly above the key's
// CRC-32, or the lowest point when none lies above.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::common {

uint32_t Crc32(std::string_view data);

class HashRing {
 public:
  explicit HashRing(int points_per_member = 20) : points_(points_per_member) {}
  // Where two points fall on the same position, the member added later owns it.
  void Add(const std::string& member);
  absl::StatusOr<std::string> Get(std::string_view key) const;
  bool empty() const { return ring_.empty(); }

 private:
  struct Point {
    uint32_t pos;
    uint32_t seq;  // order of adding, for ties
    std::string member;
  };
  void Sort() const;

  int points_;
  uint32_t seq_ = 0;
  mutable bool sorted_ = true;
  mutable std::vector<Point> ring_;
};

}  // namespace agent::common
