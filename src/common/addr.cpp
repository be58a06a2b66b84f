/*
 * Holds IP addresses as 4 or 16 raw bytes with a family flag and converts them to and from text.
 * Parsing goes through inet_pton, with the family chosen by whether a colon is present. Printing
 * is done by hand: dotted decimal for IPv4 and compressed lowercase hex for IPv6, while AddrText
 * prints IPv4-mapped addresses in dotted form. JoinHostPort and SplitHostPort put an IPv6 host in
 * brackets and take it out again.
 */
#include "common/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace postwick {

IPAddr IPAddr::V4(const uint8_t* b4) {
  IPAddr a;
  a.v6 = false;
  std::memcpy(a.bytes.data(), b4, 4);
  return a;
}

IPAddr IPAddr::V6(const uint8_t* b16) {
  IPAddr a;
  a.v6 = true;
  std::memcpy(a.bytes.data(), b16, 16);
  return a;
}

bool IPAddr::IsV4Mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  // Mapped form is ten zero bytes, then two 0xff bytes, then the IPv4 address, as in
  // ::ffff:192.0.2.1.
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (IsV4Mapped()) return V4(bytes.data() + 12);
  return *this;
}

std::string IPv4Text(const uint8_t* b) {
  char buf[16];
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (i) buf[n++] = '.';
    if (v >= 100) buf[n++] = char('0' + v / 100);
    // Leading zeros are dropped: 7 prints as "7", and 200 prints as "200" because its tens digit
    // is written once the hundreds digit is.
    if (v >= 10) buf[n++] = char('0' + v / 10 % 10);
    buf[n++] = char('0' + v % 10);
  }
  return std::string(buf, n);
}

std::string IPv6Text(const uint8_t* b) {
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // Longest run of at least two zero groups; the first one wins a tie.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is never compressed: 2001:db8:0:1:1:1:1:1 keeps its 0.
  if (bestLen < 2) best = -1;

  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No separator before the first group or directly after "::", which already supplied both
    // colons.
    if (i != 0 && !(best >= 0 && i == best + bestLen)) out += ':';
    uint16_t v = w[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      // Hex digits are printed without leading zeros but always at least one, so 0x0db8 prints as
      // "db8" and 0 as "0".
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

std::string AddrText(const IPAddr& addr) {
  if (!addr.v6) return IPv4Text(addr.bytes.data());
  if (addr.IsV4Mapped()) return IPv4Text(addr.bytes.data() + 12);
  return IPv6Text(addr.bytes.data());
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // The 45-character limit leaves room in buf for the terminator that inet_pton needs.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t raw[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, raw) == 1) return IPAddr::V4(raw);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, buf, raw) == 1) return IPAddr::V6(raw);
  return std::nullopt;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

std::optional<HostPort> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A bare IPv6 address has more than one colon and no brackets: no port.
  if (s.find(':') != colon) return std::nullopt;
  return HostPort{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

}  // namespace postwick
