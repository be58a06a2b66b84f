/*
 * Tests the script-backed operations of the store client under the fixture's fake clock. These
 * cover sliding-window rate limits and chains of windows with an optional gate and set addition,
 * the rejection and cooldown ladder, reputation scores that decay toward a baseline, and reloading
 * of scripts after the server's script cache is flushed. Several tests store values that are not
 * integers or not finite numbers, to pin down how each script reads them. Captured logs are
 * searched to check that reloads warn and that successful paths log no error.
 */
#include <cmath>
#include <cstdlib>

#include "store_fixture.hpp"

namespace postwick::store {
namespace {

using namespace testutil;

// FormatFloat writes the shortest decimal text without an exponent: 1e21 becomes 22 digits, and
// 1e-7 gets six zeros after the point.
TEST(FormatFloat, ShortestDecimalWithoutExponent) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {5, "5"},
      {0.25, "0.25"},
      {-3, "-3"},
      {0.125, "0.125"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1709802902.5, "1709802902.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
  // A value with a long fraction still reads back to the same double.
  for (double v : {1709802902.123456789, 0.1 + 0.2, 5e-300}) {
    std::string text = FormatFloat(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

class ScriptsTest : public StoreTest {};

// Members are named "session:unit", so each unit adds one. The third check hits the limit of 2, is
// refused, reports the count still at 2 and adds nothing. The key lives for the window's length.
TEST_F(ScriptsTest, WindowAdmitsUpToTheLimitThenRefuses) {
  std::string key = IPConnWindowKey("192.0.2.10");
  const RateLimitResult want[] = {{true, 1}, {true, 2}, {false, 2}};
  for (int i = 0; i < 3; ++i) {
    // Ten seconds between checks gives each member its own score.
    clock_.Advance(10s);
    auto r = client_->CheckWindowLimit(key, 3600, 2, "sess", "u" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want[i]) << "check " << i;
  }
  EXPECT_EQ(Cli({"ZCARD", key}), "2");
  EXPECT_EQ(Cli({"ZRANGE", key, "0", "-1"}), "sess:u0\nsess:u1");
  EXPECT_TRUE(TTLNear(key, 3600));
}

// The window's start is exclusive. At 59 seconds the first member still counts, so the second is
// refused with count 1. At 60 seconds the first member's score equals the start, so it is removed
// and the third is admitted as the only member.
TEST_F(ScriptsTest, WindowDropsMembersAtOrBeforeItsStart) {
  std::string key = IPRcptWindowKey("2001:db8::1");
  ASSERT_TRUE(client_->CheckWindowLimit(key, 60, 1, "s", "first"));
  clock_.Advance(59s);
  auto inside = client_->CheckWindowLimit(key, 60, 1, "s", "second");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, (RateLimitResult{false, 1}));
  // Exactly one window after the first member: it is removed before counting.
  clock_.Advance(1s);
  auto edge = client_->CheckWindowLimit(key, 60, 1, "s", "third");
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, (RateLimitResult{true, 1}));
  EXPECT_EQ(Cli({"ZRANGE", key, "0", "-1"}), "s:third");
}

// The score is the clock's Unix time with its fraction, so 250 milliseconds past a whole second is
// stored as ".25".
TEST_F(ScriptsTest, WindowScoreKeepsTheFraction) {
  clock_.Set(T0() + 250ms);
  std::string key = IPNullSenderWindowKey("192.0.2.10");
  ASSERT_TRUE(client_->CheckWindowLimit(key, 10, 5, "s", "u"));
  EXPECT_EQ(Cli({"ZSCORE", key, "s:u"}), std::to_string(clock_.Unix()) + ".25");
}

// Each wrapper picks its own key and window. The IP and customer checks use the window passed in,
// while the daily check uses the customer's daily key with 86400 seconds.
TEST_F(ScriptsTest, WrappersUseTheirKeysAndWindows) {
  const struct {
    const char* name;
    std::function<Result<RateLimitResult>(Client&)> call;
    std::string key;
    int maxTTL;
  } cases[] = {
      {"ip", [](Client& c) { return c.CheckIPRateLimit("192.0.2.10", 120, 5, "s", "u"); },
       IPWindowKey("192.0.2.10"), 120},
      {"customer", [](Client& c) { return c.CheckRateLimit("c1", 300, 5, "s", "u"); }, CustomerWindowKey("c1"), 300},
      {"daily", [](Client& c) { return c.CheckDailyLimit("c1", 5, "s", "u"); }, CustomerDailyKey("c1"), 86400},
  };
  for (const auto& c : cases) {
    auto r = c.call(*client_);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, (RateLimitResult{true, 1})) << c.name;
    EXPECT_EQ(Cli({"ZRANGE", c.key, "0", "-1"}), "s:u") << c.name;
    EXPECT_TRUE(TTLNear(c.key, c.maxTTL)) << c.name;
  }
}

// A chain of windows answers as successive single checks would leave them:
// the first full window refuses and the later ones (and the set) stay
// untouched, while the windows before it keep the event.
TEST_F(ScriptsTest, WindowChainStopsAtTheFirstFullWindow) {
  // a and b are windows of different lengths. add is the hourly destination set that the chain
  // adds to only when every window admits.
  const std::string a = IPConnWindowKey("192.0.2.10"), b = CustomerConnWindowKey("c1");
  const SetAddition add = Client::DestinationAddition("192.0.2.10", "2024-03-07-09", "198.51.100.7");
  const struct {
    const char* name;
    int64_t limitA, limitB;
    bool allowed;
    std::vector<RateLimitResult> steps;
    // The set's size after the addition, absent when a refusal left the set alone.
    std::optional<int64_t> setSize;
    const char *cardA, *cardB, *setCard;
  } cases[] = {
      {"second refuses", 5, 0, false, {{true, 1}, {false, 0}}, std::nullopt, "1", "0", "0"},
      {"first refuses", 0, 5, false, {{false, 0}}, std::nullopt, "0", "0", "0"},
      {"both admit", 5, 5, true, {{true, 1}, {true, 1}}, 1, "1", "1", "1"},
  };
  // In "second refuses", a admits and keeps the member with count 1, then b's limit of 0 refuses
  // with count 0, so a holds 1 while b and the set hold 0.
  for (const auto& tc : cases) {
    // Flushing gives each case empty keys.
    Server().FlushAll();
    const WindowStep steps[] = {{a, 3600, tc.limitA}, {b, 60, tc.limitB}};
    // nullptr means the chain has no gate.
    auto r = client_->CheckWindows(steps, "s", "u", nullptr, &add);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_FALSE(r->Gate || r->Failed) << tc.name;
    EXPECT_EQ(r->Allowed, tc.allowed) << tc.name;
    EXPECT_EQ(r->Steps, tc.steps) << tc.name;
    EXPECT_EQ(r->SetSize, tc.setSize) << tc.name;
    EXPECT_EQ(Cli({"ZCARD", a}), tc.cardA) << tc.name;
    EXPECT_EQ(Cli({"ZCARD", b}), tc.cardB) << tc.name;
    EXPECT_EQ(Cli({"SCARD", add.Key}), tc.setCard) << tc.name;
  }
  // The members, scores and lifetimes of the last case are those of the
  // single checks.
  EXPECT_EQ(Cli({"ZRANGE", a, "0", "-1"}), "s:u");
  // The clock sits on a whole second, so the score has no fraction.
  EXPECT_EQ(Cli({"ZSCORE", a, "s:u"}), std::to_string(clock_.Unix()));
  EXPECT_TRUE(TTLNear(a, 3600));
}

TEST_F(ScriptsTest, WindowChainGateAndFailures) {
  // The gate closes the chain when its key holds ClosedBy.
  const WindowGate gate{.Key = IPBlockedKey("192.0.2.10"), .ClosedBy = "true"};
  const std::string a = IPWindowKey("192.0.2.10"), b = CustomerWindowKey("c1");
  const WindowStep steps[] = {{a, 3600, 5}, {b, 3600, 5}};

  // A gate that holds its closing value stops the chain before anything counts.
  Cli({"SET", gate.Key, "true"});
  auto gated = client_->CheckWindows(steps, "s", "u", &gate);
  ASSERT_TRUE(gated) << gated.error().Message();
  // The result carries the value the gate key held.
  EXPECT_EQ(gated->Gate, "true");
  EXPECT_EQ(Cli({"EXISTS", a}), "0");

  // Another value lets the chain through in the same call.
  Cli({"SET", gate.Key, "false"});
  auto open = client_->CheckWindows(steps, "s", "u0", &gate);
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_FALSE(open->Gate || open->Failed);
  EXPECT_TRUE(open->Allowed);
  Server().FlushAll();

  // A window the store cannot use fails its own part; the one before it stands.
  Cli({"SET", b, "x"});
  // a admits "u" and gains a member, then b, which holds a string, fails. Steps keeps a's result,
  // and Failed names window index 1.
  auto failed = client_->CheckWindows(steps, "s", "u", &gate);
  ASSERT_TRUE(failed) << failed.error().Message();
  ASSERT_TRUE(failed->Failed);
  EXPECT_EQ(failed->Failed->Where, ChainFailure::Part::Window);
  EXPECT_EQ(failed->Failed->Window, 1u);
  EXPECT_EQ(failed->Failed->Err.Message().rfind("WRONGTYPE", 0), 0u) << failed->Failed->Err.Message();
  EXPECT_EQ(failed->Steps, (std::vector<RateLimitResult>{{true, 1}}));
  // The failure is also logged under the chain script's operation name.
  EXPECT_NE(logs_.Text().find("\"operation\":\"EVALSHA window_chain\""), std::string::npos) << logs_.Text();

  // So does a gate of the wrong type.
  Cli({"HSET", gate.Key, "f", "v"});
  auto badGate = client_->CheckWindows(steps, "s", "u2", &gate);
  ASSERT_TRUE(badGate && badGate->Failed);
  EXPECT_EQ(badGate->Failed->Where, ChainFailure::Part::Gate);
  // The gate failure stopped "u2" before any window, so a still holds only the member from the
  // failed-window call.
  EXPECT_EQ(Cli({"ZCARD", a}), "1");

  // A lost script cache is loaded again.
  Server().FlushAll();
  ASSERT_EQ(Cli({"SCRIPT", "FLUSH"}), "OK");
  auto again = client_->CheckWindows(steps, "s", "u3");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Allowed);
  EXPECT_EQ(again->Steps, (std::vector<RateLimitResult>{{true, 1}, {true, 1}}));
}

// Every third rejection escalates: the failure count goes back to 0, the level rises, and "until"
// becomes now plus that level's duration (60, 300, then 900 s). The cooldown hash lives one day.
TEST_F(ScriptsTest, RejectionLadderEscalatesEveryThirdFailure) {
  const RejectionResult want[] = {
      {false, 0, 0s}, {false, 0, 0s}, {true, 1, 60s}, {false, 1, 0s}, {false, 1, 0s}, {true, 2, 300s},
      {false, 2, 0s}, {false, 2, 0s}, {true, 3, 900s},
  };
  std::string key = IPCooldownKey("192.0.2.10");
  for (size_t i = 0; i < std::size(want); ++i) {
    auto r = client_->RecordRejection("192.0.2.10");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want[i]) << "rejection " << i + 1;
    if (want[i].Escalated) {
      EXPECT_EQ(Cli({"HGET", key, "failures"}), "0");
      // Dividing by 1s gives whole seconds to add to the Unix time.
      EXPECT_EQ(Cli({"HGET", key, "until"}), std::to_string(clock_.Unix() + want[i].Duration / 1s));
    }
  }
  EXPECT_TRUE(TTLNear(key, 86400));
}

// Starting from two recorded failures, each ImposeCooldown escalates at once and leaves failures
// untouched. The duration is indexed by the level before the call, and the level stops at 4. So
// from level 3 it imposes 1800 s and reaches 4, and from level 4 it imposes 3600 s and stays at 4.
TEST_F(ScriptsTest, ImposedCooldownsClimbToTheTopStepAndStay) {
  Cli({"HSET", IPCooldownKey("192.0.2.10"), "failures", "2"});
  const RejectionResult want[] = {{true, 1, 60s},   {true, 2, 300s},  {true, 3, 900s},
                                  {true, 4, 1800s}, {true, 4, 3600s}, {true, 4, 3600s}};
  for (size_t i = 0; i < std::size(want); ++i) {
    auto r = client_->ImposeCooldown("192.0.2.10");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want[i]) << "call " << i + 1;
  }
  EXPECT_EQ(Cli({"HGET", IPCooldownKey("192.0.2.10"), "failures"}), "2");
  EXPECT_TRUE(TTLNear(IPCooldownKey("192.0.2.10"), 86400));
}

// The time left is "until" minus now: 60 s at once, 15 s after 45 s, and none at exactly 60 s. An
// address that never had a cooldown gives the default status.
TEST_F(ScriptsTest, CooldownCountsDownAndEnds) {
  ASSERT_TRUE(client_->ImposeCooldown("192.0.2.10"));
  const struct {
    seconds later;
    CooldownStatus want;
  } cases[] = {
      {0s, {true, 60s}}, {45s, {true, 15s}}, {60s, {false, 0s}}, {600s, {false, 0s}},
  };
  auto start = clock_.Now();
  for (const auto& c : cases) {
    clock_.Set(start + c.later);
    auto r = client_->CheckCooldown("192.0.2.10");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want) << "after " << c.later.count() << "s";
  }
  // The expired cooldown's hash is still there; only "until" decides.
  EXPECT_EQ(Cli({"EXISTS", IPCooldownKey("192.0.2.10")}), "1");
  auto fresh = client_->CheckCooldown("198.51.100.7");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, CooldownStatus{});
}

// Scores start at a baseline of 50 and move back toward it by 5 points per idle hour without
// crossing it. The delta is then added, the result is clamped to 0..100, and it is stored with ts
// set to now and a seven-day lifetime. For example, 80 idle for 3 h loses 15 and becomes 65, and
// 47 idle for 30 min rises to 49.5. 47 idle for 2 h would reach 57 but stops at 50.
TEST_F(ScriptsTest, ReputationDecaysTowardsBaselineWithinBounds) {
  const struct {
    const char* name;
    std::optional<std::string> score;  // stored score, none for a missing hash
    seconds idle;                      // time since the stored "ts"
    double delta;
    double want;
  } cases[] = {
      {"missing key, penalty", std::nullopt, 0s, -3, 47},
      {"decay stops at the baseline", "47", 2h, 0, 50},
      {"high score decays", "80", 3h, 0, 65},
      {"half an hour of decay", "47", 30min, 0, 49.5},
      {"lower bound", "2", 0s, -4, 0},
      {"upper bound", "99", 0s, 3, 100},
      {"fractional reward", "50", 0s, 0.25, 50.25},
      {"non-numeric score is the baseline", "junk", 0s, 0.125, 50.125},
  };
  for (const auto& c : cases) {
    std::string key = IPRepKey("192.0.2.10");
    Cli({"DEL", key});
    if (c.score)
      Cli({"HSET", key, "score", *c.score, "ts", std::to_string(clock_.Unix() - c.idle.count())});
    auto r = client_->TouchReputation(key, c.delta);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_DOUBLE_EQ(*r, c.want) << c.name;
    EXPECT_DOUBLE_EQ(std::stod(Cli({"HGET", key, "score"})), c.want) << c.name;
    EXPECT_EQ(Cli({"HGET", key, "ts"}), std::to_string(clock_.Unix())) << c.name;
    EXPECT_TRUE(TTLNear(key, 604800)) << c.name;
  }
}

// Outside tooling can write anything; the script language's tonumber reads
// "nan", "inf" and hexadecimal text as numbers. Only finite numbers count.
TEST_F(ScriptsTest, StoredScoreThatIsNotAFiniteNumberIsTheBaseline) {
  const struct {
    std::string score;
    std::string ts;  // empty: now
    double delta;
    double want;
  } cases[] = {
      {"nan", "", 0, 50},        {"-nan", "", -3, 47},  {"inf", "", 0, 50},
      {"-inf", "", 2, 52},       {"1e999", "", 0, 50},  {"0x10", "", 0, 16},
      {"80", "nan", 0, 80},      {"80", "inf", 0, 80},  {"80", "-inf", 0, 80},
      {"1e300", "", 0, 100},
  };
  // "-nan" counts as 50, so -3 gives 47. "0x10" is finite and reads as 16, and "1e300" is finite
  // and is clamped to 100. A ts that is not finite means no decay, so 80 stays 80.
  for (const auto& c : cases) {
    SCOPED_TRACE("score " + c.score + " ts " + c.ts);
    std::string key = IPRepKey("192.0.2.10");
    Cli({"DEL", key});
    // An empty ts column stands for a timestamp of now, so only the way the score is read matters.
    Cli({"HSET", key, "score", c.score, "ts", c.ts.empty() ? std::to_string(clock_.Unix()) : c.ts});
    auto r = client_->TouchReputation(key, c.delta);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_DOUBLE_EQ(*r, c.want);
    EXPECT_DOUBLE_EQ(std::stod(Cli({"HGET", key, "score"})), c.want);
    EXPECT_EQ(Cli({"HGET", key, "ts"}), std::to_string(clock_.Unix()));
  }
}

// Stored levels are placed on the five-step ladder: "1.5" counts as 1, "3.99" as 3, "7" as 4 and
// "0x3" as 3, while negative, non-finite or non-numeric text counts as 0. CheckCooldown reads only
// "until", so every case first reports 100 s left.
TEST_F(ScriptsTest, StoredCooldownLevelIsFlooredOntoTheLadder) {
  const struct {
    std::string level;
    int64_t from;  // the step the stored level counts as
  } cases[] = {
      {"1.5", 1}, {"3.99", 3}, {"7", 4}, {"-2", 0}, {"nan", 0}, {"-nan", 0}, {"inf", 0},
      {"-inf", 0}, {"1e999", 0}, {"0x3", 3}, {"abc", 0}, {"", 0},
  };
  const seconds ladder[] = {60s, 300s, 900s, 1800s, 3600s};
  const std::string ip = "192.0.2.10";
  const std::string key = IPCooldownKey(ip);
  for (const auto& c : cases) {
    SCOPED_TRACE("level \"" + c.level + "\"");
    // From step s, the cooldown lasts ladder[s] and the new level is s + 1 capped at 4. For "3.99"
    // that gives 1800 s and level 4.
    const RejectionResult want{true, std::min<int64_t>(c.from + 1, 4), ladder[c.from]};

    Cli({"DEL", key});
    Cli({"HSET", key, "level", c.level, "until", std::to_string(clock_.Unix() + 100)});
    auto cd = client_->CheckCooldown(ip);
    ASSERT_TRUE(cd) << cd.error().Message();
    EXPECT_EQ(*cd, (CooldownStatus{true, 100s}));

    auto imposed = client_->ImposeCooldown(ip);
    ASSERT_TRUE(imposed) << imposed.error().Message();
    EXPECT_EQ(*imposed, want);
    EXPECT_EQ(Cli({"HGET", key, "level"}), std::to_string(want.Level));

    Cli({"DEL", key});
    // Two stored failures make this rejection the third, so RecordRejection escalates from the
    // same step as ImposeCooldown did.
    Cli({"HSET", key, "level", c.level, "failures", "2"});
    auto recorded = client_->RecordRejection(ip);
    ASSERT_TRUE(recorded) << recorded.error().Message();
    EXPECT_EQ(*recorded, want);
    EXPECT_EQ(Cli({"HGET", key, "level"}), std::to_string(want.Level));
  }
}

// "2.9" and "0x2" make this rejection the third, so it escalates. "1.5", "-4", non-finite and
// non-numeric counts do not. The hash gets its one-day lifetime in every case.
TEST_F(ScriptsTest, StoredFailureCountAndEndThatAreNotIntegersStillWork) {
  const std::string ip = "192.0.2.10";
  const std::string key = IPCooldownKey(ip);
  const struct {
    std::string failures;
    bool escalates;  // this rejection is the third
  } failures[] = {
      {"1.5", false}, {"2.9", true}, {"nan", false}, {"inf", false}, {"-4", false}, {"x", false}, {"0x2", true},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE("failures \"" + c.failures + "\"");
    Cli({"DEL", key});
    Cli({"HSET", key, "failures", c.failures});
    auto r = client_->RecordRejection(ip);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Escalated, c.escalates);
    EXPECT_TRUE(TTLNear(key, 86400));
  }

  // An end of cooldown that is not a finite number is no cooldown.
  for (const std::string until : {"inf", "nan", "1e999", "soon"}) {
    SCOPED_TRACE("until \"" + until + "\"");
    Cli({"DEL", key});
    Cli({"HSET", key, "until", until, "level", "2"});
    auto r = client_->CheckCooldown(ip);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, CooldownStatus{});
  }
}

// Reading the score stores its decay: 20 after two idle hours rises by 10 to 30, and ts moves to
// now.
TEST_F(ScriptsTest, ReadingAScoreStoresItsDecay) {
  std::string key = CustomerRepKey("c1");
  Cli({"HSET", key, "score", "20", "ts", std::to_string(clock_.Unix())});
  clock_.Advance(2h);
  auto r = client_->GetReputationScore(key);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(*r, 30);
  EXPECT_EQ(Cli({"HGET", key, "score"}), "30");
  EXPECT_EQ(Cli({"HGET", key, "ts"}), std::to_string(clock_.Unix()));
}

// After the server's script cache is flushed, each of the three scripts is reloaded on its first
// call. That gives exactly three warnings, one of them naming window_limit, and no error.
TEST_F(ScriptsTest, LostScriptCacheIsReloadedOnce) {
  ASSERT_EQ(Cli({"SCRIPT", "FLUSH"}), "OK");
  auto w = client_->CheckWindowLimit(IPConnWindowKey("192.0.2.10"), 60, 5, "s", "u");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, (RateLimitResult{true, 1}));
  auto c = client_->ImposeCooldown("192.0.2.10");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Level, 1);
  auto rep = client_->TouchReputation(IPRepKey("192.0.2.10"), -3);
  ASSERT_TRUE(rep) << rep.error().Message();
  EXPECT_DOUBLE_EQ(*rep, 47);

  std::string logs = logs_.Text();
  size_t warns = 0;
  // at moves past each match so that the next search finds the following one.
  for (size_t at = 0; (at = logs.find("\"level\":\"warn\"", at)) != std::string::npos; ++at) ++warns;
  EXPECT_EQ(warns, 3u) << logs;
  EXPECT_NE(logs.find("\"script\":\"window_limit\""), std::string::npos) << logs;
  EXPECT_EQ(logs.find("\"level\":\"error\""), std::string::npos) << logs;
}

// Both scores of one pipeline answer as two single readings would, also
// when the store has lost the script (each is then run again on its own).
TEST_F(ScriptsTest, ReputationScoresInOnePipeline) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "lost script cache" : "scripts loaded");
    Server().FlushAll();
    if (flushed) {
      ASSERT_EQ(Cli({"SCRIPT", "FLUSH"}), "OK");
    }
    // Only the IP score is seeded: 80 idle for three hours gives 65. The missing customer score
    // reads as the baseline of 50 and is written back.
    Cli({"HSET", IPRepKey("192.0.2.10"), "score", "80", "ts", std::to_string(clock_.Unix() - 3 * 3600)});
    auto [ip, customer] = client_->GetReputationScores(IPRepKey("192.0.2.10"), CustomerRepKey("c1"));
    ASSERT_TRUE(ip) << ip.error().Message();
    ASSERT_TRUE(customer) << customer.error().Message();
    EXPECT_DOUBLE_EQ(*ip, 65);
    EXPECT_DOUBLE_EQ(*customer, 50);
    EXPECT_EQ(Cli({"HGET", CustomerRepKey("c1"), "score"}), "50");
  }
  EXPECT_EQ(logs_.Text().find("\"level\":\"error\""), std::string::npos) << logs_.Text();
}

// The cooldown read with the address records answers as CheckCooldown does,
// and the customer's configuration travels with both reputation scores; a
// lost script cache runs the script alone again.
TEST_F(ScriptsTest, CooldownAndReputationTravelWithTheRecords) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "lost script cache" : "scripts loaded");
    Server().FlushAll();
    if (flushed) {
      ASSERT_EQ(Cli({"SCRIPT", "FLUSH"}), "OK");
    }
    Cli({"SET", IPKey("192.0.2.10"), "c1"});
    Cli({"HSET", IPCooldownKey("192.0.2.10"), "level", "1", "until", std::to_string(clock_.Unix() + 40)});
    // Passing true asks for the cooldown, and this address has 40 s of it left.
    AddressRecords cooling = client_->LookupAddress("192.0.2.10", true);
    ASSERT_TRUE(cooling.CustomerID && cooling.Cooldown && *cooling.Cooldown);
    EXPECT_EQ(**cooling.Cooldown, (CooldownStatus{true, 40s}));
    AddressRecords free = client_->LookupAddress("192.0.2.11", true);
    ASSERT_TRUE(free.Cooldown && *free.Cooldown);
    EXPECT_EQ(**free.Cooldown, CooldownStatus{});
    // Without true, the cooldown is not read and the field stays empty.
    EXPECT_FALSE(client_->LookupAddress("192.0.2.10").Cooldown) << "not asked, not read";

    Cli({"HSET", CustomerConfigKey("c1"), "blocked", "false", "limit", "7"});
    Cli({"HSET", IPRepKey("192.0.2.10"), "score", "80", "ts", std::to_string(clock_.Unix() - 3 * 3600)});
    // The customer lookup carries the configuration and both decayed scores: 80 idle for three
    // hours gives 65, and the missing customer score reads as 50.
    CustomerRecords recs =
        client_->LookupCustomer("c1", std::pair{IPRepKey("192.0.2.10"), CustomerRepKey("c1")});
    ASSERT_TRUE(recs.Config && *recs.Config);
    EXPECT_EQ((*recs.Config)->Limits.Limit, 7);
    ASSERT_TRUE(recs.Reputation);
    ASSERT_TRUE(recs.Reputation->first && recs.Reputation->second);
    EXPECT_DOUBLE_EQ(*recs.Reputation->first, 65);
    EXPECT_DOUBLE_EQ(*recs.Reputation->second, 50);
    // Without reputation keys there is no Reputation, and a customer without a hash gets a
    // successful but empty Config.
    CustomerRecords bare = client_->LookupCustomer("c2", std::nullopt);
    ASSERT_TRUE(bare.Config);
    EXPECT_FALSE(*bare.Config) << "no stored configuration";
    EXPECT_FALSE(bare.Reputation);
  }
  EXPECT_EQ(logs_.Text().find("\"level\":\"error\""), std::string::npos) << logs_.Text();

  // A record the cooldown script cannot read is logged as CheckCooldown logs it.
  Cli({"SET", IPCooldownKey("192.0.2.12"), "text"});
  AddressRecords bad = client_->LookupAddress("192.0.2.12", true);
  ASSERT_TRUE(bad.CustomerID && bad.Cooldown);
  EXPECT_FALSE(*bad.Cooldown);
  EXPECT_NE(logs_.Text().find("redis check cooldown failed"), std::string::npos) << logs_.Text();
}

// Reputation changes nobody reads end as TouchReputation would leave them,
// sent by the caller or by the background writer, also after the store
// lost its scripts.
TEST_F(ScriptsTest, QueuedReputationTouchesLandAsDirectOnes) {
  for (bool background : {false, true}) {
    for (bool flushed : {false, true}) {
      SCOPED_TRACE(std::string(background ? "background" : "direct") + (flushed ? ", lost scripts" : ""));
      Server().FlushAll();
      // The client is built with background writes on or off for this pass.
      auto c = MakeClient({.BackgroundWrites = background});
      if (flushed) {
        ASSERT_EQ(Cli({"SCRIPT", "FLUSH"}), "OK");
      }
      Cli({"HSET", IPRepKey("192.0.2.10"), "score", "80", "ts", std::to_string(clock_.Unix() - 3 * 3600)});
      const std::pair<std::string, double> touches[] = {{IPRepKey("192.0.2.10"), -3}, {CustomerRepKey("c1"), 0.25}};
      c->QueueReputation(touches);
      // The reads below expect both writes to have landed by the time Flush returns.
      c->Flush();
      // 80 decays by 15 over three hours to 65, and -3 then gives 62. The new customer score is
      // the baseline of 50 plus 0.25.
      EXPECT_EQ(Cli({"HGET", IPRepKey("192.0.2.10"), "score"}), "62");
      EXPECT_EQ(Cli({"HGET", CustomerRepKey("c1"), "score"}), "50.25");
    }
  }
  EXPECT_EQ(logs_.Text().find("\"level\":\"error\""), std::string::npos) << logs_.Text();
}

}  // namespace
}  // namespace postwick::store
