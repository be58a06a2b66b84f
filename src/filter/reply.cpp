#include "filter/reply.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace postwick::filter {

namespace {

constexpr uint8_t protoTCP = 6;
constexpr uint8_t hopLimit = 64;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// One's complement sum of 16-bit big-endian words; an odd last byte is
// padded with zero.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (; n >= 2; p += 2, n -= 2) acc += uint32_t{p[0]} << 8 | p[1];
  if (n == 1) acc += uint32_t{p[0]} << 8;
  return acc;
}

uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// The pseudo header's sum for a TCP segment of len bytes.
uint32_t pseudoSum(const IPAddr& src, const IPAddr& dst, size_t len) {
  const size_t alen = src.v6 ? 16 : 4;
  uint32_t acc = sum16(src.bytes.data(), alen);
  acc = sum16(dst.bytes.data(), alen, acc);
  acc += protoTCP;
  acc += static_cast<uint32_t>(len >> 16);
  acc += static_cast<uint32_t>(len & 0xffff);
  return acc;
}

// TCP checksum of the segment at tcp (len bytes) whose checksum field is
// taken as zero.
uint16_t segmentChecksum(const IPAddr& src, const IPAddr& dst, const uint8_t* tcp, size_t len) {
  uint32_t acc = pseudoSum(src, dst, len);
  acc = sum16(tcp, 16, acc);  // up to the checksum field
  acc = sum16(tcp + 18, len - 18, acc);
  return fold(acc);
}

}  // namespace

std::vector<uint8_t> BuildSegment(const Segment& seg) {
  const size_t ipLen = seg.src.v6 ? 40 : 20;
  const size_t tcpLen = 20 + seg.payload.size();
  std::vector<uint8_t> b(ipLen + tcpLen, 0);
  uint8_t* ip = b.data();
  if (seg.src.v6) {
    ip[0] = 0x60;
    put16(ip + 4, static_cast<uint16_t>(tcpLen));
    ip[6] = protoTCP;
    ip[7] = hopLimit;
    std::memcpy(ip + 8, seg.src.bytes.data(), 16);
    std::memcpy(ip + 24, seg.dst.bytes.data(), 16);
  } else {
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(ipLen + tcpLen));
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = hopLimit;
    ip[9] = protoTCP;
    std::memcpy(ip + 12, seg.src.bytes.data(), 4);
    std::memcpy(ip + 16, seg.dst.bytes.data(), 4);
    put16(ip + 10, fold(sum16(ip, 20)));
  }
  uint8_t* tcp = ip + ipLen;
  put16(tcp, seg.srcPort);
  put16(tcp + 2, seg.dstPort);
  put32(tcp + 4, seg.seq);
  put32(tcp + 8, seg.ack);
  tcp[12] = 5 << 4;
  tcp[13] = seg.flags;
  put16(tcp + 14, seg.window);
  if (!seg.payload.empty()) std::memcpy(tcp + 20, seg.payload.data(), seg.payload.size());
  put16(tcp + 16, segmentChecksum(seg.src, seg.dst, tcp, tcpLen));
  return b;
}

uint16_t TCPChecksum(std::span<const uint8_t> packet, const smtpPacket& pkt) {
  return segmentChecksum(pkt.srcIP, pkt.dstIP, packet.data() + pkt.tcpOffset, packet.size() - pkt.tcpOffset);
}

void FixTCPChecksum(std::span<uint8_t> packet, const smtpPacket& pkt) {
  put16(packet.data() + pkt.tcpOffset + 16, TCPChecksum(packet, pkt));
}

Result<std::unique_ptr<RawSender>> RawSender::Open() {
  const int fd4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd4 < 0) return Fail(Wrap("raw socket", Error::FromErrno("socket AF_INET", errno)));
  // For IPv6 too, IPPROTO_RAW means the packet carries its own header.
  const int fd6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd6 < 0) {
    const int err = errno;
    ::close(fd4);
    return Fail(Wrap("raw socket", Error::FromErrno("socket AF_INET6", err)));
  }
  return std::unique_ptr<RawSender>(new RawSender(fd4, fd6));
}

RawSender::~RawSender() {
  if (fd4_ >= 0) ::close(fd4_);
  if (fd6_ >= 0) ::close(fd6_);
}

Status RawSender::Send(std::span<const uint8_t> packet, const IPAddr& dst) {
  ssize_t n;
  if (dst.v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, dst.bytes.data(), 16);
    n = ::sendto(fd6_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, dst.bytes.data(), 4);
    n = ::sendto(fd4_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (n < 0) return Fail(Error::FromErrno("raw send", errno));
  return {};
}

}  // namespace postwick::filter
