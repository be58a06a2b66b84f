// libFuzzer target for the packet decoder and the SMTP command matchers.
// Built and run by fuzz_packet.sh; see there for running it longer.

#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/packet.hpp"

using namespace postwick;
using namespace postwick::filter;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// An empty view passes wherever its pointer points; any other view must lie wholly inside [data,
// data + size).
bool within(Bytes inner, const uint8_t* data, size_t size) {
  if (inner.empty()) return true;
  return inner.data() >= data && inner.data() + inner.size() <= data + size;
}

// Slow, obviously right forms of the matchers, to compare against.
bool slowMatch(const uint8_t* p, size_t len, size_t i, std::string_view pat) {
  // Only payload bytes a to z are folded to upper case and the pattern is compared as given, so a
  // start too late for the whole pattern never matches.
  if (i + pat.size() > len) return false;
  for (size_t j = 0; j < pat.size(); ++j) {
    int c = p[i + j];
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c != static_cast<unsigned char>(pat[j])) return false;
  }
  return true;
}

void checkMatchers(Bytes payload) {
  const uint8_t* p = payload.data();
  size_t len = payload.size();
  bool found = false, null = false;
  for (size_t i = 0; i < len; ++i) {
    if (!slowMatch(p, len, i, mailFromPattern)) continue;
    found = true;
    size_t k = i + mailFromPattern.size();
    while (k < len && (p[k] == ' ' || p[k] == '\t')) ++k;
    // Every occurrence is checked, so any one "<>" counts, but it must follow the pattern after
    // nothing except spaces and tabs.
    if (k + 1 < len && p[k] == '<' && p[k + 1] == '>') null = true;
  }
  int rcpts = 0;
  for (size_t i = 0; i < len;) {
    if (slowMatch(p, len, i, rcptToPattern)) {
      ++rcpts;
      // Jumping past the whole pattern after a hit makes this count non-overlapping occurrences.
      i += rcptToPattern.size();
    } else {
      ++i;
    }
  }
  check(containsMailFrom(payload) == found);
  check(isNullSender(payload) == null);
  check(countRcptTo(payload) == rcpts);
  // Offsets up to len + 1 include starts at and past the end, where a non-empty pattern must not
  // match.
  for (size_t i = 0; i <= len + 1; ++i)
    check(matchAt(payload, i, rcptToPattern) == slowMatch(p, len, i, rcptToPattern));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes buf(data, size);
  checkMatchers(buf);

  auto pkt = parsePacket(buf);
  if (!pkt) return 0;

  // The smallest accepted input is a 20-byte IPv4 header plus a 20-byte TCP header.
  check(size >= 40);
  check(within(pkt->tcpPayload, data, size));
  check(pkt->tcpPayload.empty() || pkt->tcpPayload.data() + pkt->tcpPayload.size() == data + size);
  check(pkt->srcIP.v6 == pkt->dstIP.v6);
  check(pkt->srcIP.v6 == ((data[0] >> 4) == 6));
  // The bound is a 16-bit length plus 40, which leaves room for IPv6's fixed header on top of its
  // payload length.
  check(pkt->totalLen >= 0 && pkt->totalLen <= 65535 + 40);

  connKey k = makeConnKey(*pkt);
  connKey copy;
  std::memcpy(&copy, &k, sizeof k);
  // A plain byte copy must compare and hash equal, so equality and hashing can depend only on the
  // key's bytes.
  check(copy == k && connKeyHash{}(copy) == connKeyHash{}(k));
  if (!pkt->srcIP.v6) check(k.src[10] == 0xff && k.src[11] == 0xff);

  std::string text = AddrText(pkt->srcIP);
  auto back = ParseIP(text);
  // For a v4-mapped source, only a successful parse of the text is required, not equal bytes.
  check(back.has_value() && (pkt->srcIP.IsV4Mapped() || back->bytes == pkt->srcIP.bytes));

  checkMatchers(pkt->tcpPayload);
  return 0;
}
