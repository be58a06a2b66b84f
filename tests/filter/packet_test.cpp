/*
 * Tests the packet decoder, the connection key and the SMTP command matchers against packets built
 * byte by byte here. tcp(), ipv4() and ipv6() take small option structs whose defaults produce a
 * well-formed packet, so each case changes only the field under test. truncated() cuts a packet
 * without touching its length fields, so the headers then claim more than is present. The reject
 * and decode tables run named inputs through parsePacket and attach each name to its failures.
 * Decoded packets then feed makeConnKey and the matchers, whose payload view points into the built
 * buffer.
 */
#include "filter/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace postwick::filter {
namespace {

using Buf = std::vector<uint8_t>;

// ---- packet builders -------------------------------------------------------

void put16(Buf& b, size_t at, uint16_t v) {
  // Big-endian, the byte order of the header fields.
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

IPAddr ip(const char* text) {
  auto a = ParseIP(text);
  // A literal that does not parse fails the test, but a default address is still returned so the
  // builder can finish.
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddr{});
}

// The defaults describe a client on port 40000 sending ACK|PSH data to port 25.
struct Seg {
  uint16_t sport = 40000;
  uint16_t dport = 25;
  uint8_t flags = tcpACK | tcpPSH;
  uint8_t offsetWords = 5;  // data offset nibble; the header really is max(20, 4*n) bytes
  std::string payload{};
};

// A TCP segment: header (options filled with NOPs) followed by the payload.
Buf tcp(const Seg& s) {
  // An offset below 5 still gets a full 20-byte header, so a nibble such as 0 can be written
  // without losing the fixed fields; offsetWords 8 gives 32 bytes, 12 of them options.
  size_t hdr = s.offsetWords >= 5 ? size_t{s.offsetWords} * 4 : 20;
  Buf b(hdr, 0);
  put16(b, 0, s.sport);
  put16(b, 2, s.dport);
  // Only the top byte of the sequence number is set, so the decoder reads seq as 0x12000000.
  b[4] = 0x12;  // sequence number, ignored by the decoder
  b[12] = static_cast<uint8_t>(s.offsetWords << 4);
  b[13] = s.flags;
  put16(b, 14, 64240);
  // Option kind 1 is NOP, so the padding is a valid option list.
  for (size_t i = 20; i < hdr; ++i) b[i] = 1;
  b.insert(b.end(), s.payload.begin(), s.payload.end());
  return b;
}

struct V4 {
  const char* src = "10.0.0.1";
  const char* dst = "192.0.2.7";
  uint8_t proto = 6;
  uint8_t ihlWords = 5;   // header is 4*n bytes when n >= 5, else 20
  int totalLen = -1;      // -1: the real length
  uint16_t frag = 0;      // bytes 6-7: flags and fragment offset
};

Buf ipv4(const V4& v, const Buf& segment) {
  // Same rule as tcp(): an IHL below 5 is written into the nibble, but the buffer still holds 20
  // header bytes.
  size_t hdr = v.ihlWords >= 5 ? size_t{v.ihlWords} * 4 : 20;
  Buf b(hdr, 0);
  b[0] = static_cast<uint8_t>(0x40 | v.ihlWords);
  // An explicit totalLen can disagree with the real size, and the cast keeps only the low 16 bits.
  put16(b, 2, static_cast<uint16_t>(v.totalLen >= 0 ? v.totalLen : int(hdr + segment.size())));
  // The offset counts 8-byte units in the low 13 bits: 1 means byte 8 and 185 means byte 1480,
  // while 0x2000 is more-fragments and 0x4000 is don't-fragment.
  put16(b, 6, v.frag);
  b[8] = 64;
  // 6 is TCP and 17 is UDP.
  b[9] = v.proto;
  auto s = ip(v.src), d = ip(v.dst);
  std::copy_n(s.bytes.begin(), 4, b.begin() + 12);
  std::copy_n(d.bytes.begin(), 4, b.begin() + 16);
  for (size_t i = 20; i < hdr; ++i) b[i] = 1;  // IP options: NOPs
  b.insert(b.end(), segment.begin(), segment.end());
  return b;
}

// An IPv6 extension header of the given type and total length; the next
// header byte is filled in by ipv6.
struct Ext {
  uint8_t type;
  size_t len = 8;           // a multiple of 8 (of 4 for AH)
  uint16_t fragOffset = 0;  // fragment header: offset in 8-byte units
  bool more = false;        // fragment header: more fragments follow
};

struct V6 {
  const char* src = "2001:db8::1";
  const char* dst = "2001:db8::5";
  uint8_t next = 6;        // what follows the last extension header
  std::vector<Ext> ext{};  // extension headers in order
};

Buf ipv6(const V6& v, const Buf& segment) {
  Buf b(40, 0);
  b[0] = 0x60;
  Buf rest;
  for (size_t i = 0; i < v.ext.size(); ++i) {
    const Ext& e = v.ext[i];
    Buf h(e.len, 0);
    // Each extension header names the one after it, and the last names v.next.
    h[0] = i + 1 < v.ext.size() ? v.ext[i + 1].type : v.next;
    if (e.type == 51) {
      // AH counts 4-byte units minus 2: len 24 is stored as 4 and len 12 as 1.
      h[1] = static_cast<uint8_t>(e.len / 4 - 2);
    } else if (e.type == 44) {
      // The fragment header carries no length; its offset fills the top 13 bits of bytes 2-3 and
      // the more flag is bit 0, so offset 185 with more gives 0x05c9.
      put16(h, 2, static_cast<uint16_t>(e.fragOffset << 3 | (e.more ? 1 : 0)));
    } else {
      // Other extension headers count 8-byte units beyond the first: len 24 is stored as 2.
      h[1] = static_cast<uint8_t>(e.len / 8 - 1);
      h[2] = 1;  // PadN over the rest
      // A PadN option of len - 4 data bytes fills the header exactly: 2 fixed bytes, then 2 option
      // bytes, then the data.
      h[3] = static_cast<uint8_t>(e.len - 4);
    }
    rest.insert(rest.end(), h.begin(), h.end());
  }
  rest.insert(rest.end(), segment.begin(), segment.end());
  // The payload length covers the extension headers and the segment, not the 40-byte fixed header.
  put16(b, 4, static_cast<uint16_t>(rest.size()));
  // The fixed header names the first extension header, or v.next when there is none.
  b[6] = v.ext.empty() ? v.next : v.ext[0].type;
  b[7] = 64;
  auto s = ip(v.src), d = ip(v.dst);
  std::copy(s.bytes.begin(), s.bytes.end(), b.begin() + 8);
  std::copy(d.bytes.begin(), d.bytes.end(), b.begin() + 24);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Only the buffer is shortened; the length fields still describe the full packet.
Buf truncated(Buf b, size_t n) {
  b.resize(n);
  return b;
}

std::string text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A view over the string's bytes, valid only while that string lives.
Bytes bytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// ---- decoding --------------------------------------------------------------

struct RejectCase {
  const char* name;
  Buf data;
};

TEST(ParsePacket, RejectsWhatIsNotATCPPacketItUnderstands) {
  Buf v4 = ipv4({}, tcp({}));
  Buf v4udp = ipv4({.proto = 17}, tcp({}));
  Buf version5 = v4;
  // 0x55 is version 5 with an IHL of 5, so only the version is wrong.
  version5[0] = 0x55;
  Buf ihl15 = ipv4({.ihlWords = 15}, tcp({}));

  // Reading the cases: IHL 15 claims 60 header bytes; frag 1 and frag 185 are non-first fragments
  // at bytes 8 and 1480, rejected even when they carry a command; nine extension headers are
  // refused while eight decode below; 64 bytes of header in a 60-byte buffer is cut short.
  const std::vector<RejectCase> cases = {
      {"empty", {}},
      {"19 bytes", truncated(v4, 19)},
      {"version nibble 5", version5},
      {"IPv4 header length 16", ipv4({.ihlWords = 4}, tcp({}))},
      {"IPv4 header length 60 in 40 bytes", truncated(ihl15, 40)},
      {"IPv4 carrying UDP", v4udp},
      {"IPv4 20-byte header and 19 bytes of TCP", truncated(v4, 39)},
      {"IPv6 shorter than its fixed header", truncated(ipv6({}, tcp({})), 39)},
      {"IPv6 40-byte header and 19 bytes of TCP", truncated(ipv6({}, tcp({})), 59)},
      {"IPv6 carrying UDP", ipv6({.next = 17}, tcp({}))},
      {"IPv4 fragment at offset 8", ipv4({.frag = 1}, tcp({.payload = "MAIL FROM:<>"}))},
      {"IPv4 last fragment at offset 1480", ipv4({.frag = 185}, tcp({}))},
      {"IPv6 fragment at offset 8", ipv6({.ext = {{.type = 44, .fragOffset = 1}}}, tcp({.payload = "MAIL FROM:<>"}))},
      {"IPv6 fragment after a destination options header",
       ipv6({.ext = {{.type = 60}, {.type = 44, .fragOffset = 185, .more = true}}}, tcp({}))},
      {"IPv6 with nine extension headers", ipv6({.ext = std::vector<Ext>(9, Ext{.type = 60})}, tcp({}))},
      {"IPv6 extension header then UDP", ipv6({.next = 17, .ext = {{.type = 0}}}, tcp({}))},
      {"IPv6 no next header", ipv6({.next = 59, .ext = {{.type = 60}}}, tcp({}))},
      {"IPv6 ESP", ipv6({.next = 50}, tcp({}))},
      {"IPv6 extension header cut short", truncated(ipv6({.ext = {{.type = 43, .len = 24}}}, tcp({})), 60)},
      {"IPv6 extension header longer than the buffer", truncated(ipv6({.ext = {{.type = 0, .len = 64}}}, tcp({})), 100)},
      {"IPv6 AH longer than the buffer", truncated(ipv6({.ext = {{.type = 51, .len = 24}}}, tcp({})), 60)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parsePacket(c.data).has_value()) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  Buf data;
  const char* src;
  const char* dst;
  uint16_t sport;
  uint16_t dport;
  uint8_t flags;
  std::string payload{};
  // For IPv4 this is the header's total length as written; for IPv6 it is 40 plus the payload
  // length.
  int64_t totalLen;
};

TEST(ParsePacket, DecodesFieldsOfIPv4AndIPv6) {
  const std::string cmd = "MAIL FROM:<a@example.org>\r\n";
  Buf big = ipv4({}, tcp({.payload = std::string(3000 - 40, 'x')}));
  // The header still says 3000 bytes, but only 1500 - 40 = 1460 payload bytes remain, so the
  // payload is what is present while totalLen is what the header says.
  Buf cut = truncated(big, 1500);

  // Data offset 0 gives an empty payload even though bytes follow, and an offset reaching past the
  // buffer gives an empty payload rather than a rejection; the five-header chain is 8+8+8+8+12 =
  // 44 bytes.
  const std::vector<DecodeCase> cases = {
      {"IPv4 with payload", ipv4({}, tcp({.payload = cmd})), "10.0.0.1", "192.0.2.7", 40000, 25,
       tcpACK | tcpPSH, cmd, int64_t(40 + cmd.size())},
      {"IPv4 and TCP options", ipv4({.ihlWords = 6}, tcp({.offsetWords = 8, .payload = cmd})), "10.0.0.1",
       "192.0.2.7", 40000, 25, tcpACK | tcpPSH, cmd, int64_t(24 + 32 + cmd.size())},
      {"SYN without payload", ipv4({.src = "198.51.100.200", .dst = "203.0.113.9"}, tcp({.sport = 1, .dport = 587, .flags = tcpSYN})),
       "198.51.100.200", "203.0.113.9", 1, 587, tcpSYN, "", 40},
      {"all flag bits kept", ipv4({}, tcp({.flags = 0xff})), "10.0.0.1", "192.0.2.7", 40000, 25, 0xff, "", 40},
      {"data offset 0 gives an empty payload", ipv4({}, tcp({.offsetWords = 0, .payload = cmd})), "10.0.0.1",
       "192.0.2.7", 40000, 25, tcpACK | tcpPSH, "", int64_t(40 + cmd.size())},
      {"data offset 60 in a 40-byte segment", ipv4({}, truncated(tcp({.offsetWords = 15}), 40)), "10.0.0.1",
       "192.0.2.7", 40000, 25, tcpACK | tcpPSH, "", 60},
      {"IPv4 cut at 1500 bytes reports the header's length", cut, "10.0.0.1", "192.0.2.7", 40000, 25,
       tcpACK | tcpPSH, std::string(1460, 'x'), 3000},
      {"IPv4 total length not checked against the buffer", ipv4({.totalLen = 10}, tcp({.payload = "abc"})),
       "10.0.0.1", "192.0.2.7", 40000, 25, tcpACK | tcpPSH, "abc", 10},
      {"IPv6 with payload", ipv6({}, tcp({.payload = cmd})), "2001:db8::1", "2001:db8::5", 40000, 25,
       tcpACK | tcpPSH, cmd, int64_t(40 + 20 + cmd.size())},
      {"IPv6 FIN from the server", ipv6({.src = "2001:db8::5", .dst = "2001:db8::1"}, tcp({.sport = 25, .dport = 40000, .flags = tcpFIN | tcpACK})),
       "2001:db8::5", "2001:db8::1", 25, 40000, tcpFIN | tcpACK, "", 60},
      {"IPv6 data offset 15 in a 20-byte segment", ipv6({}, truncated(tcp({.offsetWords = 15}), 20)),
       "2001:db8::1", "2001:db8::5", 40000, 25, tcpACK | tcpPSH, "", 60},
      {"IPv4 first fragment", ipv4({.frag = 0x2000}, tcp({.payload = cmd})), "10.0.0.1", "192.0.2.7", 40000, 25,
       tcpACK | tcpPSH, cmd, int64_t(40 + cmd.size())},
      {"IPv4 don't-fragment flag", ipv4({.frag = 0x4000}, tcp({.payload = cmd})), "10.0.0.1", "192.0.2.7", 40000,
       25, tcpACK | tcpPSH, cmd, int64_t(40 + cmd.size())},
      {"IPv6 hop-by-hop", ipv6({.ext = {{.type = 0}}}, tcp({.payload = cmd})), "2001:db8::1", "2001:db8::5",
       40000, 25, tcpACK | tcpPSH, cmd, int64_t(40 + 8 + 20 + cmd.size())},
      {"IPv6 routing", ipv6({.ext = {{.type = 43, .len = 24}}}, tcp({.payload = cmd})), "2001:db8::1",
       "2001:db8::5", 40000, 25, tcpACK | tcpPSH, cmd, int64_t(40 + 24 + 20 + cmd.size())},
      {"IPv6 destination options", ipv6({.ext = {{.type = 60, .len = 16}}}, tcp({.payload = cmd})), "2001:db8::1",
       "2001:db8::5", 40000, 25, tcpACK | tcpPSH, cmd, int64_t(40 + 16 + 20 + cmd.size())},
      {"IPv6 first fragment", ipv6({.ext = {{.type = 44, .more = true}}}, tcp({.payload = cmd})), "2001:db8::1",
       "2001:db8::5", 40000, 25, tcpACK | tcpPSH, cmd, int64_t(40 + 8 + 20 + cmd.size())},
      {"IPv6 authentication header", ipv6({.ext = {{.type = 51, .len = 24}}}, tcp({.payload = cmd})),
       "2001:db8::1", "2001:db8::5", 40000, 25, tcpACK | tcpPSH, cmd, int64_t(40 + 24 + 20 + cmd.size())},
      {"IPv6 chain of five", ipv6({.ext = {{.type = 0}, {.type = 60}, {.type = 43}, {.type = 44}, {.type = 51, .len = 12}}}, tcp({.payload = cmd})),
       "2001:db8::1", "2001:db8::5", 40000, 25, tcpACK | tcpPSH, cmd, int64_t(40 + 44 + 20 + cmd.size())},
      {"IPv6 with eight extension headers", ipv6({.ext = std::vector<Ext>(8, Ext{.type = 60})}, tcp({.payload = cmd})),
       "2001:db8::1", "2001:db8::5", 40000, 25, tcpACK | tcpPSH, cmd, int64_t(40 + 64 + 20 + cmd.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = parsePacket(c.data);
    ASSERT_TRUE(pkt.has_value());
    EXPECT_EQ(AddrText(pkt->srcIP), c.src);
    EXPECT_EQ(AddrText(pkt->dstIP), c.dst);
    // The address family follows the version nibble of the first byte.
    EXPECT_EQ(pkt->srcIP.v6, c.data[0] >> 4 == 6);
    EXPECT_EQ(pkt->srcPort, c.sport);
    EXPECT_EQ(pkt->dstPort, c.dport);
    EXPECT_EQ(pkt->flags, c.flags);
    EXPECT_EQ(pkt->seq, 0x12000000u);
    EXPECT_EQ(text(pkt->tcpPayload), c.payload);
    EXPECT_EQ(pkt->totalLen, c.totalLen);
    if (!pkt->tcpPayload.empty()) {
      // A view into the buffer, ending where the buffer ends.
      EXPECT_EQ(pkt->tcpPayload.data() + pkt->tcpPayload.size(), c.data.data() + c.data.size());
    }
  }
}

TEST(ParsePacket, AddressesAreCopiesButThePayloadIsAView) {
  Buf data = ipv4({}, tcp({.payload = "RCPT TO:<b@example.org>\r\n"}));
  auto pkt = parsePacket(data);
  ASSERT_TRUE(pkt);
  // Changing the buffer after decoding shows which fields were copied and which still point into
  // it.
  data[12] = 99;         // source address byte
  data[40] = 'r';        // first payload byte
  EXPECT_EQ(AddrText(pkt->srcIP), "10.0.0.1");
  EXPECT_EQ(pkt->tcpPayload[0], 'r');
}

// ---- connection key --------------------------------------------------------

std::array<uint8_t, 16> mapped(std::initializer_list<uint8_t> v4) {
  // The IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
  std::array<uint8_t, 16> a{};
  a[10] = a[11] = 0xff;
  std::copy(v4.begin(), v4.end(), a.begin() + 12);
  return a;
}

TEST(MakeConnKey, IPv4IsMappedAndTheKeyIsDirectional) {
  auto out = parsePacket(ipv4({.src = "10.0.0.1", .dst = "192.0.2.7"}, tcp({.sport = 51515, .dport = 25})));
  auto back = parsePacket(ipv4({.src = "192.0.2.7", .dst = "10.0.0.1"}, tcp({.sport = 25, .dport = 51515})));
  ASSERT_TRUE(out && back);
  connKey k = makeConnKey(*out);
  connKey r = makeConnKey(*back);

  EXPECT_EQ(k.src, mapped({10, 0, 0, 1}));
  EXPECT_EQ(k.dst, mapped({192, 0, 2, 7}));
  EXPECT_EQ(k.srcPort, 51515);
  EXPECT_EQ(k.dstPort, 25);
  EXPECT_EQ(r.src, k.dst);
  EXPECT_EQ(r.dst, k.src);
  EXPECT_EQ(r.srcPort, 25);
  EXPECT_EQ(r.dstPort, 51515);
  // The reverse direction gives a different key, so the two sides of one connection are stored
  // separately.
  EXPECT_NE(k, r);
}

TEST(MakeConnKey, IPv6IsCopiedUnchanged) {
  auto pkt = parsePacket(ipv6({.src = "2001:db8::1", .dst = "2001:db8::5"}, tcp({})));
  ASSERT_TRUE(pkt);
  connKey k = makeConnKey(*pkt);
  EXPECT_EQ(k.src, ip("2001:db8::1").bytes);
  EXPECT_EQ(k.dst, ip("2001:db8::5").bytes);
}

TEST(MakeConnKey, WorksAsAHashMapKeyOverAllItsBytes) {
  std::unordered_map<connKey, int> table;
  // This dereferences without a check, which holds only because every input below decodes.
  auto keyOf = [](const Buf& b) { return makeConnKey(*parsePacket(b)); };
  // Keys differing in exactly one field each.
  const std::vector<connKey> keys = {
      keyOf(ipv4({.src = "10.0.0.1"}, tcp({.sport = 1000}))),
      keyOf(ipv4({.src = "10.0.0.2"}, tcp({.sport = 1000}))),
      keyOf(ipv4({.src = "10.0.0.1", .dst = "192.0.2.8"}, tcp({.sport = 1000}))),
      keyOf(ipv4({.src = "10.0.0.1"}, tcp({.sport = 1001}))),
      keyOf(ipv4({.src = "10.0.0.1"}, tcp({.sport = 1000, .dport = 26}))),
      keyOf(ipv6({.src = "2001:db8::1"}, tcp({.sport = 1000}))),
      keyOf(ipv6({.src = "2001:db8::1:0:0:1"}, tcp({.sport = 1000}))),
  };
  for (size_t i = 0; i < keys.size(); ++i) table[keys[i]] = static_cast<int>(i);
  // Seven distinct entries show that no two of the keys compare equal.
  ASSERT_EQ(table.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    connKey copy = keys[i];
    EXPECT_EQ(table.at(copy), static_cast<int>(i));
    // The std::hash specialization must agree with connKeyHash for the same key.
    EXPECT_EQ(std::hash<connKey>{}(copy), connKeyHash{}(keys[i]));
  }
}

// ---- matchers --------------------------------------------------------------

struct MatchCase {
  std::string payload{};
  bool mailFrom;
  bool nullSender;
  int rcpts;
};

TEST(Matchers, FindCommandsInOnePacket) {
  using namespace std::string_literals;
  // Both patterns match anywhere in the payload with no word boundary, so "XRCPT TO:" and text in
  // a message body count; "<>" must follow "MAIL FROM:" after only spaces or tabs, and "RCPT
  // TO:CPT TO:" counts once.
  const std::vector<MatchCase> cases = {
      {"", false, false, 0},
      {"MAIL FROM", false, false, 0},  // 9 bytes
      {"MAIL FROM:", true, false, 0},
      {"MAIL FROM:<alice@example.org> SIZE=100\r\n", true, false, 0},
      {"mail from:<>\r\n", true, true, 0},
      {"MaIl FrOm: \t<>\r\n", true, true, 0},
      {"MAIL FROM:<> SIZE=12345 BODY=8BITMIME\r\n", true, true, 0},
      {"MAIL FROM:<>", true, true, 0},
      {"MAIL FROM:< >\r\n", true, false, 0},
      {"MAIL FROM:<", true, false, 0},
      {"MAIL FROM:   ", true, false, 0},
      {"MAIL FROM:\r\n<>", true, false, 0},
      {"MAIL  FROM:<>", false, false, 0},
      {"MAIL\x00FROM:<>"s, false, false, 0},          // only letters fold: NUL is not a space
      {"\xcd" "AIL FROM:<>", false, false, 0},          // 'M' | 0x80 is no letter
      {"MAIL FROM:<a@b>\r\nMAIL FROM:<>\r\n", true, true, 0},  // any one null sender counts
      {"xxMAIL FROM:<>", true, true, 0},
      {"RCPT TO:", false, false, 1},
      {"RCPT TO", false, false, 0},
      {"RCPT TO:<a@example.org>\r\nrcpt to:<b@example.org>\r\n", false, false, 2},
      {"RCPT  TO:<a@example.org>\r\n", false, false, 0},
      {"RCPT TO<a@example.org>\r\n", false, false, 0},
      {"XRCPT TO:<a@example.org>\r\n", false, false, 1},
      {"RCPT TO:RCPT TO:RCPT TO:", false, false, 3},
      {"RCPT TO:CPT TO:", false, false, 1},
      {"MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\n", true, false, 2},
      {"Subject: hi\r\n\r\nplease rcpt to: me, mail from:<> too\r\n", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    EXPECT_EQ(containsMailFrom(bytes(c.payload)), c.mailFrom);
    EXPECT_EQ(isNullSender(bytes(c.payload)), c.nullSender);
    EXPECT_EQ(countRcptTo(bytes(c.payload)), c.rcpts);
  }
}

TEST(Matchers, MatchAtFoldsOnlyPayloadLettersAndStaysInBounds) {
  const std::string p = "xmail from:";
  // The string has 11 bytes and the pattern 10, so a start at 1 just fits.
  EXPECT_TRUE(matchAt(bytes(p), 1, mailFromPattern));
  EXPECT_FALSE(matchAt(bytes(p), 0, mailFromPattern));
  EXPECT_FALSE(matchAt(bytes(p), 2, mailFromPattern));    // pattern would run past the end
  EXPECT_FALSE(matchAt(bytes(p), 100, mailFromPattern));  // offset past the end
  // An empty pattern matches at the very end of the payload.
  EXPECT_TRUE(matchAt(bytes(p), p.size(), ""));
  // The pattern is compared as given: a lower-case pattern never matches.
  EXPECT_FALSE(matchAt(bytes(p), 1, "mail from:"));
}

TEST(Matchers, WorkOnThePayloadOfADecodedPacket) {
  // The view must stop at the buffer's end: "RCPT TO:" straddling it is not counted.
  Buf data = ipv6({}, tcp({.payload = "MAIL FROM:<>\r\nRCPT TO:<x@y>\r\nRCPT TO:"}));
  // Dropping the final ':' leaves the last "RCPT TO" incomplete, while the IPv6 payload length
  // still counts that byte and the decoder accepts the packet.
  data.pop_back();
  auto pkt = parsePacket(data);
  ASSERT_TRUE(pkt);
  EXPECT_TRUE(isNullSender(pkt->tcpPayload));
  EXPECT_EQ(countRcptTo(pkt->tcpPayload), 1);
}

}  // namespace
}  // namespace postwick::filter
