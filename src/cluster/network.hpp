#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/addr.hpp"

namespace postwick::cluster {

// An IP network: an address with every bit past the prefix length cleared.
struct Network {
  IPAddr addr;  // masked; IPv4 networks keep their four bytes in front
  int bits = 0;

  // An IPv4 address, also in IPv4-mapped IPv6 form, can only lie in an IPv4
  // network; any other IPv6 address only in an IPv6 network. Within a family
  // the first bits bits must match. No allocation.
  bool Contains(const IPAddr& a) const;

  // "192.0.2.0/24", "2001:db8::/32".
  std::string Text() const;

  bool operator==(const Network&) const = default;
};

// Parses "<address>/<prefix length>": a plain IPv4 or IPv6 address (no zone),
// then a decimal length without sign or leading zero, at most 32 for IPv4 and
// 128 for IPv6. The address is masked to the prefix. A bare address without
// "/" does not parse.
std::optional<Network> ParseCIDR(std::string_view text);

}  // namespace postwick::cluster
