/*
 * Tests the global state cache, which reads the disabled flag and the allowlist from the store.
 * Each test writes keys through the CLI, calls RefreshOnce itself, then checks Disabled and
 * Allowlisted. The fixture hands every test a fresh, empty shared server, so Server().Stop() makes
 * reads fail and Start() brings back an empty store. The tests cover which CIDR entries are parsed
 * and what they contain, how each half keeps its last value when its own read fails, and whether
 * lists stay whole for readers while they are swapped.
 */
#include "cluster/globalstate.hpp"

#include <atomic>
#include <thread>

#include "cluster_fixture.hpp"
#include "common/addr.hpp"

namespace postwick::clustertest {
namespace {

class GlobalstateTest : public ClusterTest {
 protected:
  std::unique_ptr<cluster::GlobalStateCache> NewState() {
    return cluster::NewGlobalStateCache(*client_, {.Interval = 5s, .Log = logs_.Log("globalstate")});
  }
  // Returns the optional even when parsing fails, so the query still runs; a bad probe string is
  // reported as a non-fatal failure naming the text.
  static std::optional<IPAddr> IP(std::string_view text) {
    auto ip = ParseIP(text);
    EXPECT_TRUE(ip.has_value()) << text;
    return ip;
  }
};

TEST_F(GlobalstateTest, AllowlistNetworksContainTheirAddresses) {
  // The first four entries are valid networks. The rest must be skipped: a bare address, a
  // hostname, prefixes longer than 32 or 128, a prefix with a leading zero, a zoned address and an
  // empty prefix.
  Cli({"SADD", "postwick:allowlist", "10.0.0.0/8", "2001:db8::/32", "192.168.1.77/24", "198.51.100.0/31",
       "192.0.2.7", "mail.example.com", "10.0.0.0/33", "10.0.0.0/08", "2001:db8::/129", "fe80::%eth0/64",
       "10.0.0.0/"});
  auto st = NewState();
  st->RefreshOnce();

  struct Case {
    std::string addr;
    bool allowlisted;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},  // IPv4-mapped form meets the IPv4 network
      {"2001:db8::1", true},
      {"2001:db8:ffff:ffff::1", true},
      {"11.0.0.1", false},
      {"9.255.255.255", false},
      {"2001:db9::1", false},
      {"::a01:203", false},       // 10.1.2.3's bytes as plain IPv6 are another family
      {"192.168.1.5", true},      // host bits of 192.168.1.77/24 are masked off
      {"192.168.2.5", false},
      {"198.51.100.1", true},
      {"198.51.100.2", false},
      {"192.0.2.7", false},       // a bare address is not a network here
  };
  for (const auto& c : cases) EXPECT_EQ(st->Allowlisted(IP(c.addr)), c.allowlisted) << c.addr;
  // An address that could not be parsed is never allowlisted.
  EXPECT_FALSE(st->Allowlisted(std::nullopt));
  EXPECT_FALSE(st->Disabled());

  // Each skipped entry is logged at debug level with its text under "cidr". The comparison is
  // sorted because set replies come back in no fixed order.
  std::vector<std::string> skipped;
  for (auto& l : logs_.With("globalstate: skipping un-parseable allowlist entry")) {
    EXPECT_EQ(l["level"], "debug");
    skipped.push_back(l["cidr"]);
  }
  EXPECT_EQ(Sorted(skipped), Sorted({"192.0.2.7", "mail.example.com", "10.0.0.0/33", "10.0.0.0/08",
                                     "2001:db8::/129", "fe80::%eth0/64", "10.0.0.0/"}));
}

TEST_F(GlobalstateTest, StoreDownFromStartMeansNothingDisabledOrAllowlisted) {
  Server().Stop();
  auto st = NewState();
  // Two passes with the store down give one warning per half per pass, hence the counts of 2.
  st->RefreshOnce();
  st->RefreshOnce();
  EXPECT_FALSE(st->Disabled());
  EXPECT_FALSE(st->Allowlisted(IP("10.1.2.3")));
  EXPECT_EQ(logs_.With("globalstate: failed to read global disabled flag — keeping last-known state").size(), 2u);
  EXPECT_EQ(logs_.With("globalstate: failed to read allowlist — keeping last-known state").size(), 2u);
  for (auto& l : logs_.Lines()) {
    EXPECT_EQ(l["level"], "warn");
    EXPECT_FALSE(l.value("error", "").empty());
  }
}

TEST_F(GlobalstateTest, EachHalfKeepsItsLastKnownValueWhenItsReadFails) {
  Cli({"SET", "postwick:global:disabled", "true"});
  Cli({"SADD", "postwick:allowlist", "10.0.0.0/8"});
  auto st = NewState();
  st->RefreshOnce();
  ASSERT_TRUE(st->Disabled());
  ASSERT_TRUE(st->Allowlisted(IP("10.1.2.3")));

  // The flag read fails (wrong type); the allowlist is still replaced.
  Cli({"DEL", "postwick:global:disabled", "postwick:allowlist"});
  // Storing the flag key as a set makes its string read fail with a wrong-type error.
  Cli({"SADD", "postwick:global:disabled", "true"});
  Cli({"SADD", "postwick:allowlist", "192.0.2.0/24"});
  st->RefreshOnce();
  EXPECT_TRUE(st->Disabled());
  EXPECT_FALSE(st->Allowlisted(IP("10.1.2.3")));
  EXPECT_TRUE(st->Allowlisted(IP("192.0.2.1")));

  // The allowlist read fails; the flag is still replaced.
  Cli({"DEL", "postwick:global:disabled", "postwick:allowlist"});
  // Storing the allowlist key as a string makes its set read fail.
  Cli({"SET", "postwick:allowlist", "10.0.0.0/8"});
  st->RefreshOnce();
  EXPECT_FALSE(st->Disabled());
  EXPECT_TRUE(st->Allowlisted(IP("192.0.2.1")));

  // Both fail: everything stays.
  Cli({"SET", "postwick:global:disabled", "true"});
  st->RefreshOnce();
  Server().Stop();
  st->RefreshOnce();
  EXPECT_TRUE(st->Disabled());
  EXPECT_TRUE(st->Allowlisted(IP("192.0.2.1")));

  // A successful read of no entries empties the allowlist.
  Server().Start();
  // The restarted server is empty, so the absent flag reads as not disabled and the allowlist
  // reads as empty.
  st->RefreshOnce();
  EXPECT_FALSE(st->Disabled());
  EXPECT_FALSE(st->Allowlisted(IP("192.0.2.1")));
}

TEST_F(GlobalstateTest, ReadersSeeWholeListsWhileRefreshesSwapThem) {
  // Two lists that each contain both probes; a reader that ever saw a torn
  // or half-built list would miss one of them.
  auto st = NewState();
  Cli({"SADD", "postwick:allowlist", "10.0.0.0/8", "2001:db8::/32"});
  st->RefreshOnce();
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      auto a = ParseIP("10.1.2.3");
      auto b = ParseIP("2001:db8::1");
      while (!stop.load()) {
        if (!st->Allowlisted(a) || !st->Allowlisted(b)) misses.fetch_add(1);
      }
    });
  }
  // The lists alternate between two contents, and the second adds narrower overlapping networks;
  // both contain both probes.
  for (int i = 0; i < 20; ++i) {
    Cli({"DEL", "postwick:allowlist"});
    if (i % 2)
      Cli({"SADD", "postwick:allowlist", "10.0.0.0/8", "2001:db8::/32"});
    else
      Cli({"SADD", "postwick:allowlist", "2001:db8::/48", "10.1.0.0/16", "2001:db8::/32", "10.0.0.0/8"});
    st->RefreshOnce();
  }
  stop.store(true);
  // Destroying the jthreads joins the readers, so misses is final when checked.
  readers.clear();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace postwick::clustertest
