/*
 * Builds reply segments with BuildSegment, decodes them with parsePacket and checks every field
 * against what was asked for. The checksums are then checked independently: onesSum over the
 * pseudo header and segment must fold to 0xffff, and the IPv4 header must sum the same way on its
 * own. The second test changes one payload byte in a built segment, sees the sum break, and
 * expects FixTCPChecksum to restore it using the decoded packet's offsets.
 */
#include "filter/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postwick::filter {
namespace {

// One's complement sum of 16-bit words, folded: 0xffff over a region whose
// checksum is right.
uint16_t onesSum(const std::vector<uint8_t>& words) {
  uint32_t acc = 0;
  for (size_t i = 0; i + 1 < words.size(); i += 2) acc += uint32_t{words[i]} << 8 | words[i + 1];
  // An odd trailing byte counts as the high half of a last word padded with zero.
  if (words.size() % 2) acc += uint32_t{words.back()} << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The pseudo header as RFC 793 / RFC 8200 lay it out, then the segment.
std::vector<uint8_t> checksummed(const std::vector<uint8_t>& packet, bool v6) {
  // Assumes a bare fixed IP header with no options or extension headers, which is what
  // BuildSegment's output is treated as here.
  const size_t ipLen = v6 ? 40 : 20;
  const size_t tcpLen = packet.size() - ipLen;
  std::vector<uint8_t> b;
  if (v6) {
    b.insert(b.end(), packet.begin() + 8, packet.begin() + 40);
    // IPv6 pseudo header: both addresses, a 32-bit TCP length, three zero bytes and next header 6.
    b.insert(b.end(), {0, 0, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen), 0, 0, 0, 6});
  } else {
    b.insert(b.end(), packet.begin() + 12, packet.begin() + 20);
    // IPv4 pseudo header: both addresses, a zero byte, protocol 6 and a 16-bit TCP length.
    b.insert(b.end(), {0, 6, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen)});
  }
  b.insert(b.end(), packet.begin() + static_cast<long>(ipLen), packet.end());
  return b;
}

struct Case {
  const char* name;
  const char* src;
  const char* dst;
  std::string payload;
};

TEST(BuildSegment, DecodesBackWithValidChecksums) {
  const std::vector<Case> cases = {
      {"v4 reset", "192.0.2.7", "10.0.0.1", ""},
      {"v4 reply, odd length", "192.0.2.7", "10.0.0.1", "421 4.7.0 Rate limit exceeded - try again later\r\n!"},
      {"v6 reset", "2001:db8::5", "2001:db8::10", ""},
      {"v6 reply", "2001:db8::5", "2001:db8::10", "421 4.7.0 Too many recipients - try again later\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IPAddr src = *ParseIP(c.src), dst = *ParseIP(c.dst);
    const auto b = BuildSegment({.src = src,
                                 .dst = dst,
                                 .srcPort = 25,
                                 .dstPort = 40000,
                                 .seq = 0xfffffff0u,
                                 .ack = 123456789,
                                 .flags = tcpPSH | tcpACK,
                                 .window = 65535,
                                 .payload = c.payload});
    auto pkt = parsePacket(b);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->srcIP, src);
    EXPECT_EQ(pkt->dstIP, dst);
    EXPECT_EQ(pkt->srcPort, 25);
    EXPECT_EQ(pkt->dstPort, 40000);
    EXPECT_EQ(pkt->seq, 0xfffffff0u);
    EXPECT_EQ(pkt->ack, 123456789u);
    EXPECT_EQ(pkt->flags, tcpPSH | tcpACK);
    EXPECT_EQ(std::string(pkt->tcpPayload.begin(), pkt->tcpPayload.end()), c.payload);
    EXPECT_EQ(pkt->totalLen, static_cast<int64_t>(b.size()));

    const bool v6 = src.v6;
    // Summing a region that includes a correct stored checksum folds to 0xffff.
    EXPECT_EQ(onesSum(checksummed(b, v6)), 0xffff) << "TCP checksum";
    if (!v6) {
      EXPECT_EQ(onesSum(std::vector<uint8_t>(b.begin(), b.begin() + 20)), 0xffff) << "IPv4 header checksum";
      EXPECT_EQ(b[8], 64);
    } else {
      EXPECT_EQ(b[7], 64);
    }
    // TCPChecksum must recompute exactly the value stored at bytes 16-17 of the TCP header.
    EXPECT_EQ(TCPChecksum(b, *pkt), (b[pkt->tcpOffset + 16] << 8) | b[pkt->tcpOffset + 17]);
  }
}

TEST(BuildSegment, FixTCPChecksumAfterARewrite) {
  for (const char* server : {"192.0.2.7", "2001:db8::5"}) {
    SCOPED_TRACE(server);
    const IPAddr src = *ParseIP(server);
    const IPAddr dst = *ParseIP(src.v6 ? "2001:db8::10" : "10.0.0.1");
    auto b = BuildSegment(
        {.src = src, .dst = dst, .srcPort = 25, .dstPort = 40000, .seq = 7, .flags = tcpACK,
         .payload = "250-mx\r\n250-STARTTLS\r\n250 SIZE\r\n"});
    auto pkt = parsePacket(b);
    ASSERT_TRUE(pkt);
    // Offset of the 13th payload byte within the whole buffer.
    const size_t at = static_cast<size_t>(pkt->tcpPayload.data() - b.data()) + 12;
    b[at] = 'X';
    EXPECT_NE(onesSum(checksummed(b, src.v6)), 0xffff);
    FixTCPChecksum(b, *pkt);
    EXPECT_EQ(onesSum(checksummed(b, src.v6)), 0xffff);
  }
}

}  // namespace
}  // namespace postwick::filter
