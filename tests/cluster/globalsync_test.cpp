/*
 * Tests the global syncer. On each SyncOnce it reads a disabled flag and an allowlist set from the
 * store and mirrors them into nft sets through a recording fake. Port 25 goes into killswitch
 * while the flag reads true, and each parseable allowlist entry, normalised by normalizeCIDR, goes
 * into global_allow or global_allow_v6. The tests check that the fake sees a call only when the
 * wanted state differs from what the syncer last applied, and that a refused nft call stays
 * pending and is retried at the next pass. They also check that a failed store read, made by
 * putting a key of the wrong type, keeps the last-known state. Log lines are found by their exact
 * messages and checked for level and fields.
 */
#include "cluster/globalsync.hpp"

#include "cluster_fixture.hpp"

namespace postwick::clustertest {
namespace {

// The tests find log lines by these exact messages, so any change to the syncer's wording must be
// matched here.
constexpr const char* kOnLine =
    "globalsync: SMTP kill switch ON — nftables now dropping all non-allow-listed outbound port 25";
constexpr const char* kOffLine = "globalsync: SMTP kill switch OFF — port 25 returned to rate-limit inspection";
constexpr const char* kFlagFailLine =
    "globalsync: failed to read global disabled flag — keeping last-known kill-switch state";
constexpr const char* kListFailLine = "globalsync: failed to read allowlist — keeping last-known exemptions";
constexpr const char* kOnFailLine = "globalsync: could not turn SMTP kill switch ON — retrying at the next sync";
constexpr const char* kOffFailLine = "globalsync: could not turn SMTP kill switch OFF — retrying at the next sync";

TEST(NormalizeCIDR, Examples) {
  struct Case {
    std::string entry;
    std::optional<std::string> element;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"::ffff:192.0.2.7", "192.0.2.7/32"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1/128"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8:abcd::1/33", "2001:db8:8000::/33"},
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"mail.example.com", std::nullopt},
      {"", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/-1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"192.0.2.7/32/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster::normalizeCIDR(c.entry), c.element) << c.entry;
}

class GlobalsyncTest : public ClusterTest {
 protected:
  // Builds a syncer over the fixture's store client and recording nft fake, so every set change
  // shows up in fakeNft_.Calls().
  std::unique_ptr<cluster::GlobalSyncer> NewSyncer() {
    return cluster::NewGlobalSyncer(*client_, *nft_, {.Log = logs_.Log("globalsync")});
  }
};

TEST_F(GlobalsyncTest, KillSwitchTouchesTheSetOnlyOnAChange) {
  auto s = NewSyncer();
  // With the flag absent, the switch counts as already off, so a new syncer makes no nft call.
  s->SyncOnce();
  EXPECT_TRUE(fakeNft_.Calls().empty()) << "off at start: the set is not touched";

  Cli({"SET", "postwick:global:disabled", "true"});
  // Two passes but one add: the second pass finds the switch already applied.
  s->SyncOnce();
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add killswitch 25"}));
  // The ON line is a warning and appears once, not once per pass.
  auto on = logs_.With(kOnLine);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0]["level"], "warn");
  EXPECT_EQ(on[0]["component"], "globalsync");

  // A failed read changes nothing and keeps the switch as last applied: the
  // flag reading on again afterwards is no change.
  Cli({"DEL", "postwick:global:disabled"});
  // A set stored at the flag key makes the flag read fail with a type error; the switch must stay
  // on and the failure is logged once.
  Cli({"SADD", "postwick:global:disabled", "true"});
  fakeNft_.Clear();
  s->SyncOnce();
  EXPECT_TRUE(fakeNft_.Calls().empty());
  EXPECT_EQ(logs_.With(kFlagFailLine).size(), 1u);
  Cli({"DEL", "postwick:global:disabled"});
  // Readable again and still true: the syncer still holds on as applied, so no call is made.
  Cli({"SET", "postwick:global:disabled", "true"});
  s->SyncOnce();
  EXPECT_TRUE(fakeNft_.Calls().empty());

  // "True" is not "true": off.
  Cli({"SET", "postwick:global:disabled", "True"});
  // The flag is no longer exactly true, so the switch goes off with one delete across two passes.
  s->SyncOnce();
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"delete killswitch 25"}));
  auto off = logs_.With(kOffLine);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["level"], "info");
  // Still only the first ON line: neither the failed read nor the re-read logged another.
  EXPECT_EQ(logs_.With(kOnLine).size(), 1u);
}

// For each fault the fake can inject, a refused nft call must leave the switch unapplied. That
// means no ON or OFF line, a warning with an error at every pass, and the real call made on the
// first pass after the fault clears.
TEST_F(GlobalsyncTest, KillSwitchCountsAsAppliedOnlyOnceNftChangedTheSet) {
  for (const NftFault& fault : kNftFaults) {
    SCOPED_TRACE(fault.name);
    // fault.set is a pointer to a member of the fake; calling it with true turns that fault on,
    // and with false turns it off.
    auto fail = [&](bool on) { (fakeNft_.*fault.set)(on); };
    // The flag is cleared and a fresh syncer made, so each fault starts from the off state with
    // empty logs.
    Cli({"DEL", "postwick:global:disabled"});
    auto s = NewSyncer();
    logs_.Clear();

    Cli({"SET", "postwick:global:disabled", "true"});
    fail(true);
    s->SyncOnce();
    s->SyncOnce();
    EXPECT_TRUE(logs_.With(kOnLine).empty()) << "not reported as applied";
    auto onFails = logs_.With(kOnFailLine);
    ASSERT_EQ(onFails.size(), 2u) << "tried at every sync";
    EXPECT_EQ(onFails[0]["level"], "warn");
    EXPECT_FALSE(onFails[0].value("error", "").empty());
    fail(false);
    // Clearing the recorded calls after the faulty passes leaves only those made once nft works
    // again.
    fakeNft_.Clear();
    s->SyncOnce();
    s->SyncOnce();
    // One add across two passes: the first success counts as applied and the second pass does
    // nothing.
    EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add killswitch 25"}));
    EXPECT_EQ(logs_.With(kOnLine).size(), 1u);

    Cli({"SET", "postwick:global:disabled", "false"});
    fail(true);
    s->SyncOnce();
    EXPECT_TRUE(logs_.With(kOffLine).empty()) << "not reported as applied";
    EXPECT_EQ(logs_.With(kOffFailLine).size(), 1u);
    fail(false);
    fakeNft_.Clear();
    s->SyncOnce();
    s->SyncOnce();
    EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"delete killswitch 25"}));
    EXPECT_EQ(logs_.With(kOffLine).size(), 1u);
  }
}

// Refused allowlist changes are retried in both directions, and each is made only once after it
// succeeds.
TEST_F(GlobalsyncTest, FailedAllowElementChangesAreTriedAgain) {
  Cli({"SADD", "postwick:allowlist", "192.0.2.7"});
  auto s = NewSyncer();
  fakeNft_.SetFailing(true);
  // The add is refused, so the element is not recorded as present; the next pass adds it and the
  // one after finds nothing to do.
  s->SyncOnce();
  fakeNft_.SetFailing(false);
  fakeNft_.Clear();
  s->SyncOnce();
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add global_allow 192.0.2.7/32"}));

  // The delete is refused too, so the element stays recorded until a pass removes it.
  Cli({"DEL", "postwick:allowlist"});
  fakeNft_.SetFailing(true);
  s->SyncOnce();
  fakeNft_.SetFailing(false);
  fakeNft_.Clear();
  s->SyncOnce();
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"delete global_allow 192.0.2.7/32"}));
}

TEST_F(GlobalsyncTest, AllowlistIsMirroredAsNormalisedElements) {
  Cli({"SADD", "postwick:allowlist", "192.0.2.7", "192.0.2.7/32", "::ffff:192.0.2.7", "2001:db8::/32",
       "10.1.2.3/8", "2001:DB8::1", "mail.example.com"});
  auto s = NewSyncer();
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), Sorted({"add global_allow 192.0.2.7/32", "add global_allow 10.0.0.0/8",
                                      "add global_allow_v6 2001:db8::/32", "add global_allow_v6 2001:db8::1/128"}));
  // An unparseable entry is logged only at debug level, with the raw entry in the cidr field.
  auto skipped = logs_.With("globalsync: skipping un-parseable allowlist entry");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "debug");
  EXPECT_EQ(skipped[0]["cidr"], "mail.example.com");

  // The element stays while any entry still normalises to it.
  fakeNft_.Clear();
  Cli({"SREM", "postwick:allowlist", "192.0.2.7", "::ffff:192.0.2.7"});
  s->SyncOnce();
  EXPECT_TRUE(fakeNft_.Calls().empty());

  // Removing the last spelling and the only IPv6 host entry drops both elements in one pass.
  Cli({"SREM", "postwick:allowlist", "192.0.2.7/32", "2001:DB8::1"});
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(),
            Sorted({"delete global_allow 192.0.2.7/32", "delete global_allow_v6 2001:db8::1/128"}));
}

TEST_F(GlobalsyncTest, FailedAllowlistReadLeavesSetsAndRecordAlone) {
  Cli({"SADD", "postwick:allowlist", "192.0.2.7", "2001:db8::/32"});
  auto s = NewSyncer();
  s->SyncOnce();

  Cli({"DEL", "postwick:allowlist"});
  Cli({"SET", "postwick:allowlist", "10.0.0.0/8"});
  fakeNft_.Clear();
  s->SyncOnce();
  EXPECT_TRUE(fakeNft_.Calls().empty());
  auto warns = logs_.With(kListFailLine);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "warn");
  EXPECT_FALSE(warns[0].value("error", "").empty());

  Cli({"DEL", "postwick:allowlist"});
  Cli({"SADD", "postwick:allowlist", "2001:db8::/32", "198.51.100.0/24"});
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), Sorted({"add global_allow 198.51.100.0/24", "delete global_allow 192.0.2.7/32"}));
}

}  // namespace
}  // namespace postwick::clustertest
