#include "cluster/blocksync.hpp"

#include "cluster_fixture.hpp"

namespace postwick::clustertest {
namespace {

class BlocksyncTest : public ClusterTest {
 protected:
  std::unique_ptr<cluster::BlockSyncer> NewSyncer() {
    return cluster::NewBlockSyncer(*client_, *nft_, {.Log = logs_.Log("blocksync")});
  }
  void List(const std::vector<std::string>& members) {
    std::vector<std::string> args{"SADD", "postwick:blocked_ips"};
    args.insert(args.end(), members.begin(), members.end());
    Cli(args);
  }
};

TEST_F(BlocksyncTest, EachPlainAddressGoesToItsFamilysSetOnceAsWritten) {
  struct Case {
    std::string entry;
    std::string set;  // empty: never reaches nft
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", "blocked_customers"},
      {"2001:db8::1", "blocked_customers_v6"},
      {"2001:DB8:0:0::1", "blocked_customers_v6"},  // a second written form is its own entry
      {"::ffff:192.0.2.8", "blocked_customers"},
      {"64:ff9b::192.0.2.9", "blocked_customers_v6"},
      {"192.0.2.0/24", ""},
      {"2001:db8::/32", ""},
      {"mail.example.com", ""},
      {"fe80::1%eth0", ""},
      {"010.0.0.1", ""},
      {"10.1.2", ""},
      {"", ""},
  };
  std::vector<std::string> members, want;
  for (const auto& c : cases) {
    members.push_back(c.entry);
    if (!c.set.empty()) want.push_back("add " + c.set + " " + c.entry);
  }
  List(members);
  auto s = NewSyncer();

  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), Sorted(want));

  fakeNft_.Clear();
  s->SyncOnce();
  EXPECT_TRUE(fakeNft_.Calls().empty()) << "an unchanged list runs nft not at all";
  EXPECT_TRUE(logs_.Lines().empty()) << "skipped entries and successful passes log nothing";
}

TEST_F(BlocksyncTest, RemovesOnlyWhatThisSyncerAdded) {
  List({"192.0.2.7", "2001:db8::1"});
  auto first = NewSyncer();
  first->SyncOnce();

  // Another process's syncer starts with nothing recorded: the empty list
  // removes nothing it did not add itself.
  auto second = NewSyncer();
  List({"192.0.2.10"});
  Cli({"SREM", "postwick:blocked_ips", "192.0.2.7", "2001:db8::1"});
  fakeNft_.Clear();
  second->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add blocked_customers 192.0.2.10"}));

  // The first syncer removes its two and adds the new one.
  fakeNft_.Clear();
  first->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add blocked_customers 192.0.2.10",
                                                        "delete blocked_customers 192.0.2.7",
                                                        "delete blocked_customers_v6 2001:db8::1"}));

  // Removed and forgotten: listed again, it is added again.
  List({"2001:db8::1"});
  fakeNft_.Clear();
  first->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add blocked_customers_v6 2001:db8::1"}));

  // A successful read of an empty list removes everything this syncer added.
  Cli({"DEL", "postwick:blocked_ips"});
  fakeNft_.Clear();
  first->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"delete blocked_customers 192.0.2.10",
                                                        "delete blocked_customers_v6 2001:db8::1"}));
}

TEST_F(BlocksyncTest, FailedReadChangesNothingAndTheNextPassCatchesUp) {
  List({"192.0.2.7", "192.0.2.8"});
  auto s = NewSyncer();
  s->SyncOnce();

  // A wrong-typed key makes the read fail; the server with no persistence
  // comes back empty after a restart, so both failure kinds are covered.
  Cli({"DEL", "postwick:blocked_ips"});
  Cli({"SET", "postwick:blocked_ips", "x"});
  fakeNft_.Clear();
  s->SyncOnce();
  Server().Stop();
  s->SyncOnce();
  EXPECT_TRUE(fakeNft_.Calls().empty());
  auto warns = logs_.With("blocksync: failed to read blocked_ips");
  ASSERT_EQ(warns.size(), 2u);
  for (auto& w : warns) {
    EXPECT_EQ(w["level"], "warn");
    EXPECT_EQ(w["component"], "blocksync");
    EXPECT_FALSE(w.value("error", "").empty());
  }

  // What was added before the failures is still recorded: only the
  // difference is applied.
  Server().Start();
  List({"192.0.2.8", "192.0.2.9"});
  s->SyncOnce();
  EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add blocked_customers 192.0.2.9",
                                                        "delete blocked_customers 192.0.2.7"}));
}

TEST_F(BlocksyncTest, FailedChangesAreTriedAgainUntilNftTakesThem) {
  for (const NftFault& fault : kNftFaults) {
    SCOPED_TRACE(fault.name);
    auto fail = [&](bool on) { (fakeNft_.*fault.set)(on); };
    Cli({"DEL", "postwick:blocked_ips"});
    List({"192.0.2.7"});
    auto s = NewSyncer();
    logs_.Clear();

    fail(true);
    s->SyncOnce();
    s->SyncOnce();
    EXPECT_EQ(logs_.With("nft add element failed").size(), 2u) << "tried at every pass";
    fail(false);
    fakeNft_.Clear();
    s->SyncOnce();
    EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"add blocked_customers 192.0.2.7"}));
    fakeNft_.Clear();
    s->SyncOnce();
    EXPECT_TRUE(fakeNft_.Calls().empty()) << "once applied, not tried again";

    Cli({"DEL", "postwick:blocked_ips"});
    fail(true);
    s->SyncOnce();
    s->SyncOnce();
    EXPECT_EQ(logs_.With("nft delete element failed").size(), 2u) << "tried at every pass";
    fail(false);
    fakeNft_.Clear();
    s->SyncOnce();
    EXPECT_EQ(fakeNft_.Calls(), (std::vector<std::string>{"delete blocked_customers 192.0.2.7"}));
    fakeNft_.Clear();
    s->SyncOnce();
    EXPECT_TRUE(fakeNft_.Calls().empty()) << "once removed, forgotten";
  }
}

}  // namespace
}  // namespace postwick::clustertest
