/*
 * Tests address parsing and printing, host:port joining and splitting, and version-4 UUIDs.
 * ParseIP accepts only a plain address. AddrText prints IPv4-mapped IPv6 as IPv4 and compresses
 * the longest run of zero groups, taking the leftmost on a tie and never a single group.
 * SplitHostPort needs a port and brackets around IPv6.
 */
#include "common/addr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"

namespace postwick {
namespace {

struct TextCase {
  const char* in;
  const char* canonical;
};

class CanonicalText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CanonicalText, ParsesAndPrintsCanonically) {
  auto ip = ParseIP(GetParam().in);
  ASSERT_TRUE(ip) << GetParam().in;
  EXPECT_EQ(AddrText(*ip), GetParam().canonical);
}

// Each case is parsed and printed again, so both spellings of the mapped address must come out as
// the same IPv4 text.
INSTANTIATE_TEST_SUITE_P(
    Addresses, CanonicalText,
    ::testing::Values(TextCase{"192.0.2.10", "192.0.2.10"}, TextCase{"0.0.0.0", "0.0.0.0"},
                      TextCase{"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
                      TextCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // leftmost run wins a tie
                      TextCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
                      TextCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // longest run wins
                      TextCase{"::", "::"}, TextCase{"::1", "::1"}, TextCase{"fe80::", "fe80::"},
                      TextCase{"::ffff:192.0.2.7", "192.0.2.7"},
                      TextCase{"::ffff:c000:0207", "192.0.2.7"},
                      TextCase{"::102:304", "::102:304"}));  // IPv4-compatible is not mapped

TEST(ParseIP, RejectsWhatIsNotAPlainAddress) {
  // Rejected: prefixes, zone ids, hostnames, short or out-of-range IPv4, ports, brackets, a
  // leading space and a second ::.
  for (const char* bad : {"", "192.0.2.1/24", "fe80::1%eth0", "host.example", "1.2.3", "1.2.3.256",
                          "192.0.2.1:25", "[::1]", " 192.0.2.1", "2001:db8::1::2"})
    EXPECT_FALSE(ParseIP(bad)) << bad;
}

TEST(ParseIP, FamilyAndUnmap) {
  // A mapped address counts as IPv4 family, and Unmap turns it into the equal plain IPv4 address.
  EXPECT_TRUE(ParseIP("::ffff:192.0.2.1")->Is4Family());
  EXPECT_FALSE(ParseIP("2001:db8::1")->Is4Family());
  EXPECT_EQ(ParseIP("::ffff:192.0.2.1")->Unmap(), *ParseIP("192.0.2.1"));
}

TEST(HostPort, JoinAndSplit) {
  EXPECT_EQ(JoinHostPort("192.0.2.1", uint16_t(25)), "192.0.2.1:25");
  // IPv6 hosts are bracketed; the port may be given as a number or as text.
  EXPECT_EQ(JoinHostPort("2001:db8::1", "25"), "[2001:db8::1]:25");
  auto v6 = SplitHostPort("[2001:db8::1]:25");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->port, "25");
  auto v4 = SplitHostPort("mx.example:587");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host, "mx.example");
  // Without a port the split fails, including bare IPv6 without brackets.
  EXPECT_FALSE(SplitHostPort("2001:db8::1"));
  EXPECT_FALSE(SplitHostPort("mx.example"));
}

TEST(UUID, VersionFourLowerCase) {
  // Version nibble 4, variant nibble 8 to b, lower-case hex only.
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_NE(a, b);
  // Past the first block of random bytes, and on two threads at once, every
  // UUID is well formed and new.
  std::set<std::string> seen;
  std::vector<std::string> other;
  // 600 per thread, 1200 in all; a set of that size means no two UUIDs matched across or within
  // threads.
  std::thread t([&] {
    for (int i = 0; i < 600; ++i) other.push_back(NewUUID());
  });
  for (int i = 0; i < 600; ++i) seen.insert(NewUUID());
  t.join();
  seen.insert(other.begin(), other.end());
  EXPECT_EQ(seen.size(), 1200u);
  for (const std::string& u : seen) ASSERT_TRUE(std::regex_match(u, re)) << u;
}

}  // namespace
}  // namespace postwick
