/*
 * Tests the node-state provider. On each RefreshOnce it reads the shared defaults hash from the
 * store, checks each known field and lays the valid ones over the configured base. It then
 * publishes a heartbeat hash for the node with a TTL and adds the node to the node set. Current()
 * returns the base until the first refresh and afterwards the last merged result, which is kept
 * when a read fails. A fixed clock passed to NewProvider makes the heartbeat's times and uptime
 * exact.
 */
#include "cluster/nodestate.hpp"

#include <atomic>
#include <map>
#include <thread>

#include "cluster_fixture.hpp"
#include "common/limits.hpp"
#include "config/config.hpp"

namespace postwick::clustertest {
namespace {

using std::chrono::system_clock;

// Message of the per-field warning; each line carries the field name and its raw value.
constexpr const char* kInvalidLine = "nodestate: ignoring invalid shared-default value";

// Base defaults from a default Config: each field falls back to these when the shared hash gives
// no valid value.
config::Defaults Base() {
  config::Config cfg;
  return config::BaseDefaults(cfg);
}

// 2024-03-07 09:15:02 UTC.
system_clock::time_point T0() {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 7} + 9h + 15min + 2s;
}

class NodestateTest : public ClusterTest {
 protected:
  // The clock lambda reads now_ at each call, and Interval sets how long the heartbeat record
  // lives.
  std::unique_ptr<cluster::Provider> NewProvider(std::chrono::milliseconds interval = 30s) {
    config::Config cfg;
    return cluster::NewProvider(*client_, {.NodeID = "node-a",
                                           .Mode = "filter",
                                           .Version = "1.2.3",
                                           .Base = Base(),
                                           .StaticInfo = cluster::StaticInfo(cfg),
                                           .Interval = interval,
                                           .StartedAt = T0(),
                                           .Log = logs_.Log("nodestate"),
                                           .Clock = [this] { return now_; }});
  }
  // Cli's HGETALL output is taken as alternating field and value lines; reading two lines per step
  // rebuilds the hash as a map.
  std::map<std::string, std::string> Heartbeat() const {
    std::map<std::string, std::string> out;
    std::istringstream in(Cli({"HGETALL", "postwick:node:node-a"}));
    for (std::string k, v; std::getline(in, k) && std::getline(in, v);) out[k] = v;
    return out;
  }

  // 3725.9 s after start, so uptime_secs truncates to 3725 and last_seen is started_at plus 1 h 2
  // min 5 s, with the 900 ms dropped.
  system_clock::time_point now_ = T0() + std::chrono::seconds(3725) + std::chrono::milliseconds(900);
};

TEST_F(NodestateTest, CurrentIsTheBaseUntilTheFirstRefresh) {
  Cli({"HSET", "postwick:defaults", "limit", "20"});
  auto p = NewProvider();
  // Before any refresh, Current() is the base even though the hash sets limit, and no heartbeat
  // exists yet.
  EXPECT_EQ(p->Current(), Base());
  EXPECT_EQ(Cli({"EXISTS", "postwick:node:node-a"}), "0");
  p->RefreshOnce();
  EXPECT_EQ(p->Current().Limit, 20);
}

TEST_F(NodestateTest, HeartbeatRecordAndLifetime) {
  // With a 10 s interval, the record's TTL should be three intervals, 30 s.
  auto p = NewProvider(10s);
  p->RefreshOnce();
  config::Defaults b = Base();
  // shared_override is false because no shared hash exists. The last four fields are given as
  // literals rather than read from Base().
  std::map<std::string, std::string> want = {
      {"node_id", "node-a"},
      {"mode", "filter"},
      {"version", "1.2.3"},
      {"started_at", "2024-03-07T09:15:02Z"},
      {"last_seen", "2024-03-07T10:17:07Z"},
      {"uptime_secs", "3725"},
      {"shared_override", "false"},
      {"limit", std::to_string(b.Limit)},
      {"window_secs", std::to_string(b.WindowSecs)},
      {"ip_limit", std::to_string(b.IPLimit)},
      {"ip_window_secs", std::to_string(b.IPWindowSecs)},
      {"daily_limit", std::to_string(b.DailyLimit)},
      {"ip_conn_limit", std::to_string(b.IPConnLimit)},
      {"conn_limit", std::to_string(b.ConnLimit)},
      {"ip_rcpt_limit", std::to_string(b.IPRcptLimit)},
      {"rcpt_limit", std::to_string(b.RcptLimit)},
      {"distinct_dest_limit", "150"},
      {"null_sender_limit", "20"},
      {"abuse_trip_threshold", "5"},
      {"reputation_enabled", "true"},
  };
  EXPECT_EQ(Heartbeat(), want);
  // Three intervals of 10 s; the server counts down from the moment of writing.
  int ttl = std::stoi(Cli({"TTL", "postwick:node:node-a"}));
  EXPECT_GE(ttl, 29);
  EXPECT_LE(ttl, 30);
  EXPECT_EQ(Cli({"SISMEMBER", "postwick:nodes", "node-a"}), "1");
  // A clean refresh logs nothing at all.
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(NodestateTest, SharedDefaultsResolution) {
  config::Defaults b = Base();
  struct Case {
    std::string name;
    std::vector<std::string> hash;  // field, value, ...; empty: no hash
    int64_t limit;
    int64_t windowSecs;
    bool sharedOverride;
    std::vector<std::string> invalid;  // "field=value" of each warning
  };
  // Each field is judged on its own. A leading plus is accepted, while zero, negatives,
  // non-numbers, empty text, a leading space and values beyond int64 are warned about and fall
  // back to the base. A value equal to the base or an unknown field sets no override. A
  // window_secs of int64 max is clamped to MaxDurationSecs and still counts as an override.
  const std::vector<Case> cases = {
      {"no hash", {}, b.Limit, b.WindowSecs, false, {}},
      {"plus sign", {"limit", "+20"}, 20, b.WindowSecs, true, {}},
      {"zero", {"limit", "0"}, b.Limit, b.WindowSecs, false, {"limit=0"}},
      {"negative", {"limit", "-1"}, b.Limit, b.WindowSecs, false, {"limit=-1"}},
      {"not a number", {"limit", "abc"}, b.Limit, b.WindowSecs, false, {"limit=abc"}},
      {"empty", {"limit", ""}, b.Limit, b.WindowSecs, false, {"limit="}},
      {"too large", {"limit", "9223372036854775808"}, b.Limit, b.WindowSecs, false, {"limit=9223372036854775808"}},
      {"equal to base", {"limit", std::to_string(b.Limit)}, b.Limit, b.WindowSecs, false, {}},
      {"other fields ignored", {"window_secs", "7200", "color", "blue"}, b.Limit, 7200, true, {}},
      {"one bad one good", {"limit", " 5", "window_secs", "60"}, b.Limit, 60, true, {"limit= 5"}},
      {"window beyond a year", {"window_secs", "9223372036854775807"}, b.Limit, MaxDurationSecs, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no hash and a new provider, so nothing carries over between cases.
    Cli({"DEL", "postwick:defaults"});
    if (!c.hash.empty()) {
      std::vector<std::string> args{"HSET", "postwick:defaults"};
      args.insert(args.end(), c.hash.begin(), c.hash.end());
      Cli(args);
    }
    // Logs are cleared before the provider is made, so only this case's warnings are counted.
    logs_.Clear();
    auto p = NewProvider();
    p->RefreshOnce();
    config::Defaults want = b;
    want.Limit = c.limit;
    want.WindowSecs = c.windowSecs;
    EXPECT_EQ(p->Current(), want);
    auto hb = Heartbeat();
    EXPECT_EQ(hb["shared_override"], c.sharedOverride ? "true" : "false");
    EXPECT_EQ(hb["limit"], std::to_string(c.limit));
    EXPECT_EQ(hb["window_secs"], std::to_string(c.windowSecs));

    // Warnings are collected in log order and compared with the case's list, field=value each.
    std::vector<std::string> warned;
    for (auto& l : logs_.With(kInvalidLine)) {
      EXPECT_EQ(l["level"], "warn");
      warned.push_back(l["field"].get<std::string>() + "=" + l["value"].get<std::string>());
    }
    EXPECT_EQ(warned, c.invalid);
  }
}

// Invalid values are not remembered as bad: each refresh warns again, and the base stays in force.
TEST_F(NodestateTest, InvalidValueWarnsAtEveryRefresh) {
  Cli({"HSET", "postwick:defaults", "limit", "abc"});
  auto p = NewProvider();
  p->RefreshOnce();
  p->RefreshOnce();
  EXPECT_EQ(logs_.With(kInvalidLine).size(), 2u);
  EXPECT_EQ(p->Current(), Base());
}

TEST_F(NodestateTest, StoreFailureKeepsSharedValuesInForce) {
  Cli({"HSET", "postwick:defaults", "limit", "20", "rcpt_limit", "7"});
  auto p = NewProvider();
  p->RefreshOnce();
  config::Defaults shared = Base();
  shared.Limit = 20;
  shared.RcptLimit = 7;
  ASSERT_EQ(p->Current(), shared);

  // The read fails (wrong type) while publishing still works: the shared
  // values stay and the record still says so.
  Cli({"DEL", "postwick:defaults"});
  // A string at the hash key makes the hash read fail with a type error while writes still work.
  Cli({"SET", "postwick:defaults", "x"});
  p->RefreshOnce();
  EXPECT_EQ(p->Current(), shared);
  auto hb = Heartbeat();
  EXPECT_EQ(hb["shared_override"], "true");
  EXPECT_EQ(hb["limit"], "20");
  EXPECT_EQ(hb["rcpt_limit"], "7");
  auto readFail = logs_.With("nodestate: failed to read shared defaults — keeping last-known");
  ASSERT_EQ(readFail.size(), 1u);
  EXPECT_EQ(readFail[0]["level"], "warn");
  EXPECT_FALSE(readFail[0].value("error", "").empty());

  // The store goes away: nothing changes, and the publish failure is logged.
  Server().Stop();
  p->RefreshOnce();
  EXPECT_EQ(p->Current(), shared);
  auto pubFail = logs_.With("nodestate: heartbeat publish failed");
  ASSERT_EQ(pubFail.size(), 1u);
  EXPECT_EQ(pubFail[0]["node_id"], "node-a");
  EXPECT_FALSE(pubFail[0].value("error", "").empty());

  // Back, empty: the configured values return at the next refresh.
  Server().Start();
  p->RefreshOnce();
  EXPECT_EQ(p->Current(), Base());
  EXPECT_EQ(Heartbeat()["shared_override"], "false");
}

TEST_F(NodestateTest, ReadersSeeWholeRecordsWhileRefreshesReplaceThem) {
  // Refreshes alternate between two records that differ in every field; a
  // reader must always see one of them whole (or the base before the first).
  config::Defaults a = Base(), b = Base();
  std::vector<std::string> hashA{"HSET", "postwick:defaults"}, hashB = hashA;
  // DefaultsFields pairs each field name with a member pointer. a gets every field plus 1 and b
  // plus 2, so a, b and the base differ in every field.
  for (const auto& [name, member] : config::DefaultsFields) {
    a.*member += 1;
    b.*member += 2;
    hashA.insert(hashA.end(), {std::string(name), std::to_string(a.*member)});
    hashB.insert(hashB.end(), {std::string(name), std::to_string(b.*member)});
  }
  auto p = NewProvider();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    // Readers spin on Current(); a value that is none of a, b or the base mixes fields of two
    // records.
    readers.emplace_back([&] {
      while (!stop.load()) {
        config::Defaults d = p->Current();
        if (d != a && d != b && d != Base()) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Odd steps write b and even steps write a; HSET overwrites every field, so the hash always
    // holds one whole record.
    Cli(i % 2 ? hashB : hashA);
    p->RefreshOnce();
    EXPECT_EQ(p->Current(), i % 2 ? b : a);
  }
  stop.store(true);
  // Clearing the jthread vector joins the readers after stop is set, before torn is read.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace postwick::clustertest
