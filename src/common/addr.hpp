#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postwick {

// An IPv4 or IPv6 address as raw bytes in network order.
struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IPAddr V4(const uint8_t* b4);
  static IPAddr V6(const uint8_t* b16);

  // True for ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // True when the address is IPv4 or IPv4-mapped IPv6.
  bool Is4Family() const { return !v6 || IsV4Mapped(); }
  // The IPv4 form of an IPv4 or IPv4-mapped address (unchanged otherwise).
  IPAddr Unmap() const;

  bool operator==(const IPAddr&) const = default;
};

// Canonical text: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952
// (lower case, longest run of two or more zero groups compressed, the
// leftmost on a tie) for every other IPv6 address.
std::string AddrText(const IPAddr& addr);
std::string IPv4Text(const uint8_t* b4);
std::string IPv6Text(const uint8_t* b16);

// Parses a plain IPv4 or IPv6 address (no zone, no prefix length, no port).
std::optional<IPAddr> ParseIP(std::string_view text);

// host:port, with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// Splits "host:port" or "[v6]:port"; nullopt when there is no port part.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace postwick
