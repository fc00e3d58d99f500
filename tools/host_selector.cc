/*
 * Turns address text into a 16-byte HostAddress and back into canonical text, folding IPv4-mapped
 * IPv6 into IPv4. HostSelector::Parse turns a Hosts list into blocks whose host bits are cleared
 * once. Matches therefore needs only a byte compare of the whole prefix bytes and one masked
 * compare of the partial byte. It skips blocks of the other family.
 */
#include "host_selector.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "common/excerpt.h"

namespace agent::tools {
namespace {

// Clears every bit past the first `bits`.
void Mask(std::array<uint8_t, 16>& b, int bits) {
  // For bits = 20, bytes 0 and 1 stay, byte 2 keeps its top 4 bits (& 0xf0), and bytes 3 to 15
  // become 0.
  for (int i = 0; i < 16; ++i) {
    const int keep = bits - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
}

}  // namespace

std::optional<HostAddress> ParseHostAddress(std::string_view text) {
  // inet_pton wants a terminated string; no address text is longer than this.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // One more byte than the longest text accepted, for the terminator.
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  HostAddress a;
  if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

std::string HostAddressText(const HostAddress& a) {
  // Zeroed, so a failed inet_ntop yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  return buf;
}

absl::StatusOr<HostSelector> HostSelector::Parse(const std::vector<std::string>& entries) {
  // Checked before any entry is looked at.
  if (entries.size() > kMaxEntries) {
    return absl::InvalidArgumentError("Hosts: " + std::to_string(entries.size()) +
                                      " entries, at most " + std::to_string(kMaxEntries));
  }
  HostSelector s;
  // Counts every entry, including "*", which adds no block.
  s.entries_ = entries.size();
  for (const std::string& e : entries) {
    if (e == "*") {
      s.everyone_ = true;
      continue;
    }
    auto bad = [&e](const char* why) {
      return absl::InvalidArgumentError("Hosts: entry " + common::Excerpt(e, 64) + " " + why);
    };
    const std::string_view text(e);
    const size_t slash = text.find('/');
    // With no slash, substr(0, npos) is the whole entry.
    const std::optional<HostAddress> addr = ParseHostAddress(text.substr(0, slash));
    if (!addr) return bad("is not \"*\", an address or address/bits");
    Block b{*addr, addr->v4 ? 32 : 128};
    if (slash != std::string_view::npos) {
      const std::string_view digits = text.substr(slash + 1);
      int bits = -1;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
          end != digits.data() + digits.size() || bits < 0 || bits > b.bits) {
        return bad(addr->v4 ? "has a prefix length outside 0..32"
                            : "has a prefix length outside 0..128");
      }
      b.bits = bits;
    }
    Mask(b.base.bytes, b.bits);
    s.blocks_.push_back(b);
  }
  return s;
}

bool HostSelector::Matches(const std::optional<HostAddress>& addr) const {
  if (everyone_) return true;
  if (!addr) return false;
  for (const Block& b : blocks_) {
    if (b.base.v4 != addr->v4) continue;
    // For /20, whole = 2 bytes are compared and rest = 4 gives mask 0xf0 on byte 2. For /0, zero
    // bytes compare equal and rest is 0, so every address of that family matches.
    const int whole = b.bits / 8;
    if (std::memcmp(b.base.bytes.data(), addr->bytes.data(), static_cast<size_t>(whole)) != 0) {
      continue;
    }
    const int rest = b.bits % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((addr->bytes[whole] & mask) == b.base.bytes[whole]) return true;
  }
  return false;
}

}  // namespace agent::tools
