// Which hosts a group of answers is for: the `Hosts` list of a group file, with exact addresses,
// CIDR blocks (IPv4 and IPv6) and "*". Pure functions of address text, so any address may be
// given to them in tests.
//
// An IPv4 address written as IPv4-mapped IPv6 ("::ffff:10.1.2.3") is the IPv4 address: the
// same host must not fall into different groups by how its address was written. IPv4 entries
// match IPv4 addresses only and IPv6 entries IPv6 addresses only, so "::/0" is "every IPv6
// host", not every host. A request address that is no address at all matches "*" alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::tools {

// An address in 16 bytes: IPv4 in the first four, the rest zero.
struct HostAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};

  bool operator==(const HostAddress&) const = default;
  // IPv4 first, then by bytes: the order "/hosts" lists agents in.
  bool operator<(const HostAddress& o) const { return v4 != o.v4 ? v4 : bytes < o.bytes; }
};

// The address in `text` (IPv4 dotted quad or IPv6, IPv4-mapped IPv6 made IPv4); absent for
// anything else, including a zone suffix ("fe80::1%eth0") and surrounding blanks.
std::optional<HostAddress> ParseHostAddress(std::string_view text);
// The canonical text of an address (inet_ntop's form).
std::string HostAddressText(const HostAddress& a);

class HostSelector {
 public:
  // At most this many entries in one `Hosts` list.
  static constexpr size_t kMaxEntries = 10000;

  // Entries: "*", an address, or "address/bits" (0..32 for IPv4, 0..128 for IPv6). Anything
  // else is an error naming the entry, so a typo does not silently leave hosts out.
  static absl::StatusOr<HostSelector> Parse(const std::vector<std::string>& entries);

  bool Matches(const std::optional<HostAddress>& addr) const;
  bool everyone() const { return everyone_; }
  // The entries it was made of.
  size_t entries() const { return entries_; }

 private:
  struct Block {
    HostAddress base;  // host bits cleared
    int bits = 0;
  };
  bool everyone_ = false;
  size_t entries_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace agent::tools
