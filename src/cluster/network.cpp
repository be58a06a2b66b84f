/*
 * Implements prefix matching and CIDR parsing for Network. ParseCIDR masks the address to its
 * prefix, so Contains only compares the first bits bits of the candidate against the stored
 * address, byte by byte.
 */
#include "cluster/network.hpp"

#include <cstdint>

namespace postwick::cluster {

namespace {

// True when the first bits bits of a and b are equal.
bool prefixEqual(const uint8_t* a, const uint8_t* b, int bits) {
  int full = bits / 8;
  for (int i = 0; i < full; ++i)
    if (a[i] != b[i]) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  // Keeps the top rest bits of the partial byte: for bits 20, full is 2 and rest is 4, so mask
  // 0xf0 compares the high nibble of the third byte.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

bool Network::Contains(const IPAddr& a) const {
  if (!addr.v6) {
    if (!a.Is4Family()) return false;
    IPAddr v4 = a.Unmap();
    return prefixEqual(v4.bytes.data(), addr.bytes.data(), bits);
  }
  if (a.Is4Family()) return false;
  return prefixEqual(a.bytes.data(), addr.bytes.data(), bits);
}

std::string Network::Text() const {
  std::string out = addr.v6 ? IPv6Text(addr.bytes.data()) : IPv4Text(addr.bytes.data());
  out += '/';
  out += std::to_string(bits);
  return out;
}

std::optional<Network> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);

  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  // Rejects "/08" but still accepts a lone "/0".
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }

  auto ip = ParseIP(addrText);
  if (!ip) return std::nullopt;
  int width = ip->v6 ? 128 : 32;
  if (bits > width) return std::nullopt;

  Network n;
  n.addr = *ip;
  n.bits = bits;
  int bytes = width / 8;
  for (int i = 0; i < bytes; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    n.addr.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(n.addr.bytes[i] & (0xff << (8 - keep)));
  }
  return n;
}

}  // namespace postwick::cluster
