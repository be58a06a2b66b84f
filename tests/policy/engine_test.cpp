/*
 * Tests the policy engine against one real redis-server shared by the whole test binary, with the
 * store client's clock pinned to T0 so window scores and reputation timestamps do not move during
 * a test. Each fixture test starts from a flushed store and a fresh client, sets fields of cfg_,
 * and builds an engine with Make(). It then drives Resolve to get a Customer and passes that
 * Customer to the Record*, AdmitConnection and trip calls. Results are checked both by the
 * returned structs and by reading keys directly through redis-cli: cardinalities, TTLs, stored
 * fields and whether a key exists at all. Global state (allowlist and kill switch) is injected
 * through FixedGlobalState, and additions to the rate-limited address sets are captured by
 * RecordingSets instead of being applied.
 */
#include "policy/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "policy/trip.hpp"
#include "store/keys.hpp"
#include "support/clock.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sets.hpp"
#include "support/redis_server.hpp"
#include "support/tempdir.hpp"

namespace postwick::policy {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RecordingSets;
// The store reads "now" from here, so window scores and reputation
// timestamps never move during a test.
using testing::T0;

class FixedGlobalState final : public GlobalState {
 public:
  FixedGlobalState(std::set<std::string> allow, bool disabled) : allow_(std::move(allow)), disabled_(disabled) {}
  // An empty optional is never allowlisted, whatever the set holds.
  bool Allowlisted(const std::optional<IPAddr>& addr) const override {
    return addr && allow_.contains(AddrText(*addr));
  }
  bool Disabled() const override { return disabled_; }

 private:
  std::set<std::string> allow_;
  bool disabled_;
};

using testing::LogCapture;

// One redis-server for the binary; every test starts from an empty store with
// a fresh client and engine.
class EngineTest : public ::testing::Test {
 protected:
  // The server is shared, so state left by one test is visible to the next until SetUp flushes it.
  static testing::RedisServer& Server() { return testing::SharedRedisServer(); }

  // Flushes before building the client so nothing from an earlier test survives. Reputation is
  // switched off here; tests that need it set cfg_.ReputationEnabled before calling Make, because
  // the engine reads cfg_ only when built.
  void SetUp() override {
    Server().FlushAll();
    store::ClientOptions opts;
    opts.Clock = [] { return T0(); };
    auto c = store::Client::NewClient(Server().Addr(), "", 0, 2, Logger(), opts);
    // An ASSERT in SetUp stops the test before its body runs, so no test body ever sees a null
    // client_.
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    cfg_.ReputationEnabled = false;
  }

  // Builds the engine from cfg_ as it stands.
  Engine& Make() {
    // Replacing engine_ destroys the previous engine, so a reference returned by an earlier Make
    // is invalid after this call; tests that call Make twice stop using the first reference.
    engine_ = NewEngine(*client_, sets_, cfg_, logs_.Log("policy"));
    return *engine_;
  }

  std::string Cli(const std::vector<std::string>& args) { return Server().Cli(args); }
  // std::stoll throws if the reply is not a number, which would fail the test loudly rather than
  // compare garbage.
  int64_t Card(const std::string& key) { return std::stoll(Cli({"ZCARD", key})); }
  bool Exists(const std::string& key) { return Cli({"EXISTS", key}) == "1"; }
  int64_t Keys() { return std::stoll(Cli({"DBSIZE"})); }
  void Map(const std::string& ip, const std::string& id) { Cli({"SET", store::IPKey(ip), id}); }
  // Writes a reputation hash with a score and a timestamp equal to T0 in whole seconds, the same
  // instant the pinned client clock reports as now.
  void SetScore(const std::string& key, int score) {
    Cli({"HSET", key, "score", std::to_string(score), "ts",
         std::to_string(duration_cast<seconds>(T0().time_since_epoch()).count())});
  }

  // A mapped customer with a stored configuration of the given limits.
  Customer Resolved(const std::string& ip, const std::string& id, std::vector<std::string> limits) {
    // Requires Make to have been called, since resolution goes through engine_. The limits vector
    // is appended as alternating field and value arguments to HSET, e.g. {"ip_limit", "2",
    // "rcpt_limit", "3"}.
    Map(ip, id);
    std::vector<std::string> cmd{"HSET", store::CustomerConfigKey(id), "blocked", "false"};
    cmd.insert(cmd.end(), limits.begin(), limits.end());
    Cli(cmd);
    auto r = engine_->Resolve(ip);
    EXPECT_TRUE(r) << r.error().Message();
    // Every caller expects an allowed customer because the stored configuration always has
    // "blocked" set to "false".
    EXPECT_EQ(r->Decision, Decision::Allow);
    return r->Customer;
  }

  // Read only when Make builds an engine; changing it afterwards has no effect until the next
  // Make.
  config::Config cfg_;
  LogCapture logs_;
  // Passed by reference to each engine built by Make, so additions accumulate across engines
  // within one test.
  RecordingSets sets_;
  std::unique_ptr<store::Client> client_;
  // Declared after client_, so it is destroyed first and never outlives the client it refers to.
  std::unique_ptr<Engine> engine_;
};

// Expected customer for a default path: the given ID and label with cfg's DefaultLimits and every
// other field left at its default.
Customer Defaults(const config::Config& cfg, std::string id, std::string label) {
  Customer c;
  c.ID = std::move(id);
  c.Label = std::move(label);
  c.Limits = cfg.DefaultLimits;
  return c;
}

// Expected customer for a refusal made before any configuration is read: blocked, both reputation
// multipliers 0, limits default-constructed.
Customer Refused(std::string id, std::string label) {
  Customer c;
  c.ID = std::move(id);
  c.Label = std::move(label);
  c.Blocked = true;
  c.IPRepMult = 0;
  c.CustRepMult = 0;
  return c;
}

// --- pure functions ---

TEST(Scaling, ReputationMultiplierAndScaleLimit) {
  // Pairs of score and expected multiplier. Below 50 the multiplier is 0.25 + 0.75 * score / 50
  // (25 gives 0.625); above it the rows fit 1 + (score - 50) / 50 (75 gives 1.5, 100 gives 2.0).
  // The 49.999 row pins the lower formula right up to the boundary.
  struct {
    double score, mult;
  } mults[] = {{0, 0.25}, {25, 0.625}, {50, 1.0}, {75, 1.5}, {100, 2.0}, {49.999, 0.25 + 0.75 * 49.999 / 50}};
  for (auto m : mults) EXPECT_DOUBLE_EQ(reputationMultiplier(m.score), m.mult) << m.score;

  // Expected scaled limits: the product is rounded to nearest with halves going up (50 x 0.25 =
  // 12.5 gives 13, 10 x 0.625 = 6.25 gives 6), never drops below 1 even for 0, negative limits or
  // a zero multiplier, and saturates at the int64 maximum instead of overflowing.
  struct {
    int64_t limit;
    double mult;
    int64_t want;
  } scales[] = {{50, 0.25, 13},  {2, 0.25, 1},  {1, 0.25, 1},   {100, 0.25, 25}, {5, 0.5, 3},
                {100, 2.0, 200}, {0, 1.0, 1},   {-7, 1.0, 1},   {3, 0.0, 1},     {10, 0.625, 6},
                {std::numeric_limits<int64_t>::max(), 2.0, std::numeric_limits<int64_t>::max()}};
  for (auto s : scales) EXPECT_EQ(scaleLimit(s.limit, s.mult), s.want) << s.limit << " x " << s.mult;
}

// An IPv4-mapped IPv6 address counts as IPv4, and text that does not parse, including the empty
// string, is treated as IPv4 and sent to the IPv4 set.
TEST_F(EngineTest, AddressFamilyPicksTheRateLimitedSet) {
  Engine& e = Make();
  struct {
    const char* ip;
    bool v6;
  } cases[] = {{"2001:db8::1", true},     {"::1", true},    {"192.0.2.1", false}, {"::ffff:192.0.2.1", false},
               {"not an address", false}, {"", false}};
  for (auto c : cases) {
    EXPECT_EQ(isIPv6(c.ip), c.v6) << c.ip;
    EXPECT_EQ(e.rateLimitedSet(c.ip), c.v6 ? cfg_.NFTables.RateLimitedSetV6 : cfg_.NFTables.RateLimitedSet) << c.ip;
  }
}

// --- resolution ---

TEST_F(EngineTest, ResolutionOrder) {
  // Precedence checked by the table: the address block flag beats allowlist and kill switch; the
  // kill switch beats a mapped customer unless the address is allowlisted; the allowlist marks the
  // customer Exempt but does not override the customer's own blocked flag; an unmapped address
  // resolves to "unknown" with default limits.
  const std::string ip = "192.0.2.10";
  struct Case {
    const char* name;
    const char* mapped;   // customer ID, or "" for no mapping
    bool ipBlocked;
    bool allowlisted;
    bool disabled;
    bool hasConfig;       // c1 has a stored configuration labelled "Acme"
    bool customerBlocked;
    Decision want;
    std::function<Customer(const config::Config&)> customer;
  };
  // In refusals made before the configuration is read, the label names the reason ("ip-blocked",
  // "smtp-globally-disabled") and the ID is the mapped customer or "unknown"; when the
  // configuration is read, the label comes from its "label" field.
  const Case cases[] = {
      {"block flag beats allowlist", "c1", true, true, false, true, false, Decision::Block,
       [](auto&) { return Refused("c1", "ip-blocked"); }},
      {"block flag beats kill switch", "", true, false, true, false, false, Decision::Block,
       [](auto&) { return Refused("unknown", "ip-blocked"); }},
      {"kill switch beats customer", "c1", false, false, true, true, false, Decision::Block,
       [](auto&) { return Refused("c1", "smtp-globally-disabled"); }},
      {"kill switch unmapped", "", false, false, true, false, false, Decision::Block,
       [](auto&) { return Refused("unknown", "smtp-globally-disabled"); }},
      {"allowlist lifts kill switch", "c1", false, true, true, true, false, Decision::Allow,
       [](auto& cfg) {
         auto c = Defaults(cfg, "c1", "Acme");
         c.Exempt = true;
         return c;
       }},
      {"customer block beats allowlist", "c1", false, true, false, true, true, Decision::Block,
       [](auto& cfg) {
         auto c = Defaults(cfg, "c1", "Acme");
         c.Blocked = true;
         return c;
       }},
      {"unknown", "", false, false, false, false, false, Decision::Allow,
       [](auto& cfg) { return Defaults(cfg, "unknown", "unknown"); }},
      {"unknown allowlisted", "", false, true, false, false, false, Decision::Allow,
       [](auto& cfg) {
         auto c = Defaults(cfg, "unknown", "unknown");
         c.Exempt = true;
         return c;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row starts from an empty store and a new engine, so neither keys nor engine state from
    // an earlier row can affect the result.
    Server().FlushAll();
    if (*tc.mapped) Map(ip, tc.mapped);
    if (tc.ipBlocked) Cli({"SET", store::IPBlockedKey(ip), "true"});
    if (tc.hasConfig)
      Cli({"HSET", store::CustomerConfigKey("c1"), "label", "Acme", "blocked", tc.customerBlocked ? "true" : "false"});
    Engine& e = Make();
    // Set after Make because Make builds a new engine that starts without this global state.
    e.SetGlobalState(std::make_shared<FixedGlobalState>(
        tc.allowlisted ? std::set<std::string>{ip} : std::set<std::string>{}, tc.disabled));
    // Counted after seeding, so the comparison below sees only keys written by Resolve itself.
    const int64_t before = Keys();

    auto r = e.Resolve(ip);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Decision, tc.want);
    EXPECT_EQ(r->Customer, tc.customer(cfg_));
    // Refusals and "unknown" neither create a configuration nor touch anything else.
    EXPECT_EQ(Keys(), before);
  }
}

// An unmapped configuration is written on first resolution. With WindowSecs 1800 in cfg_ and the
// source giving limit 42 and IPWindowSecs 900, the stored hash gets blocked=false, limit=42 and
// window_secs=1800 but no ip_window_secs, and the returned customer carries 900 from the source
// with an empty label.
TEST_F(EngineTest, MissingConfigurationIsCreatedThenReadBack) {
  cfg_.DefaultLimits.WindowSecs = 1800;
  Map("2001:db8::7", "c7");
  Engine& e = Make();
  // The defaults in force come from the source, not from the configuration.
  config::Limits shared = config::BaseDefaults(cfg_);
  shared.Limit = 42;
  shared.IPWindowSecs = 900;
  e.SetDefaultsSource(std::make_shared<staticDefaults>(shared));

  auto first = e.Resolve("2001:db8::7");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Decision, Decision::Allow);
  Customer want = Defaults(cfg_, "c7", "");
  want.Limits.Limit = 42;
  want.Limits.IPWindowSecs = 900;
  EXPECT_EQ(first->Customer, want);
  EXPECT_EQ(Cli({"HGET", store::CustomerConfigKey("c7"), "blocked"}), "false");
  EXPECT_EQ(Cli({"HGET", store::CustomerConfigKey("c7"), "limit"}), "42");
  EXPECT_EQ(Cli({"HGET", store::CustomerConfigKey("c7"), "window_secs"}), "1800");
  EXPECT_EQ(Cli({"HEXISTS", store::CustomerConfigKey("c7"), "ip_window_secs"}), "0");
  EXPECT_THAT(logs_.Text(), HasSubstr(R"("customer_id":"c7")"));
  EXPECT_THAT(logs_.Text(), HasSubstr(R"("message":"auto-created default config for customer")"));

  // Stored values above 0 win; 0 and below keep the default; the address window
  // always stays the default.
  Cli({"HSET", store::CustomerConfigKey("c7"), "label", "Seven", "limit", "0", "window_secs", "60", "ip_limit", "-3",
       "daily_limit", "7", "ip_conn_limit", "8", "conn_limit", "9", "ip_rcpt_limit", "10", "rcpt_limit", "11"});
  // Trace of the second resolution: limit 0 keeps 42, ip_limit -3 keeps the default, window_secs
  // 60 replaces 1800, the other positive fields replace their defaults, and the label is read from
  // the stored "label" field.
  auto second = e.Resolve("2001:db8::7");
  ASSERT_TRUE(second) << second.error().Message();
  want.Label = "Seven";
  want.Limits.WindowSecs = 60;
  want.Limits.DailyLimit = 7;
  want.Limits.IPConnLimit = 8;
  want.Limits.ConnLimit = 9;
  want.Limits.IPRcptLimit = 10;
  want.Limits.RcptLimit = 11;
  EXPECT_EQ(second->Customer, want);
  EXPECT_EQ(second->Decision, Decision::Allow);
}

// The block flag stored as a hash makes reading it fail with WRONGTYPE; resolution logs a warning
// carrying the error and src_ip and goes on to allow.
TEST_F(EngineTest, StoreFailures) {
  // A broken block flag fails open with a warning.
  Cli({"HSET", store::IPBlockedKey("192.0.2.1"), "x", "y"});
  Engine& e = Make();
  auto open = e.Resolve("192.0.2.1");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(open->Decision, Decision::Allow);
  EXPECT_THAT(logs_.Text(), HasSubstr("\"level\":\"warn\",\"component\":\"policy\",\"error\":\"WRONGTYPE"));
  EXPECT_THAT(logs_.Text(), HasSubstr(R"("src_ip":"192.0.2.1")"));
  EXPECT_THAT(logs_.Text(), HasSubstr("\"message\":\"ip block check failed \xE2\x80\x94 failing open\""));

  // An unreadable configuration ends resolution.
  Map("192.0.2.2", "c2");
  // A configuration key holding a string cannot be read as the expected hash, so resolution
  // returns an error prefixed with "get customer config: " instead of a decision.
  Cli({"SET", store::CustomerConfigKey("c2"), "garbage"});
  auto cfgErr = e.Resolve("192.0.2.2");
  ASSERT_FALSE(cfgErr);
  EXPECT_THAT(cfgErr.error().Message(), StartsWith("get customer config: WRONGTYPE"));

  // A store that is gone fails at the lookup.
  testing::RedisServer gone;
  // The client is created while this server runs and the server is stopped afterwards, so creation
  // succeeds and only later commands fail; the 300 ms timeouts keep that failure quick.
  gone.Start();
  store::ClientOptions opts;
  opts.ConnectTimeout = 300ms;
  opts.ReadTimeout = 300ms;
  opts.WriteTimeout = 300ms;
  opts.PoolWait = 300ms;
  auto c = store::Client::NewClient(gone.Addr(), "", 0, 1, Logger(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  gone.Stop();
  // Built directly rather than through Make so it uses the client to the stopped server; the error
  // surfaces from the address mapping lookup with the "lookup ip: " prefix.
  Engine stopped(**c, sets_, cfg_, Logger());
  auto lost = stopped.Resolve("192.0.2.1");
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().Message(), StartsWith("lookup ip: "));
}

TEST_F(EngineTest, ReputationScalesThroughResolve) {
  // With an address score of 0 and a customer score of 100, the multipliers are 0.25 and 2.0, and
  // the stored ip_limit of 50 scales to 13.
  cfg_.ReputationEnabled = true;
  Engine& e = Make();
  Map("192.0.2.5", "c5");
  Cli({"HSET", store::CustomerConfigKey("c5"), "blocked", "false", "ip_limit", "50", "ip_conn_limit", "100"});
  SetScore(store::IPRepKey("192.0.2.5"), 0);
  SetScore(store::CustomerRepKey("c5"), 100);
  auto r = e.Resolve("192.0.2.5");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_DOUBLE_EQ(r->Customer.IPRepMult, 0.25);
  EXPECT_DOUBLE_EQ(r->Customer.CustRepMult, 2.0);
  EXPECT_EQ(scaleLimit(r->Customer.Limits.IPLimit, r->Customer.IPRepMult), 13);

  // 100 connections per address window at multiplier 0.25 admit 25.
  for (int i = 1; i <= 25; ++i) {
    auto ok = e.RecordConnect(r->Customer, "s", "192.0.2.5");
    ASSERT_TRUE(ok) << ok.error().Message();
    ASSERT_EQ(ok->Decision, Decision::Allow) << i;
  }
  // The 26th connection is refused at the address step: the reported address count is 25 and the
  // customer count 0, because the customer window is never reached.
  auto refused = e.RecordConnect(r->Customer, "s", "192.0.2.5");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (ConnResult{Decision::RateLimit, 25, 0, "ip_conn"}));

  // Unknown addresses are scored under the "unknown" customer; a reading that
  // fails leaves the neutral multiplier.
  Cli({"SET", store::IPRepKey("192.0.2.6"), "not a hash"});
  SetScore(store::CustomerRepKey("unknown"), 25);
  auto unknown = e.Resolve("192.0.2.6");
  ASSERT_TRUE(unknown);
  EXPECT_DOUBLE_EQ(unknown->Customer.IPRepMult, 1.0);
  EXPECT_DOUBLE_EQ(unknown->Customer.CustRepMult, 0.625);
  // A neutral address gets its reading stored back.
  auto fresh = e.Resolve("192.0.2.7");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Cli({"HGET", store::IPRepKey("192.0.2.7"), "score"}), "50");
}

// Reputation is off from SetUp: multipliers stay 1.0 despite a stored score of 0, and the reward
// and penalty calls leave the stored address score at 0 and never create the customer record.
TEST_F(EngineTest, ReputationOffReadsAndWritesNothing) {
  Engine& e = Make();
  Map("192.0.2.5", "c5");
  Cli({"HSET", store::CustomerConfigKey("c5"), "blocked", "false"});
  SetScore(store::IPRepKey("192.0.2.5"), 0);
  auto r = e.Resolve("192.0.2.5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Customer.IPRepMult, 1.0);
  EXPECT_EQ(r->Customer.CustRepMult, 1.0);
  e.RewardSend("192.0.2.5", "c5");
  e.PenalizeTrip("192.0.2.5", "c5");
  e.PenalizeRejection("192.0.2.5", "c5");
  EXPECT_EQ(Cli({"HGET", store::IPRepKey("192.0.2.5"), "score"}), "0");
  EXPECT_FALSE(Exists(store::CustomerRepKey("c5")));
}

// Each row starts from an empty store, so scores move from the neutral 50: a send adds 0.25 to the
// address and 0.125 to the customer, a trip subtracts 3 and 1.5, a rejection subtracts 4 and 2.
// Scores are compared as the text the store returns.
TEST_F(EngineTest, ReputationFeedbackDeltas) {
  cfg_.ReputationEnabled = true;
  Engine& e = Make();
  struct {
    std::function<void(std::string_view, std::string_view)> op;
    const char* ipScore;
    const char* custScore;
  } cases[] = {
      {[&](auto ip, auto id) { e.RewardSend(ip, id); }, "50.25", "50.125"},
      {[&](auto ip, auto id) { e.PenalizeTrip(ip, id); }, "47", "48.5"},
      {[&](auto ip, auto id) { e.PenalizeRejection(ip, id); }, "46", "48"},
  };
  for (auto& tc : cases) {
    Server().FlushAll();
    tc.op("2001:db8::9", "c9");
    EXPECT_EQ(Cli({"HGET", store::IPRepKey("2001:db8::9"), "score"}), tc.ipScore);
    EXPECT_EQ(Cli({"HGET", store::CustomerRepKey("c9"), "score"}), tc.custScore);
  }
}

// --- admission checks ---

// The two-step window checks share one shape: the address window refuses
// first and leaves the customer window alone; the customer window refuses
// second and leaves the event counted in the address window.
TEST_F(EngineTest, TwoStepWindowChecks) {
  // Each row wraps a check so it returns decision, address count, customer count and limit type as
  // one tuple, with the key builders and configuration field names for its two windows.
  struct Case {
    const char* name;
    std::function<std::tuple<Decision, int64_t, int64_t, std::string_view>(Engine&, const Customer&,
                                                                           const std::string&)>
        check;
    std::string (*ipKey)(std::string_view);
    std::string (*custKey)(std::string_view);
    const char* ipField;
    const char* custField;
    std::string_view ipType, custType;
  };
  const Case cases[] = {
      {"connect",
       [](Engine& e, const Customer& c, const std::string& ip) {
         auto r = e.RecordConnect(c, "sess", ip);
         EXPECT_TRUE(r) << r.error().Message();
         return std::tuple{r->Decision, r->IPConnCount, r->ConnCount, r->LimitType};
       },
       store::IPConnWindowKey, store::CustomerConnWindowKey, "ip_conn_limit", "conn_limit", "ip_conn", "conn"},
      {"recipient",
       [](Engine& e, const Customer& c, const std::string& ip) {
         auto r = e.RecordRecipient(c, "sess", ip);
         EXPECT_TRUE(r) << r.error().Message();
         return std::tuple{r->Decision, r->IPRcptCount, r->RcptCount, r->LimitType};
       },
       store::IPRcptWindowKey, store::CustomerRcptWindowKey, "ip_rcpt_limit", "rcpt_limit", "ip_rcpt", "rcpt"},
  };
  using R = std::tuple<Decision, int64_t, int64_t, std::string_view>;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server().FlushAll();
    Engine& e = Make();
    // Both addresses map to c1, so they share one customer window (limit 3) while each has its own
    // address window (limit 2).
    Customer a = Resolved("192.0.2.1", "c1", {tc.ipField, "2", tc.custField, "3"});
    Customer b = Resolved("2001:db8::1", "c1", {tc.ipField, "2", tc.custField, "3"});

    EXPECT_EQ(tc.check(e, a, "192.0.2.1"), (R{Decision::Allow, 1, 1, ""}));
    EXPECT_EQ(tc.check(e, a, "192.0.2.1"), (R{Decision::Allow, 2, 2, ""}));
    // Third event from the same address: refused at the address step with count 2, and the
    // customer count reported as 0 because that step was not run; the customer window still holds
    // 2.
    EXPECT_EQ(tc.check(e, a, "192.0.2.1"), (R{Decision::RateLimit, 2, 0, tc.ipType}));
    EXPECT_EQ(Card(tc.custKey("c1")), 2);

    EXPECT_EQ(tc.check(e, b, "2001:db8::1"), (R{Decision::Allow, 1, 3, ""}));
    // From the second address: the address window accepts (count 2) and the customer window
    // refuses at its limit of 3, so the event stays counted in the address window only.
    EXPECT_EQ(tc.check(e, b, "2001:db8::1"), (R{Decision::RateLimit, 2, 3, tc.custType}));
    EXPECT_EQ(Card(tc.ipKey("2001:db8::1")), 2);
    EXPECT_EQ(Card(tc.custKey("c1")), 3);
    // Connection and recipient refusals never add the address to a rate-limited set.
    EXPECT_TRUE(sets_.Added().empty());

    // Both steps of one question carry the same member.
    auto members = Cli({"ZRANGE", tc.ipKey("192.0.2.1"), "0", "0"});
    EXPECT_THAT(members, StartsWith("sess:"));
    EXPECT_EQ(Cli({"ZSCORE", tc.custKey("c1"), members}).empty(), false);
  }
}

// Rows give limits, the second MAIL FROM's result and the window sizes afterwards. Result fields,
// as the trip tests read them, are decision, hourly count, daily count, address count and limit
// type. The checks run address window, then hourly, then daily; a refusal stops the later windows
// from counting.
TEST_F(EngineTest, MailFromRefusalPoints) {
  struct Case {
    const char* name;
    const char* ip;
    std::vector<std::string> limits;
    MailFromResult second;      // answer to the second MAIL FROM
    int64_t ipWin, hourWin, dayWin;  // windows after both
    const char* set;            // rate-limited set the address went into, or ""
  };
  const Case cases[] = {
      {"address window full", "192.0.2.1", {"ip_limit", "1", "limit", "9", "daily_limit", "9"},
       {Decision::RateLimit, 0, 0, 1, "ip"}, 1, 1, 1, ""},
      {"hourly window full v4", "192.0.2.1", {"ip_limit", "9", "limit", "1", "daily_limit", "9"},
       {Decision::RateLimit, 1, 0, 0, "hourly"}, 2, 1, 1, "ratelimited_customers"},
      {"hourly window full v6", "2001:db8::1", {"ip_limit", "9", "limit", "1", "daily_limit", "9"},
       {Decision::RateLimit, 1, 0, 0, "hourly"}, 2, 1, 1, "ratelimited_customers_v6"},
      {"hourly window full mapped", "::ffff:192.0.2.1", {"ip_limit", "9", "limit", "1", "daily_limit", "9"},
       {Decision::RateLimit, 1, 0, 0, "hourly"}, 2, 1, 1, "ratelimited_customers"},
      {"daily window full", "2001:db8::1", {"ip_limit", "9", "limit", "9", "daily_limit", "1"},
       {Decision::RateLimit, 2, 1, 2, "daily"}, 2, 2, 1, "ratelimited_customers_v6"},
      {"nothing full", "192.0.2.1", {"ip_limit", "9", "limit", "9", "daily_limit", "9"},
       {Decision::Allow, 2, 2, 2, ""}, 2, 2, 2, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server().FlushAll();
    // A fresh recorder per row so Added() shows only this row's additions; the engine is built
    // directly because Make would use sets_.
    RecordingSets fresh;
    engine_ = NewEngine(*client_, fresh, cfg_, logs_.Log("policy"));
    Customer c = Resolved(tc.ip, "c1", tc.limits);

    auto first = engine_->RecordMailFrom(c, "s1", tc.ip);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*first, (MailFromResult{Decision::Allow, 1, 1, 1, ""}));
    auto second = engine_->RecordMailFrom(c, "s1", tc.ip);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second, tc.second);

    EXPECT_EQ(Card(store::IPWindowKey(tc.ip)), tc.ipWin);
    EXPECT_EQ(Card(store::CustomerWindowKey("c1")), tc.hourWin);
    EXPECT_EQ(Card(store::CustomerDailyKey("c1")), tc.dayWin);
    if (*tc.set) {
      EXPECT_EQ(fresh.Added(), (std::vector<std::pair<std::string, std::string>>{{tc.set, tc.ip}}));
    } else {
      EXPECT_TRUE(fresh.Added().empty());
    }
    EXPECT_TRUE(fresh.Removed().empty());
  }
}

// An allowlisted customer is exempt: every check returns its default-constructed result and writes
// no key.
TEST_F(EngineTest, ExemptCustomerIsCountedNowhereButStillBlocked) {
  Engine& e = Make();
  Map("192.0.2.1", "c1");
  Cli({"HSET", store::CustomerConfigKey("c1"), "blocked", "false"});
  e.SetGlobalState(std::make_shared<FixedGlobalState>(std::set<std::string>{"192.0.2.1"}, false));
  auto r = e.Resolve("192.0.2.1");
  ASSERT_TRUE(r);
  const Customer& c = r->Customer;
  ASSERT_TRUE(c.Exempt);
  const int64_t before = Keys();

  EXPECT_EQ(e.RecordConnect(c, "s", "192.0.2.1").value(), ConnResult{});
  EXPECT_EQ(e.RecordRecipient(c, "s", "192.0.2.1").value(), RcptResult{});
  EXPECT_EQ(e.RecordDestination(c, "192.0.2.1", "198.51.100.1", "2024-03-07-09").value(), DestResult{});
  EXPECT_EQ(e.RecordNullSender(c, "s", "192.0.2.1").value(), MailFromResult{});
  EXPECT_EQ(e.RecordMailFrom(c, "s", "192.0.2.1").value(), MailFromResult{});
  EXPECT_EQ(Keys(), before);

  // The address's block flag still refuses MAIL FROM, and counts nothing.
  Cli({"SET", store::IPBlockedKey("192.0.2.1"), "true"});
  EXPECT_EQ(e.RecordMailFrom(c, "s", "192.0.2.1").value(),
            (MailFromResult{Decision::Block, 0, 0, 0, "ip_blocked"}));
  Customer plain = c;
  plain.Exempt = false;
  EXPECT_EQ(e.RecordMailFrom(plain, "s", "192.0.2.1").value(),
            (MailFromResult{Decision::Block, 0, 0, 0, "ip_blocked"}));
  EXPECT_EQ(Keys(), before + 1);
}

TEST_F(EngineTest, NullSenderWindow) {
  // Null-sender messages are limited per address at 20 in the address window.
  cfg_.DefaultNullSenderLimit = 20;
  cfg_.DefaultLimits.IPWindowSecs = 3600;
  cfg_.DefaultLimits.WindowSecs = 60;
  Engine& e = Make();
  Customer c = Resolved("192.0.2.1", "c1", {});
  for (int i = 1; i <= 20; ++i) {
    auto r = e.RecordNullSender(c, "s", "192.0.2.1");
    ASSERT_TRUE(r) << r.error().Message();
    // The count is the third numeric field; the hourly and daily counts stay 0 because null
    // senders touch neither customer window.
    ASSERT_EQ(*r, (MailFromResult{Decision::Allow, 0, 0, i, ""}));
  }
  EXPECT_EQ(e.RecordNullSender(c, "s", "192.0.2.1").value(),
            (MailFromResult{Decision::RateLimit, 0, 0, 20, "null_sender"}));
  // Counted in the address window, not the customer's.
  EXPECT_GT(std::stoll(Cli({"TTL", store::IPNullSenderWindowKey("192.0.2.1")})), 60);

  // Switched off: nothing is written.
  cfg_.DefaultNullSenderLimit = 0;
  Engine& off = Make();
  EXPECT_EQ(off.RecordNullSender(c, "s", "192.0.2.2").value(), MailFromResult{});
  EXPECT_FALSE(Exists(store::IPNullSenderWindowKey("192.0.2.2")));
}

TEST_F(EngineTest, DistinctDestinationsPerHour) {
  // 150 distinct destinations per address per hour bucket are allowed with the default
  // configuration; the 151st is refused with count 151, so the refused destination is still added
  // to the set.
  Engine& e = Make();
  Customer c = Resolved("192.0.2.1", "c1", {});
  const std::string hour = "2024-03-07-09";
  for (int i = 1; i <= 150; ++i) {
    auto r = e.RecordDestination(c, "192.0.2.1", "198.51.100." + std::to_string(i), hour);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(*r, (DestResult{Decision::Allow, i}));
  }
  EXPECT_EQ(e.RecordDestination(c, "192.0.2.1", "203.0.113.1", hour).value(), (DestResult{Decision::RateLimit, 151}));
  // Refused from then on, also towards a destination reached before.
  EXPECT_EQ(e.RecordDestination(c, "192.0.2.1", "198.51.100.1", hour).value(),
            (DestResult{Decision::RateLimit, 151}));
  // A different hour bucket string uses a different key and starts counting again at 1.
  EXPECT_EQ(e.RecordDestination(c, "192.0.2.1", "198.51.100.1", "2024-03-07-10").value(),
            (DestResult{Decision::Allow, 1}));

  // A limit of 0 switches the check off: default result and no destinations key.
  cfg_.DefaultDistinctDestLimit = 0;
  Engine& off = Make();
  EXPECT_EQ(off.RecordDestination(c, "192.0.2.2", "198.51.100.1", hour).value(), DestResult{});
  EXPECT_FALSE(Exists(store::IPDestsKey("192.0.2.2", hour)));
}

// A new connection's checks in one call answer as RecordConnect and then
// RecordDestination would: a refused connection leaves the destination
// uncounted.
TEST_F(EngineTest, ConnectionAndDestinationInOneCall) {
  // Destination limit 1 and address connection limit 2. Step two allows the connection but refuses
  // the destination with set size 2; step three refuses the connection, leaves the destination
  // result default and the set at 2.
  cfg_.DefaultDistinctDestLimit = 1;
  Engine& e = Make();
  Customer c = Resolved("192.0.2.1", "c1", {"ip_conn_limit", "2"});
  const std::string hour = "2024-03-07-09";
  const std::string dests = store::IPDestsKey("192.0.2.1", hour);
  const struct {
    const char* dest;
    ConnResult conn;
    DestResult dest_;
    const char* card;
  } steps[] = {
      {"198.51.100.1", {Decision::Allow, 1, 1, ""}, {Decision::Allow, 1}, "1"},
      {"198.51.100.2", {Decision::Allow, 2, 2, ""}, {Decision::RateLimit, 2}, "2"},
      {"198.51.100.3", {Decision::RateLimit, 2, 0, "ip_conn"}, {}, "2"},
  };
  for (const auto& st : steps) {
    ConnAdmission a = e.AdmitConnection(c, "s", "192.0.2.1", st.dest, hour);
    ASSERT_TRUE(a.Conn && a.Dest) << st.dest;
    EXPECT_EQ(*a.Conn, st.conn) << st.dest;
    EXPECT_EQ(*a.Dest, st.dest_) << st.dest;
    EXPECT_EQ(Cli({"SCARD", dests}), st.card) << st.dest;
  }

  // A connection check that fails still asks the destination check; one
  // that fails at the destination keeps the connection's answer.
  Server().FlushAll();
  // Breaking the customer connection window makes the connection check return an error, yet the
  // destination is still counted and allowed with count 1.
  Cli({"SET", store::CustomerConnWindowKey("c1"), "x"});
  ConnAdmission broken = e.AdmitConnection(c, "s", "192.0.2.1", "198.51.100.1", hour);
  ASSERT_FALSE(broken.Conn);
  EXPECT_THAT(broken.Conn.error().Message(), StartsWith("customer conn limit check: WRONGTYPE"));
  ASSERT_TRUE(broken.Dest);
  EXPECT_EQ(*broken.Dest, (DestResult{Decision::Allow, 1}));
  Server().FlushAll();
  // Breaking the destinations key returns an error for the destination only, while the connection
  // answer is kept.
  Cli({"SET", dests, "x"});
  ConnAdmission noDest = e.AdmitConnection(c, "s", "192.0.2.1", "198.51.100.1", hour);
  ASSERT_TRUE(noDest.Conn);
  EXPECT_EQ(*noDest.Conn, (ConnResult{Decision::Allow, 1, 1, ""}));
  ASSERT_FALSE(noDest.Dest);
  EXPECT_THAT(noDest.Dest.error().Message(), StartsWith("add destination: WRONGTYPE"));
}

// The block flag travels with the MAIL FROM windows: only "true" blocks, and
// a flag that cannot be read fails open.
TEST_F(EngineTest, MailFromBlockFlagValues) {
  // Only the text "true" blocks; any other text, or a key of the wrong type, allows MAIL FROM and
  // the address window counts it.
  Engine& e = Make();
  Customer c = Resolved("192.0.2.1", "c1", {});
  const std::string flag = store::IPBlockedKey("192.0.2.1");
  const struct {
    const char* name;
    std::vector<std::string> set;
    MailFromResult want;
  } cases[] = {
      {"on", {"SET", flag, "true"}, {Decision::Block, 0, 0, 0, "ip_blocked"}},
      {"other text", {"SET", flag, "false"}, {Decision::Allow, 1, 1, 1, ""}},
      {"wrong type", {"HSET", flag, "x", "y"}, {Decision::Allow, 1, 1, 1, ""}},
  };
  for (const auto& tc : cases) {
    Server().FlushAll();
    Cli(tc.set);
    auto r = e.RecordMailFrom(c, "s", "192.0.2.1");
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(*r, tc.want) << tc.name;
    // A blocked MAIL FROM leaves the address window empty, an allowed one puts exactly one entry
    // in it.
    EXPECT_EQ(Cli({"ZCARD", store::IPWindowKey("192.0.2.1")}), tc.want.IPCount ? "1" : "0") << tc.name;
  }
}

// An address's next resolution asks for the customer it was last resolved
// to together with the address: a changed mapping still wins, and once an
// address is known to be blocked nothing is read on its behalf (the first
// blocked resolution may still read the last customer's records, whose
// delta-0 touches change no score).
TEST_F(EngineTest, RemappedAndBlockedAddressesAfterAHint) {
  // Reputation is on so that resolutions would create reputation records if they read them.
  cfg_.ReputationEnabled = true;
  Engine& e = Make();
  const std::string ip = "192.0.2.1";
  Customer first = Resolved(ip, "c1", {"limit", "7"});
  EXPECT_EQ(first.Limits.Limit, 7);
  // The address is remapped to c2 after resolving to c1; the new mapping and c2's limit of 9 win
  // over the remembered customer.
  Customer moved = Resolved(ip, "c2", {"limit", "9"});
  EXPECT_EQ(moved.ID, "c2");
  EXPECT_EQ(moved.Limits.Limit, 9);
  Customer again = Resolved(ip, "c2", {"limit", "9"});
  EXPECT_EQ(again.Limits.Limit, 9);

  Cli({"SET", store::IPBlockedKey(ip), "true"});
  // The reputation records are deleted before each resolution so any read that recreates them is
  // visible. The first blocked resolution is skipped, as it may still touch the last customer's
  // records; from the second on neither record may reappear.
  for (int i = 0; i < 3; ++i) {
    Cli({"DEL", store::IPRepKey(ip), store::CustomerRepKey("c2")});
    auto r = e.Resolve(ip);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Decision, Decision::Block);
    if (i == 0) continue;
    EXPECT_FALSE(Exists(store::IPRepKey(ip))) << "resolution " << i;
    EXPECT_FALSE(Exists(store::CustomerRepKey("c2"))) << "resolution " << i;
  }
}

// With a threshold of 5, four trips return an empty result and leave the counter at "4"; the fifth
// escalates and deletes the counter. The level still rises to 2 and the duration to 300s in the
// second round, so the level is kept apart from the counter.
TEST_F(EngineTest, AbuseTripsEscalateEveryThresholdTrips) {
  cfg_.AbuseTripThreshold = 5;
  Engine& e = Make();
  const std::string ip = "2001:db8::5";
  struct {
    int64_t level;
    seconds duration;
  } rounds[] = {{1, 60s}, {2, 300s}};
  for (auto round : rounds) {
    for (int i = 1; i <= 4; ++i) {
      auto r = e.RecordAbuseTrip(ip);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, store::RejectionResult{}) << "trip " << i;
    }
    EXPECT_EQ(Cli({"GET", store::IPAbuseTripsKey(ip)}), "4");
    auto r = e.RecordAbuseTrip(ip);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Escalated);
    EXPECT_EQ(r->Level, round.level);
    EXPECT_EQ(r->Duration, round.duration);
    EXPECT_FALSE(Exists(store::IPAbuseTripsKey(ip)));
  }

  // A threshold of 0 switches escalation off: six trips create neither a counter nor a cooldown
  // key.
  cfg_.AbuseTripThreshold = 0;
  Engine& off = Make();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(off.RecordAbuseTrip("192.0.2.9").value(), store::RejectionResult{});
  EXPECT_FALSE(Exists(store::IPAbuseTripsKey("192.0.2.9")));
  EXPECT_FALSE(Exists(store::IPCooldownKey("192.0.2.9")));
}

TEST_F(EngineTest, CheckErrorsCarryTheirContext) {
  Engine& e = Make();
  Customer c = Resolved("192.0.2.1", "c1", {});
  // Each key of a check made unusable in turn: the check answers an error
  // naming its step.
  struct Case {
    std::string key;
    std::function<Status()> check;
    const char* prefix;
  };
  // Turns any expected-like result into a Status, keeping only the error, so checks with different
  // result types fit one table.
  auto st = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return {};
  };
  // Each row breaks one key by storing a string in it; earlier steps of the same check still
  // succeed, so the error prefix shows which step failed, e.g. the customer connection step after
  // the address step has run.
  const Case cases[] = {
      {store::IPConnWindowKey("192.0.2.1"), [&] { return st(e.RecordConnect(c, "s", "192.0.2.1")); },
       "ip conn limit check: "},
      {store::CustomerConnWindowKey("c1"), [&] { return st(e.RecordConnect(c, "s", "192.0.2.1")); },
       "customer conn limit check: "},
      {store::IPRcptWindowKey("192.0.2.1"), [&] { return st(e.RecordRecipient(c, "s", "192.0.2.1")); },
       "ip rcpt limit check: "},
      {store::CustomerRcptWindowKey("c1"), [&] { return st(e.RecordRecipient(c, "s", "192.0.2.1")); },
       "customer rcpt limit check: "},
      {store::IPWindowKey("192.0.2.1"), [&] { return st(e.RecordMailFrom(c, "s", "192.0.2.1")); },
       "ip rate limit check: "},
      {store::CustomerWindowKey("c1"), [&] { return st(e.RecordMailFrom(c, "s", "192.0.2.1")); },
       "hourly rate limit check: "},
      {store::CustomerDailyKey("c1"), [&] { return st(e.RecordMailFrom(c, "s", "192.0.2.1")); },
       "daily rate limit check: "},
      {store::IPNullSenderWindowKey("192.0.2.1"), [&] { return st(e.RecordNullSender(c, "s", "192.0.2.1")); },
       "null sender limit check: "},
      {store::IPDestsKey("192.0.2.1", "h"), [&] { return st(e.RecordDestination(c, "192.0.2.1", "d", "h")); },
       "add destination: "},
  };
  for (const Case& tc : cases) {
    Server().FlushAll();
    Cli({"SET", tc.key, "x"});
    auto r = tc.check();
    ASSERT_FALSE(r) << tc.prefix;
    EXPECT_THAT(r.error().Message(), StartsWith(std::string(tc.prefix) + "WRONGTYPE"));
  }
  // The abuse counter's failure is passed on unchanged.
  Cli({"HSET", store::IPAbuseTripsKey("192.0.2.1"), "a", "b"});
  auto trip = e.RecordAbuseTrip("192.0.2.1");
  ASSERT_FALSE(trip);
  EXPECT_THAT(trip.error().Message(), StartsWith("WRONGTYPE"));
  EXPECT_TRUE(sets_.Added().empty());
}

// --- trips ---

TEST_F(EngineTest, TripsReportTheRefusingWindowAgainstTheConfiguredLimit) {
  // Reported limits are the configured ones, before reputation scaling.
  const Customer c{.Limits = {.Limit = 10, .IPLimit = 11, .DailyLimit = 12, .IPConnLimit = 13, .ConnLimit = 14,
                              .IPRcptLimit = 15, .RcptLimit = 16},
                   .IPRepMult = 0.25,
                   .CustRepMult = 0.25};
  // All multipliers are 0.25, yet each reported limit is the configured one.
  const auto RL = Decision::RateLimit;
  struct Case {
    Trip got;
    LimitType type;
    std::string_view kind;
    int64_t count, limit;
  } cases[] = {
      {DescribeTrip(ConnResult{RL, 3, 0, "ip_conn"}, c), LimitType::IPConn, "ip_conn", 3, 13},
      {DescribeTrip(ConnResult{RL, 3, 4, "conn"}, c), LimitType::Conn, "conn", 4, 14},
      {DescribeTrip(MailFromResult{RL, 0, 0, 5, "ip"}, c), LimitType::IP, "ip_hourly", 5, 11},
      {DescribeTrip(MailFromResult{RL, 6, 0, 0, "hourly"}, c), LimitType::Hourly, "hourly", 6, 10},
      {DescribeTrip(MailFromResult{RL, 6, 7, 5, "daily"}, c), LimitType::Daily, "daily", 7, 12},
      {DescribeTrip(MailFromResult{RL, 0, 0, 8, "null_sender"}, c), LimitType::NullSender, "null_sender", 8, 0},
      {DescribeTrip(RcptResult{RL, 9, 0, "ip_rcpt"}, c), LimitType::IPRcpt, "ip_rcpt", 9, 15},
      {DescribeTrip(RcptResult{RL, 9, 2, "rcpt"}, c), LimitType::Rcpt, "rcpt", 2, 16},
      {DescribeTrip(DestResult{RL, 151}, c), LimitType::DistinctDest, "distinct_dest", 151, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    EXPECT_EQ(tc.got.LimitType, tc.type);
    // A distinct-destination trip uses the text of LimitType::None, while every other type uses
    // its own text.
    EXPECT_EQ(tc.got.LimitText, LimitTypeText(tc.type == LimitType::DistinctDest ? LimitType::None : tc.type));
    EXPECT_EQ(tc.got.Kind, tc.kind);
    EXPECT_EQ(tc.got.Count, tc.count);
    EXPECT_EQ(tc.got.Limit, tc.limit);
  }
  // These types survive a round trip through their text; unknown text parses to LimitType::None.
  for (LimitType t : {LimitType::IPConn, LimitType::Rcpt, LimitType::IPBlocked, LimitType::DistinctDest}) {
    EXPECT_EQ(ParseLimitType(LimitTypeText(t)), t);
  }
  EXPECT_EQ(ParseLimitType("nonsense"), LimitType::None);
}

// What a site asks for is recorded, and what it leaves out is not written.
TEST_F(EngineTest, TripRecorderFollowsItsSite) {
  // Each row sets which steps a trip site asks for; the first leaves Counts, RecordStats, Penalize
  // and LogEscalation at their defaults, the second turns them all off and also drops customer_id
  // and src_ip from the warning line.
  struct Case {
    const char* name;
    TripSite site;
    std::vector<std::string> lineKeys;  // members of the warn line between "level" and "time"
    bool stat, counts, penalized, escalationLine;
  };
  const Case cases[] = {
      {"every step",
       {.Message = "over", .Result = "rate_limited", .SrcIP = "2001:db8::7", .CustomerID = "c1",
        .SessionID = "s1", .NameClient = true},
       {"component", "customer_id", "src_ip", "limit_type", "count", "limit"}, true, true, true, true},
      {"no counts, statistic, penalty or escalation line",
       {.Message = "over", .Result = "conn_rate_limited", .SrcIP = "2001:db8::7", .CustomerID = "c1",
        .SessionID = "s1", .Counts = false, .RecordStats = false, .Penalize = false, .LogEscalation = false},
       {"component", "limit_type"}, false, false, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server().FlushAll();
    logs_.Clear();
    cfg_.ReputationEnabled = true;
    // A threshold of 1 makes this single trip escalate, and reputation is on so a penalty shows as
    // a new address reputation record.
    cfg_.AbuseTripThreshold = 1;
    Engine& e = Make();
    prometheus::Registry registry;
    // A new registry per row keeps metric registration from clashing with the previous row's.
    auto metrics = api::NewMetricsWithRegistry(registry);
    TripRecorder rec(e, *metrics, *client_);
    Customer c;
    // The customer's ID is empty; the customer used for statistics and events is the site's
    // CustomerID, c1.
    c.Limits.IPLimit = 2;

    rec.Record(DescribeTrip(MailFromResult{Decision::RateLimit, 0, 0, 3, "ip"}, c), tc.site, logs_.Log("proxy"));

    auto lines = logs_.With("over");
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [k, v] : lines[0].items()) keys.push_back(k);
    // nlohmann::json sorts members; compare as sets and check the order on the raw line.
    std::vector<std::string> want = tc.lineKeys;
    // Every line carries level, time and message besides the site's own keys.
    want.insert(want.end(), {"level", "time", "message"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    const std::string raw = logs_.Raw("over")[0];
    size_t at = 0;
    // Each key must appear after the previous one in the raw text, which checks the written order
    // that the sorted parsed object hides.
    for (const auto& k : tc.lineKeys) {
      const size_t next = raw.find("\"" + k + "\":", at);
      ASSERT_NE(next, std::string::npos) << k << " in order in " << raw;
      at = next;
    }

    // The daily statistics hash for T0's day gets "rl_ip_hourly" only when the site records
    // statistics.
    const std::string stats = store::CustomerDailyStatsKey("c1", "2024-03-07");
    EXPECT_EQ(Cli({"HGET", stats, "rl_ip_hourly"}), tc.stat ? "1" : "");
    EXPECT_EQ(Exists(store::IPRepKey("2001:db8::7")), tc.penalized);
    EXPECT_EQ(logs_.With("IP escalated to cooldown after repeated rate-limit trips").size(),
              tc.escalationLine ? 1u : 0u);

    // Events are read back one JSON object per line. Both rows get the trip event and a
    // cooldown_escalated event and a cooldown key: turning LogEscalation off drops only the log
    // line, not the escalation; turning Counts off drops count and limit from the trip event.
    std::istringstream in(Cli({"LRANGE", store::CustomerEventsKey("c1"), "0", "-1"}));
    std::vector<nlohmann::json> events;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) events.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "rate_limited_ip_hourly");
    EXPECT_EQ(events[0]["session_id"], "s1");
    EXPECT_EQ(events[0].value("count", 0), tc.counts ? 3 : 0);
    EXPECT_EQ(events[0].value("limit", 0), tc.counts ? 2 : 0);
    EXPECT_EQ(events[1]["event"], "cooldown_escalated");
    EXPECT_EQ(events[1]["count"], 1);
    EXPECT_TRUE(Exists(store::IPCooldownKey("2001:db8::7")));
  }
}

}  // namespace
}  // namespace postwick::policy
