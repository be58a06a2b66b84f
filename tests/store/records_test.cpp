/*
 * Tests the store client's reads and record writes. These cover address lookups that fetch the
 * mapping, the block flag and a guessed customer's records together, the exact-"true" flag rule,
 * reads of sets and shared defaults, parsing of the customer configuration hash, writing defaults
 * only for a missing configuration, and node heartbeats. Keys are seeded directly with Cli, so a
 * test can store a value of the wrong type to force one command to fail and then check what the
 * client returns and what it logs. In these tests a missing key answers with an empty value rather
 * than an error.
 */
#include <algorithm>

#include "common/limits.hpp"
#include "store_fixture.hpp"

namespace postwick::store {
namespace {

using namespace testutil;

class RecordsTest : public StoreTest {};

// Set members come back in no fixed order, so both sides are sorted before comparing.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// An unmapped address is not an error: the result holds an empty string.
TEST_F(RecordsTest, LookupIPMapsOrAnswersEmpty) {
  Cli({"SET", IPKey("2001:db8::1"), "cust-6"});
  auto mapped = client_->LookupIP("2001:db8::1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, "cust-6");
  auto unmapped = client_->LookupIP("192.0.2.99");
  ASSERT_TRUE(unmapped);
  EXPECT_EQ(*unmapped, "");
}

// A guessed customer's records travel with the address's and are kept only
// when the mapping names that customer.
TEST_F(RecordsTest, GuessedCustomerRecordsTravelWithTheAddress) {
  Cli({"SET", IPKey("192.0.2.1"), "c1"});
  Cli({"HSET", CustomerConfigKey("c1"), "label", "Acme", "limit", "7"});
  Cli({"HSET", CustomerConfigKey("c2"), "label", "Other"});
  const std::pair<std::string, std::string> rep{IPRepKey("192.0.2.1"), CustomerRepKey("c1")};
  const CustomerGuess right{.ID = "c1", .ReputationKeys = rep};
  // Because the guess matches the stored mapping, the address lookup also carries the customer's
  // configuration and both reputation scores, and these equal what a separate LookupCustomer
  // returns.
  AddressRecords hit = client_->LookupAddress("192.0.2.1", false, &right);
  ASSERT_TRUE(hit.CustomerID && hit.Customer);
  CustomerRecords alone = client_->LookupCustomer("c1", rep);
  ASSERT_TRUE(hit.Customer->Config && *hit.Customer->Config && alone.Config && *alone.Config);
  EXPECT_EQ((*hit.Customer->Config)->Label, "Acme");
  EXPECT_EQ((*hit.Customer->Config)->Limits.Limit, 7);
  ASSERT_TRUE(hit.Customer->Reputation && alone.Reputation);
  EXPECT_EQ(hit.Customer->Reputation->first.value(), alone.Reputation->first.value());
  EXPECT_EQ(hit.Customer->Reputation->second.value(), alone.Reputation->second.value());

  // A guess the mapping does not confirm gives no records; neither does an
  // unmapped address or a failed lookup, and nothing is logged for them.
  const CustomerGuess wrong{.ID = "c2", .ReputationKeys = std::nullopt};
  EXPECT_FALSE(client_->LookupAddress("192.0.2.1", false, &wrong).Customer);
  EXPECT_FALSE(client_->LookupAddress("192.0.2.9", false, &right).Customer);
  // A hash at the mapping key makes its GET fail, so the lookup has no customer ID at all rather
  // than an empty one.
  Cli({"HSET", IPKey("192.0.2.8"), "x", "y"});
  AddressRecords failed = client_->LookupAddress("192.0.2.8", false, &right);
  EXPECT_FALSE(failed.CustomerID);
  EXPECT_FALSE(failed.Customer);
  EXPECT_EQ(logs_.Text().find("HGETALL"), std::string::npos) << logs_.Text();
}

// The mapping and the block flag come in one pipeline with their own
// outcomes; a failed lookup is the only failure logged.
TEST_F(RecordsTest, LookupAddressReadsMappingAndBlockFlagTogether) {
  Cli({"SET", IPKey("192.0.2.1"), "c1"});
  Cli({"SET", IPBlockedKey("192.0.2.1"), "true"});
  // Both values arrive in one result: the mapped ID and a true flag.
  AddressRecords both = client_->LookupAddress("192.0.2.1");
  ASSERT_TRUE(both.CustomerID);
  ASSERT_TRUE(both.Blocked);
  EXPECT_EQ(*both.CustomerID, "c1");
  EXPECT_TRUE(*both.Blocked);

  // A missing mapping and a missing flag are answers (an empty ID and false), not failures.
  AddressRecords none = client_->LookupAddress("192.0.2.2");
  ASSERT_TRUE(none.CustomerID && none.Blocked);
  EXPECT_EQ(*none.CustomerID, "");
  EXPECT_FALSE(*none.Blocked);

  // A hash at the block-flag key fails only that GET. The mapping still arrives, and the failure
  // is logged under its own label.
  Cli({"HSET", IPBlockedKey("192.0.2.3"), "x", "y"});
  AddressRecords badFlag = client_->LookupAddress("192.0.2.3");
  ASSERT_TRUE(badFlag.CustomerID);
  ASSERT_FALSE(badFlag.Blocked);
  EXPECT_NE(logs_.Text().find("redis GET (ip blocked) failed"), std::string::npos) << logs_.Text();

  // A second client writes into its own capture, so the log examined below holds only this
  // lookup's records.
  LogCapture fresh;
  auto c = Client::NewClient(Server().Addr(), "", 0, 1, fresh.Log("redis"), {.Clock = clock_.Fn()});
  ASSERT_TRUE(c);
  // With both keys of the wrong type, only the mapping's failure is logged. The block-flag failure
  // is returned as an empty Blocked but not logged.
  Cli({"HSET", IPKey("192.0.2.4"), "x", "y"});
  Cli({"HSET", IPBlockedKey("192.0.2.4"), "x", "y"});
  AddressRecords badLookup = (*c)->LookupAddress("192.0.2.4");
  ASSERT_FALSE(badLookup.CustomerID);
  EXPECT_FALSE(badLookup.Blocked);
  EXPECT_NE(fresh.Text().find("\"message\":\"redis GET failed\""), std::string::npos) << fresh.Text();
  EXPECT_EQ(fresh.Text().find("ip blocked"), std::string::npos) << fresh.Text();
}

// Only the exact lowercase "true" turns a flag on. Another case, "1", a trailing space, an empty
// value or a missing key all read as off, for both the per-address block and the global switch.
TEST_F(RecordsTest, FlagsAreOnOnlyForExactlyTrue) {
  const struct {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {"true ", false}, {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string label = c.value ? "\"" + *c.value + "\"" : "missing";
    // Both keys are cleared each time so that the missing-key case sees nothing left over from the
    // case before.
    Cli({"DEL", IPBlockedKey("192.0.2.10"), std::string(GlobalDisabledKey)});
    if (c.value) {
      Cli({"SET", IPBlockedKey("192.0.2.10"), *c.value});
      Cli({"SET", std::string(GlobalDisabledKey), *c.value});
    }
    auto blocked = client_->IsIPBlocked("192.0.2.10");
    auto disabled = client_->IsGloballyDisabled();
    ASSERT_TRUE(blocked && disabled) << label;
    EXPECT_EQ(*blocked, c.want) << label;
    EXPECT_EQ(*disabled, c.want) << label;
  }
}

// Before any seeding, an empty set and a missing defaults hash give empty results, not errors.
// Members come back as stored, so an entry that is not an address ("not-an-ip") is not filtered
// out here, and the defaults map each field to its text.
TEST_F(RecordsTest, SetsAndSharedDefaults) {
  auto empty = client_->GetAllowlist();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto noDefaults = client_->GetSharedDefaults();
  ASSERT_TRUE(noDefaults);
  EXPECT_TRUE(noDefaults->empty());

  Cli({"SADD", std::string(AllowlistKey), "198.51.100.0/24", "2001:db8::/48"});
  Cli({"SADD", std::string(BlockedIPsKey), "192.0.2.66", "not-an-ip"});
  Cli({"HSET", std::string(DefaultsKey), "limit", "40", "ip_window_secs", "900"});
  auto allow = client_->GetAllowlist();
  auto blocked = client_->GetBlockedIPs();
  auto defaults = client_->GetSharedDefaults();
  ASSERT_TRUE(allow && blocked && defaults);
  EXPECT_EQ(sorted(*allow), (std::vector<std::string>{"198.51.100.0/24", "2001:db8::/48"}));
  EXPECT_EQ(sorted(*blocked), (std::vector<std::string>{"192.0.2.66", "not-an-ip"}));
  EXPECT_EQ(*defaults, (std::map<std::string, std::string>{{"ip_window_secs", "900"}, {"limit", "40"}}));
}

// The table shows the parsing rules. Blocked is set only by exactly "true", and "false" leaves it
// unset. Limit takes a signed integer, a leading "+" included and negatives kept, while text,
// fractions and values beyond int64 leave the field at its default. Window_secs is capped at
// MaxDurationSecs. In the last case, neither ip_window_secs nor the unknown field shows up in the
// expected result.
TEST_F(RecordsTest, CustomerConfigParsing) {
  const struct {
    const char* name;
    std::vector<std::string> hash;  // field, value, ...
    CustomerConfig want;
  } cases[] = {
      {"only a label", {"label", "Acme"}, {.Label = "Acme"}},
      {"blocked", {"blocked", "true"}, {.Blocked = true}},
      {"blocked True", {"blocked", "True"}, {}},
      {"blocked yes", {"blocked", "yes"}, {}},
      {"blocked 1", {"blocked", "1"}, {}},
      {"signed limit", {"limit", "+20"}, {.Limits = {.Limit = 20}}},
      {"non-numeric limit", {"limit", "abc"}, {}},
      {"negative limit", {"limit", "-5"}, {.Limits = {.Limit = -5}}},
      {"fractional limit", {"limit", "2.5"}, {}},
      {"overflowing limit", {"limit", "99999999999999999999"}, {}},
      {"window of a year", {"window_secs", "31536000"}, {.Limits = {.WindowSecs = MaxDurationSecs}}},
      {"window beyond a year", {"window_secs", "9223372036854775807"}, {.Limits = {.WindowSecs = MaxDurationSecs}}},
      {"all fields",
       {"blocked", "false", "label", "L", "limit", "1", "window_secs", "2", "ip_limit", "3", "daily_limit", "4",
        "ip_conn_limit", "5", "conn_limit", "6", "ip_rcpt_limit", "7", "rcpt_limit", "8", "ip_window_secs", "9",
        "other", "x"},
       {.Label = "L",
        .Limits = {.Limit = 1, .WindowSecs = 2, .IPLimit = 3, .DailyLimit = 4, .IPConnLimit = 5, .ConnLimit = 6,
                   .IPRcptLimit = 7, .RcptLimit = 8}}},
  };
  for (const auto& c : cases) {
    std::string key = CustomerConfigKey("c1");
    Cli({"DEL", key});
    // The hash is built from the case's field/value list in a single HSET.
    std::vector<std::string> args{"HSET", key};
    args.insert(args.end(), c.hash.begin(), c.hash.end());
    Cli(args);
    auto r = client_->GetCustomerConfig("c1");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ(**r, c.want) << c.name;
  }
  // A customer without a hash gives a successful result that holds no configuration.
  auto missing = client_->GetCustomerConfig("nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A stored window of the largest int64 is read as MaxDurationSecs and still counts. With limit 1,
// the first check is admitted with count 1 and the second is refused, and the window key's
// lifetime matches the capped window.
TEST_F(RecordsTest, HugeStoredWindowStillCountsEvents) {
  Cli({"HSET", CustomerConfigKey("c1"), "window_secs", "9223372036854775807", "limit", "1"});
  auto cfg = client_->GetCustomerConfig("c1");
  ASSERT_TRUE(cfg && cfg->has_value());
  for (const RateLimitResult want : {RateLimitResult{true, 1}, RateLimitResult{false, 1}}) {
    auto r = client_->CheckRateLimit("c1", (*cfg)->Limits.WindowSecs, (*cfg)->Limits.Limit, "s", "u");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want);
  }
  EXPECT_TRUE(TTLNear(CustomerWindowKey("c1"), static_cast<int>(MaxDurationSecs)));
}

// A missing hash gets the limit fields, blocked set to "false" whatever Blocked the defaults hold,
// no label and no expiry (TTL -1). The call returns true when it wrote.
TEST_F(RecordsTest, EnsureCustomerConfigWritesDefaultsOnlyWhenMissing) {
  CustomerConfig defaults{.Blocked = true,
                          .Label = "ignored",
                          .Limits = {.Limit = 100, .WindowSecs = 3600, .IPLimit = 50, .DailyLimit = 500,
                                     .IPConnLimit = 10, .ConnLimit = 20, .IPRcptLimit = 200, .RcptLimit = 1000}};
  auto created = client_->EnsureCustomerConfig("c1", defaults);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(*created);
  std::string key = CustomerConfigKey("c1");
  EXPECT_EQ(Cli({"HGETALL", key}),
            "blocked\nfalse\nlimit\n100\nwindow_secs\n3600\nip_limit\n50\ndaily_limit\n500\nip_conn_limit\n10\n"
            "conn_limit\n20\nip_rcpt_limit\n200\nrcpt_limit\n1000");
  EXPECT_EQ(Cli({"TTL", key}), "-1");

  // An existing hash stays as it is, even when it lacks limit fields.
  Cli({"DEL", key});
  Cli({"HSET", key, "label", "kept"});
  // The second call returns false and leaves the hash as it found it.
  auto again = client_->EnsureCustomerConfig("c1", defaults);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Cli({"HGETALL", key}), "label\nkept");
}

// PublishNode stores string and integer fields as hash text, gives the node hash the lifetime
// passed in, and adds the ID to the nodes set. Publishing twice still leaves a single set member.
TEST_F(RecordsTest, PublishNodeWritesHeartbeat) {
  NodeFields fields{{"node_id", std::string("node-a")}, {"mode", std::string("filter")}, {"uptime_secs", int64_t{42}},
                    {"limit", int64_t{-1}}};
  for (int beat = 0; beat < 2; ++beat) {
    auto st = client_->PublishNode("node-a", fields, 90s);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string key = NodeKey("node-a");
  EXPECT_EQ(Cli({"HGET", key, "node_id"}), "node-a");
  EXPECT_EQ(Cli({"HGET", key, "mode"}), "filter");
  EXPECT_EQ(Cli({"HGET", key, "uptime_secs"}), "42");
  EXPECT_EQ(Cli({"HGET", key, "limit"}), "-1");
  EXPECT_TRUE(TTLNear(key, 90));
  EXPECT_EQ(Cli({"SMEMBERS", std::string(NodesKey)}), "node-a");
}

TEST_F(RecordsTest, PipelineErrorIsReported) {
  // A key of the wrong type makes HSET fail; the error comes back unchanged.
  Cli({"SET", NodeKey("node-a"), "plain"});
  auto st = client_->PublishNode("node-a", {{"mode", std::string("filter")}}, 90s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("WRONGTYPE"), std::string::npos) << st.error().Message();
  // The other commands of the pipeline still ran.
  EXPECT_EQ(Cli({"SMEMBERS", std::string(NodesKey)}), "node-a");
}

}  // namespace
}  // namespace postwick::store
