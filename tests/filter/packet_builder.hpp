#pragma once

// Builds raw IPv4 / IPv6 TCP packets as the queue hands them over.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/addr.hpp"

namespace postwick::filter::testpkt {

using Buf = std::vector<uint8_t>;

inline void put16(Buf& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// A packet from src:sport to dst:dport with a 20-byte TCP header, the given
// TCP flags, payload and sequence number. The address family follows src.
inline Buf Build(const IPAddr& src, const IPAddr& dst, uint16_t sport, uint16_t dport, uint8_t flags,
                 std::string_view payload = {}, uint32_t seq = 0) {
  Buf tcp(20, 0);
  put16(tcp, 0, sport);
  put16(tcp, 2, dport);
  put16(tcp, 4, static_cast<uint16_t>(seq >> 16));
  put16(tcp, 6, static_cast<uint16_t>(seq));
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  put16(tcp, 14, 64240);
  tcp.insert(tcp.end(), payload.begin(), payload.end());

  Buf b;
  if (!src.v6) {
    b.assign(20, 0);
    b[0] = 0x45;
    put16(b, 2, static_cast<uint16_t>(20 + tcp.size()));
    b[8] = 64;
    b[9] = 6;
    std::copy_n(src.bytes.begin(), 4, b.begin() + 12);
    std::copy_n(dst.bytes.begin(), 4, b.begin() + 16);
  } else {
    b.assign(40, 0);
    b[0] = 0x60;
    put16(b, 4, static_cast<uint16_t>(tcp.size()));
    b[6] = 6;
    b[7] = 64;
    std::copy(src.bytes.begin(), src.bytes.end(), b.begin() + 8);
    std::copy(dst.bytes.begin(), dst.bytes.end(), b.begin() + 24);
  }
  b.insert(b.end(), tcp.begin(), tcp.end());
  return b;
}

}  // namespace postwick::filter::testpkt
