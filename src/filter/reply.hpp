#pragma once

// TCP segments the filter writes itself: the resets and the 421 reply that
// answer a refused client when refusals reply, and the checksum repair of a
// packet whose payload the filter rewrote. Building and checksumming are pure;
// RawSender puts finished IP packets on the wire through raw sockets.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "filter/packet.hpp"

namespace postwick::filter {

// One TCP segment from src to dst; the address family follows src.
struct Segment {
  IPAddr src;
  IPAddr dst;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::string_view payload{};
};

// The whole IP packet of seg: a 20-byte IPv4 header (TTL 64, don't fragment)
// or a 40-byte IPv6 header (hop limit 64), a 20-byte TCP header and the
// payload, with the IPv4 header checksum and the TCP checksum filled in.
std::vector<uint8_t> BuildSegment(const Segment& seg);

// The TCP checksum of a decoded packet over its pseudo header, TCP header
// and payload, as it should stand in the header. packet is the buffer pkt was
// decoded from and must hold the whole packet.
uint16_t TCPChecksum(std::span<const uint8_t> packet, const smtpPacket& pkt);
// Writes TCPChecksum into the packet's TCP header.
void FixTCPChecksum(std::span<uint8_t> packet, const smtpPacket& pkt);

// Where finished packets go. Implementations say how they may be shared.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Sends one whole IP packet towards dst.
  virtual Status Send(std::span<const uint8_t> packet, const IPAddr& dst) = 0;
};

// Raw IPv4 and IPv6 sockets (IPPROTO_RAW: the packets carry their own IP
// headers), opened in the caller's network namespace. Needs CAP_NET_RAW.
// Sending from several threads at once is safe: each send is one sendto.
class RawSender final : public PacketSender {
 public:
  // Errors: "raw socket: <cause>".
  static Result<std::unique_ptr<RawSender>> Open();
  ~RawSender() override;
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;

  Status Send(std::span<const uint8_t> packet, const IPAddr& dst) override;

 private:
  RawSender(int fd4, int fd6) : fd4_(fd4), fd6_(fd6) {}
  int fd4_ = -1;
  int fd6_ = -1;
};

}  // namespace postwick::filter
