#pragma once

// Decoding of queued IP packets into TCP packet records, the directional
// connection key of the connection table, and the byte-pattern matchers that
// find the SMTP sender and recipient commands inside one packet's payload.
//
// Everything here is pure: no state, no I/O, no locking, no logging, no heap.
// It runs on the queue's receiving thread for every packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/addr.hpp"

namespace postwick::filter {

// Bits of byte 13 of the TCP header.
inline constexpr uint8_t tcpFIN = 0x01;
inline constexpr uint8_t tcpSYN = 0x02;
inline constexpr uint8_t tcpRST = 0x04;
inline constexpr uint8_t tcpPSH = 0x08;
inline constexpr uint8_t tcpACK = 0x10;
inline constexpr uint8_t tcpURG = 0x20;

// The SMTP commands looked for, in upper case.
inline constexpr std::string_view mailFromPattern = "MAIL FROM:";
inline constexpr std::string_view rcptToPattern = "RCPT TO:";

using Bytes = std::span<const uint8_t>;

// One decoded TCP packet. The addresses are own copies; tcpPayload is a view
// into the queued buffer and is valid only while that packet is handled.
struct smtpPacket {
  IPAddr srcIP;  // 4 bytes for IPv4, 16 for IPv6 (IPAddr::v6 tells which)
  IPAddr dstIP;
  uint16_t srcPort = 0;  // host order
  uint16_t dstPort = 0;
  uint8_t flags = 0;      // TCP header byte 13, unchanged
  uint32_t seq = 0;       // TCP sequence number, host order
  Bytes tcpPayload;       // bytes after the TCP header; may be empty
  int64_t totalLen = 0;   // IPv4 total length, or IPv6 payload length + 40
};

// Key of the connection table: both addresses in 16-byte form (IPv4 as
// ::ffff:a.b.c.d) and both ports. Directional: the two directions of one TCP
// connection have different keys. Compared and hashed over all its bytes.
struct connKey {
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;

  bool operator==(const connKey&) const = default;
};

struct connKeyHash {
  size_t operator()(const connKey& k) const noexcept;
};

// The most IPv6 extension headers walked before TCP.
inline constexpr size_t maxIPv6ExtensionHeaders = 8;

// A raw IP packet (IPv4 or IPv6 by the version nibble); nullopt when it is
// not a TCP packet this filter understands.
std::optional<smtpPacket> parsePacket(Bytes data);
// A fragment other than the first (fragment offset not 0) carries no TCP
// header and is not decoded.
std::optional<smtpPacket> parseIPv4(Bytes data);
// Walks up to maxIPv6ExtensionHeaders extension headers before TCP:
// hop-by-hop (0), routing (43) and destination options (60), each
// (length + 1) x 8 bytes; fragment (44), 8 bytes, only in a first fragment
// (offset 0); authentication (51), (length + 2) x 4 bytes. Any other next
// header, a longer chain or a header that does not fit the buffer: nullopt.
std::optional<smtpPacket> parseIPv6(Bytes data);
// A TCP segment with the addresses and IP-level length of its packet.
std::optional<smtpPacket> parseTCP(Bytes segment, const IPAddr& src, const IPAddr& dst, int64_t totalLen);

connKey makeConnKey(const smtpPacket& pkt);

// True when pattern (upper case) matches payload at offset i, folding only
// the ASCII letters a-z of the payload to upper case. False when the pattern
// does not fit inside the payload at that offset.
bool matchAt(Bytes payload, size_t i, std::string_view pattern) noexcept;
// True when "MAIL FROM:" occurs anywhere in the payload.
bool containsMailFrom(Bytes payload) noexcept;
// True when some "MAIL FROM:" is followed, after spaces and tabs, by "<>".
bool isNullSender(Bytes payload) noexcept;
// Number of non-overlapping "RCPT TO:" occurrences anywhere in the payload.
int countRcptTo(Bytes payload) noexcept;

}  // namespace postwick::filter

template <>
struct std::hash<postwick::filter::connKey> : postwick::filter::connKeyHash {};
