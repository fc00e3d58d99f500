/*
 * Keeps the ring as a vector of points that Add appends to unsorted; Get sorts it lazily on the
 * first lookup after a change, which is why Sort, the vector and the sorted flag are mutable under
 * a const Get. Crc32 wraps zlib's crc32 started from a zero seed.
 */
#include "common/hash_ring.h"

#include <zlib.h>

#include <algorithm>

namespace agent::common {

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void HashRing::Add(const std::string& member) {
  ++seq_;
  for (int i = 0; i < points_; ++i) {
    // Point i of member "node" hashes "0node", "1node" and so on; adding the same member again
    // adds a second set of points with a higher seq.
    ring_.push_back(Point{Crc32(std::to_string(i) + member), seq_, member});
  }
  sorted_ = false;
}

void HashRing::Sort() const {
  if (sorted_) return;
  // By position; on a tie the later member comes first, so it is the one found.
  std::sort(ring_.begin(), ring_.end(), [](const Point& a, const Point& b) {
    // Points are ordered by position only in the comparison; the seq tie-break puts the later
    // member first, so upper_bound lands on it.
    return a.pos != b.pos ? a.pos < b.pos : a.seq > b.seq;
  });
  sorted_ = true;
}

absl::StatusOr<std::string> HashRing::Get(std::string_view key) const {
  if (ring_.empty()) return absl::NotFoundError("empty circle");
  Sort();
  uint32_t pos = Crc32(key);
  // upper_bound finds the first point strictly above pos, so a key whose CRC equals a point's
  // position goes to the next point, not to that one.
  auto it = std::upper_bound(ring_.begin(), ring_.end(), pos,
                             [](uint32_t p, const Point& pt) { return p < pt.pos; });
  // Past the highest point the search wraps: a key whose CRC exceeds every point's position goes
  // to the owner of the lowest point.
  if (it == ring_.end()) it = ring_.begin();
  return it->member;
}

}  // namespace agent::common
