/*
 * Decodes raw IP packets into smtpPacket records. parsePacket picks IPv4 or IPv6 by the version
 * nibble, and each finds the TCP header and passes it with the addresses and IP-level length to
 * parseTCP. makeConnKey widens the addresses to 16 bytes for the table key that connKeyHash
 * hashes. containsMailFrom, isNullSender and countRcptTo share one colon-anchored scan and differ
 * only in when their callback stops it.
 */
#include "filter/packet.hpp"

#include <cstring>

namespace postwick::filter {

namespace {

constexpr uint8_t protoTCP = 6;
constexpr uint8_t ext6HopByHop = 0;
constexpr uint8_t ext6Routing = 43;
constexpr uint8_t ext6Fragment = 44;
constexpr uint8_t ext6Auth = 51;
constexpr uint8_t ext6DestOpts = 60;
constexpr size_t ext6MinHeader = 8;
constexpr uint16_t ipv4FragOffsetMask = 0x1fff;  // of bytes 6-7; the top three bits are flags
constexpr uint16_t ipv6FragOffsetMask = 0xfff8;  // of bytes 2-3 of the fragment header, in 8-byte units
constexpr size_t ipv4MinHeader = 20;
constexpr size_t ipv6Header = 40;
constexpr size_t tcpMinHeader = 20;

// Network byte order: the first byte is the high one.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Final mixer of MurmurHash3's 64-bit variant.
inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

void to16(const IPAddr& a, std::array<uint8_t, 16>& out) {
  if (a.v6) {
    out = a.bytes;
    return;
  }
  out.fill(0);
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, a.bytes.data(), 4);
}

// Only a-z are folded, so 'm' (109) becomes 'M' (77) and every other byte, including non-ASCII, is
// compared unchanged.
inline uint8_t upper(uint8_t b) { return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : b; }

// matchAt without the bounds check, for offsets the caller has checked.
inline bool matchFits(const uint8_t* p, std::string_view pattern) {
  for (size_t j = 0; j < pattern.size(); ++j)
    if (upper(p[j]) != static_cast<uint8_t>(pattern[j])) return false;
  return true;
}

// Calls found(i) for every offset i at which pattern, whose last character
// is ':', matches the payload, in ascending order, until found returns true.
// Colons are rare in mail data, so memchr passes over most of it at once.
template <class Found>
bool forEachMatch(Bytes payload, std::string_view pattern, Found found) {
  const size_t n = pattern.size();
  if (payload.size() < n) return false;
  const uint8_t* p = payload.data();
  const uint8_t* end = p + payload.size();
  // The colon cannot lie before offset n-1, or the pattern would start before the payload. For
  // "MAIL FROM:<a>" (n = 10) the colon at 9 gives i = 0.
  for (const uint8_t* c = p + n - 1; c < end; ++c) {
    c = static_cast<const uint8_t*>(std::memchr(c, ':', static_cast<size_t>(end - c)));
    if (!c) break;
    const size_t i = static_cast<size_t>(c - p) - (n - 1);
    if (matchFits(p + i, pattern) && found(i)) return true;
  }
  return false;
}

}  // namespace

// Each 8-byte word is mixed into the running value in turn. Both ports share one word, so source
// port 40000 and destination 25 give 2621440025.
size_t connKeyHash::operator()(const connKey& k) const noexcept {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  const uint8_t* s = k.src.data();
  const uint8_t* d = k.dst.data();
  h = fmix64(h ^ load64(s));
  h = fmix64(h ^ load64(s + 8));
  h = fmix64(h ^ load64(d));
  h = fmix64(h ^ load64(d + 8));
  h = fmix64(h ^ (uint64_t{k.srcPort} << 16 | k.dstPort));
  return static_cast<size_t>(h);
}

// Twenty bytes are checked here for either version; parseIPv6 then requires its own forty.
std::optional<smtpPacket> parsePacket(Bytes data) {
  if (data.size() < ipv4MinHeader) return std::nullopt;
  switch (data[0] >> 4) {
    case 4: return parseIPv4(data);
    case 6: return parseIPv6(data);
    default: return std::nullopt;
  }
}

std::optional<smtpPacket> parseIPv4(Bytes data) {
  if (data.size() < ipv4MinHeader) return std::nullopt;
  // Header length is in 32-bit words: a first byte of 0x45 gives 5 × 4 = 20 bytes.
  size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
  if (ihl < ipv4MinHeader || ihl > data.size()) return std::nullopt;
  if (data[9] != protoTCP) return std::nullopt;
  // Only a nonzero offset is refused, so a first fragment with more fragments to come is still
  // decoded.
  if ((be16(&data[6]) & ipv4FragOffsetMask) != 0) return std::nullopt;
  // The length is taken from the header, not from the buffer's size.
  int64_t totalLen = be16(&data[2]);
  return parseTCP(data.subspan(ihl), IPAddr::V4(&data[12]), IPAddr::V4(&data[16]), totalLen);
}

std::optional<smtpPacket> parseIPv6(Bytes data) {
  if (data.size() < ipv6Header) return std::nullopt;
  uint8_t next = data[6];
  size_t offset = ipv6Header;
  for (size_t walked = 0; next != protoTCP; ++walked) {
    if (walked == maxIPv6ExtensionHeaders || data.size() - offset < ext6MinHeader) return std::nullopt;
    const uint8_t* h = &data[offset];
    size_t len = 0;
    switch (next) {
      case ext6HopByHop:
      case ext6Routing:
      // A length byte of 0 gives an 8-byte header.
      case ext6DestOpts: len = (size_t{h[1]} + 1) * 8; break;
      case ext6Fragment:
        if ((be16(h + 2) & ipv6FragOffsetMask) != 0) return std::nullopt;
        len = ext6MinHeader;
        break;
      // A length byte of 4 gives (4 + 2) × 4 = 24 bytes.
      case ext6Auth: len = (size_t{h[1]} + 2) * 4; break;
      default: return std::nullopt;
    }
    if (len > data.size() - offset) return std::nullopt;
    next = h[0];
    offset += len;
  }
  // The payload length excludes the fixed 40-byte header, which is added back here.
  int64_t totalLen = int64_t{be16(&data[4])} + 40;
  return parseTCP(data.subspan(offset), IPAddr::V6(&data[8]), IPAddr::V6(&data[24]), totalLen);
}

std::optional<smtpPacket> parseTCP(Bytes segment, const IPAddr& src, const IPAddr& dst, int64_t totalLen) {
  if (segment.size() < tcpMinHeader) return std::nullopt;
  smtpPacket pkt;
  pkt.srcIP = src;
  pkt.dstIP = dst;
  pkt.srcPort = be16(&segment[0]);
  pkt.dstPort = be16(&segment[2]);
  pkt.flags = segment[13];
  pkt.seq = be32(&segment[4]);
  pkt.totalLen = totalLen;
  // The data offset is the top nibble of byte 12 in 32-bit words: 0x50 gives 20 bytes.
  size_t dataOffset = static_cast<size_t>(segment[12] >> 4) * 4;
  // A data offset of 0 or past the buffer leaves the payload empty, while ports, flags and
  // sequence are still returned.
  if (dataOffset > 0 && dataOffset <= segment.size()) pkt.tcpPayload = segment.subspan(dataOffset);
  return pkt;
}

connKey makeConnKey(const smtpPacket& pkt) {
  connKey k;
  to16(pkt.srcIP, k.src);
  to16(pkt.dstIP, k.dst);
  k.srcPort = pkt.srcPort;
  k.dstPort = pkt.dstPort;
  return k;
}

bool matchAt(Bytes payload, size_t i, std::string_view pattern) noexcept {
  // Testing i first keeps the subtraction from wrapping when i lies past the end.
  if (i > payload.size() || payload.size() - i < pattern.size()) return false;
  return matchFits(payload.data() + i, pattern);
}

static_assert(mailFromPattern.back() == ':' && rcptToPattern.back() == ':');

bool containsMailFrom(Bytes payload) noexcept {
  // Stops at the first match.
  return forEachMatch(payload, mailFromPattern, [](size_t) { return true; });
}

bool isNullSender(Bytes payload) noexcept {
  const uint8_t* p = payload.data();
  const size_t len = payload.size();
  // For "MAIL FROM: <>" the match at 0 skips one space to offset 11 and finds '<' and '>'. A
  // non-null sender lets the scan go on to a later MAIL FROM in the same payload.
  return forEachMatch(payload, mailFromPattern, [&](size_t i) {
    size_t k = i + mailFromPattern.size();
    while (k < len && (p[k] == ' ' || p[k] == '\t')) ++k;
    return k + 1 < len && p[k] == '<' && p[k + 1] == '>';
  });
}

// "RCPT TO:" cannot overlap itself, so every match is a separate command.
int countRcptTo(Bytes payload) noexcept {
  int count = 0;
  // Returning false keeps the scan going, so every match is counted.
  forEachMatch(payload, rcptToPattern, [&](size_t) {
    ++count;
    return false;
  });
  return count;
}

}  // namespace postwick::filter
