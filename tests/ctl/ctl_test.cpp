// postwickctl against a real redis-server: every command's effect is read
// back with plain Redis commands, refused input writes nothing, and the JSON
// output parses.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/tempdir.hpp"

namespace postwick::ctl {
namespace {

using testing::RedisServer;
using testing::SharedRedisServer;
using testing::TempDir;
using Argv = std::vector<std::string>;

// Exit code and both streams of one in-process ctl::Run call; successful cases expect err to be
// empty, and refused ones expect out to be empty.
struct RunOutput {
  int code;
  std::string out;
  std::string err;
};

// A plain Redis command and the reply redis-cli prints for it.
struct Expect {
  // Sent through redis-cli once the tool has run; a reply of several elements is compared as lines
  // joined by newlines, as in "limit\n9" below.
  Argv cmd;
  std::string reply;
};

// Today's date in UTC as YYYY-MM-DD, the suffix of the per-day stats keys; stats run without a
// date is expected to report this same string. The buffer of 16 holds the 10 characters and the
// terminator.
std::string todayUTC() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Every test starts from an empty store and a config file naming the shared server, so each
// command sent through run() reaches that server and no other.
class CtlTest : public ::testing::Test {
 protected:
  // The server is shared between tests, so flushing here keeps one test's keys out of the next;
  // the config is rewritten into this test's own temp dir.
  void SetUp() override {
    redis().FlushAll();
    config_ = dir_.Write("config.yaml", "redis:\n  addr: \"" + redis().Addr() + "\"\n");
  }

  // Static because all tests use one server process, which is why SetUp flushes it.
  static RedisServer& redis() { return SharedRedisServer(); }

  // Takes the arguments by value so the prepended -config leaves the caller's vector alone; it
  // goes ahead of everything, including an -o json put first by runJSON, giving for example
  // -config path -o json nodes. Output goes to string streams, not the process's stdout.
  RunOutput run(Argv args) const {
    args.insert(args.begin(), {"-config", config_});
    std::ostringstream out, err;
    int code = ctl::Run(args, IO{.out = out, .err = err});
    return {code, out.str(), err.str()};
  }

  // Expects exit 0 and parses with exceptions turned off, so bad output becomes a discarded value
  // and a reported failure instead of a thrown exception; the document is returned either way.
  nlohmann::json runJSON(Argv args) const {
    args.insert(args.begin(), {"-o", "json"});
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }

  // Each command goes through redis-cli unchanged and its reply is ignored, so a seeding mistake
  // shows only in the later checks.
  void seed(const std::vector<Argv>& cmds) const {
    for (const auto& c : cmds) redis().Cli(c);
  }

  // Holds this test's config file; config_ is its path as passed to -config.
  TempDir dir_;
  std::string config_;
};

// Each case starts from a flushed store, seeds keys, runs one command and compares exact redis-cli
// replies, so the stored text form is pinned down, not just the command's success.
TEST_F(CtlTest, CommandsWriteTheStoreFormats) {
  struct Case {
    std::vector<Argv> seed;
    Argv args;
    std::vector<Expect> expect;
  };
  // Address keys hang off this one: :blocked, :cooldown and :abuse_trips. reset -y deletes the
  // last two and keeps the mapping itself, as the final case checks.
  const std::string ip4 = "postwick:ip:192.0.2.10";
  // One hash per customer. customer set writes only the fields it names, so a seeded limit of 9
  // survives. A repeated field keeps its last value: rcpt_limit 5 then 6 gives 6. "+20" is stored
  // as "20".
  const std::string cfg = "postwick:customer:acme:config";
  const std::vector<Case> cases{
      {{}, {"ip", "map", "2001:DB8:0:0::1", "acme"}, {{{"GET", "postwick:ip:2001:db8::1"}, "acme"}}},
      {{}, {"ip", "map", "::ffff:192.0.2.10", "acme"}, {{{"GET", ip4}, "acme"}}},
      {{{"SET", ip4, "acme"}}, {"ip", "unmap", "192.0.2.10"}, {{{"EXISTS", ip4}, "0"}}},
      {{}, {"ip", "block", "192.0.2.10"}, {{{"GET", ip4 + ":blocked"}, "true"}}},
      {{{"SET", ip4 + ":blocked", "true"}}, {"ip", "unblock", "192.0.2.10"}, {{{"EXISTS", ip4 + ":blocked"}, "0"}}},
      {{},
       {"customer", "set", "acme", "limit=+20", "label=Acme Ltd", "blocked=false", "rcpt_limit=5", "rcpt_limit=6"},
       {{{"HGET", cfg, "limit"}, "20"},
        {{"HGET", cfg, "label"}, "Acme Ltd"},
        {{"HGET", cfg, "blocked"}, "false"},
        {{"HGET", cfg, "rcpt_limit"}, "6"},
        {{"HLEN", cfg}, "4"}}},
      {{{"HSET", cfg, "limit", "9"}},
       {"customer", "set", "acme", "window_secs=60", "ip_limit=1", "daily_limit=2", "ip_conn_limit=3", "conn_limit=4",
        "ip_rcpt_limit=5"},
       {{{"HGET", cfg, "limit"}, "9"}, {{"HGET", cfg, "window_secs"}, "60"}, {{"HGET", cfg, "ip_rcpt_limit"}, "5"}}},
      {{}, {"customer", "block", "acme"}, {{{"HGET", cfg, "blocked"}, "true"}}},
      {{{"HSET", cfg, "blocked", "true"}}, {"customer", "unblock", "acme"}, {{{"HGET", cfg, "blocked"}, "false"}}},
      {{}, {"killswitch", "on"}, {{{"GET", "postwick:global:disabled"}, "true"}}},
      {{{"SET", "postwick:global:disabled", "true"}}, {"killswitch", "off"}, {{{"EXISTS", "postwick:global:disabled"}, "0"}}},
      {{}, {"allow", "add", "198.51.100.7/24"}, {{{"SMEMBERS", "postwick:allowlist"}, "198.51.100.0/24"}}},
      {{}, {"allow", "add", "2001:DB8::5"}, {{{"SMEMBERS", "postwick:allowlist"}, "2001:db8::5/128"}}},
      {{{"SADD", "postwick:allowlist", "198.51.100.0/24"}},
       {"allow", "rm", "198.51.100.9/24"},
       {{{"EXISTS", "postwick:allowlist"}, "0"}}},
      {{}, {"blocked", "add", "2001:0db8::0:7"}, {{{"SMEMBERS", "postwick:blocked_ips"}, "2001:db8::7"}}},
      {{{"SADD", "postwick:blocked_ips", "192.0.2.10"}},
       {"blocked", "rm", "192.0.2.10"},
       {{{"EXISTS", "postwick:blocked_ips"}, "0"}}},
      {{},
       {"defaults", "set", "limit=7", "ip_window_secs=60"},
       {{{"HGET", "postwick:defaults", "limit"}, "7"},
        {{"HGET", "postwick:defaults", "ip_window_secs"}, "60"},
        {{"HLEN", "postwick:defaults"}, "2"}}},
      {{{"HSET", ip4 + ":cooldown", "until", "99999999999", "level", "2"}, {"SET", ip4 + ":abuse_trips", "3"},
        {"SET", ip4, "acme"}},
       {"reset", "192.0.2.10", "-y"},
       {{{"EXISTS", ip4 + ":cooldown"}, "0"}, {{"EXISTS", ip4 + ":abuse_trips"}, "0"}, {{"GET", ip4}, "acme"}}},
  };
  // Flushing before each case keeps earlier writes out of counts such as HLEN 4, which would
  // otherwise include fields left by a previous case.
  for (const auto& c : cases) {
    // Names the command in any failure message from this case.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    redis().FlushAll();
    seed(c.seed);
    auto r = run(c.args);
    // ASSERT stops at a failed command before its store is read back; err must stay empty even
    // when the command succeeds.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& e : c.expect) EXPECT_EQ(redis().Cli(e.cmd), e.reply) << ::testing::PrintToString(e.cmd);
  }
}

// Each refused command must exit kExitError with a message on err and nothing on out, and the two
// seeded keys are re-read after every one. A partial write, such as storing limit=5 before
// refusing window_secs=0, would change the limit of 9 or raise DBSIZE above 2.
TEST_F(CtlTest, RefusedInputWritesNothing) {
  // Refusals cover an octet over 255, a prefix where one address is wanted, a customer id with a
  // space, a host name, zero, negative and non-numeric limits, a flag other than true or false, an
  // unknown field, a field without "=", ip_window_secs (which defaults set accepts but customer
  // set refuses), label in defaults, an over-long, mapped or non-numeric prefix, three octets and
  // month 13.
  const std::vector<Argv> cases{
      {"ip", "map", "192.0.2.256", "acme"},
      {"ip", "map", "192.0.2.1/32", "acme"},
      {"ip", "map", "192.0.2.1", "two words"},
      {"ip", "block", "mail.example"},
      {"customer", "set", "acme", "limit=0"},
      {"customer", "set", "acme", "limit=-5"},
      {"customer", "set", "acme", "limit=abc"},
      {"customer", "set", "acme", "limit=5", "window_secs=0"},
      {"customer", "set", "acme", "blocked=yes"},
      {"customer", "set", "acme", "colour=red"},
      {"customer", "set", "acme", "limit"},
      {"customer", "set", "acme", "ip_window_secs=60"},
      {"defaults", "set", "limit=0"},
      {"defaults", "set", "label=x"},
      {"allow", "add", "198.51.100.0/33"},
      {"allow", "add", "::ffff:198.51.100.0/120"},
      {"allow", "add", "198.51.100.0/x"},
      {"blocked", "add", "192.0.2"},
      {"stats", "acme", "2024-13-01"},
      {"reset", "192.0.2.10"},  // not confirmed, and no terminal to ask on
  };
  // Two sentinel keys: the abuse counter is what reset deletes and the limit is what customer set
  // overwrites. DBSIZE 2 plus their unchanged values show that no write landed.
  const std::vector<Argv> before{{"SET", "postwick:ip:192.0.2.10:abuse_trips", "3"},
                                 {"HSET", "postwick:customer:acme:config", "limit", "9"}};
  seed(before);
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.code, kExitError);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(redis().Cli({"DBSIZE"}), "2");
    // Only the one field, still 9; any added field would show up as extra lines.
    EXPECT_EQ(redis().Cli({"HGETALL", "postwick:customer:acme:config"}), "limit\n9");
    EXPECT_EQ(redis().Cli({"GET", "postwick:ip:192.0.2.10:abuse_trips"}), "3");
  }
}

// Malformed command lines exit kExitUsage rather than kExitError and print the usage text on err.
// "customer set acme" with no fields counts as usage here, whereas a field lacking "=" exits
// kExitError instead.
TEST_F(CtlTest, BadUsageExitsTwoWithTheUsageText) {
  const std::vector<Argv> cases{
      {},
      {"ip"},
      {"ip", "map", "192.0.2.1"},
      {"ip", "map", "192.0.2.1", "acme", "extra"},
      {"killswitch", "maybe"},
      {"frobnicate"},
      {"nodes", "extra"},
      {"-o", "yaml", "nodes"},
      {"events", "acme", "-n", "0"},
      {"--bogus", "nodes"},
      {"customer", "set", "acme"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("Usage: postwickctl"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once after all cases: SetUp flushed the store and nothing was seeded, so any write
  // would make this nonzero.
  EXPECT_EQ(redis().Cli({"DBSIZE"}), "0");
}

// One seeded state read back through each show command. Several values are deliberately off:
// "TRUE" as a block flag, "abc" as ip_limit, a shared ip_limit of 0 and an unknown field "color".
TEST_F(CtlTest, JSONOutputShowsTheStoredState) {
  // Taken before seeding so the stats keys carry the date that stats reports when given no date
  // argument.
  const std::string date = todayUTC();
  // Unix seconds, used as scores in the window sorted sets and for the cooldown deadline and
  // reputation timestamp.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The customer window holds one member at now plus half a second and one two hours old; only the
  // first falls in the hourly window, hence count 1. The cooldown ends at now plus 100 seconds,
  // and the events list is oldest first.
  seed({
      {"SET", "postwick:ip:192.0.2.10", "acme"},
      {"SET", "postwick:ip:192.0.2.10:blocked", "TRUE"},
      {"HSET", "postwick:customer:acme:config", "blocked", "false", "label", "Acme", "limit", "20", "ip_limit",
       "abc", "color", "red"},
      {"HSET", "postwick:defaults", "daily_limit", "300", "ip_limit", "0"},
      // One MAIL FROM in the customer window now, one long gone.
      {"ZADD", "postwick:customer:acme:window", std::to_string(now) + ".5", "s1:u1", std::to_string(now - 7200),
       "s0:u0"},
      {"ZADD", "postwick:ip:192.0.2.10:conn_window", std::to_string(now), "s1:u1"},
      {"HSET", "postwick:ip:192.0.2.10:cooldown", "until", std::to_string(now + 100), "level", "2", "failures", "1"},
      {"SET", "postwick:ip:192.0.2.10:abuse_trips", "3"},
      {"HSET", "postwick:ip:192.0.2.10:rep", "score", "0", "ts", std::to_string(now)},
      {"RPUSH", "postwick:customer:acme:events",
       R"({"event":"connected","session_id":"s1","src_ip":"192.0.2.10","timestamp":"2024-03-07T09:15:02Z"})",
       R"({"event":"rate_limited_hourly","session_id":"s1","src_ip":"192.0.2.10","timestamp":"2024-03-07T09:15:03Z","count":20,"limit":20})"},
      {"HSET", "postwick:customer:acme:stats:" + date, "connections", "4", "emails_sent", "3", "rl_hourly", "1"},
      {"ZADD", "postwick:customer:acme:stats:ipsend:" + date, "3", "192.0.2.10", "1", "192.0.2.11"},
      {"ZADD", "postwick:customer:acme:stats:dsts:" + date, "2", "mx.example", "1", "2001:db8::25"},
      {"SADD", "postwick:nodes", "n1", "n2"},
      {"HSET", "postwick:node:n1", "node_id", "n1", "mode", "filter", "version", "1.0", "uptime_secs", "42"},
  });

  // The mapped form is reduced to the stored IPv4 key before lookup.
  auto show = runJSON({"ip", "show", "::ffff:192.0.2.10"});
  EXPECT_EQ(show["ip"], "192.0.2.10");
  EXPECT_EQ(show["customer_id"], "acme");
  EXPECT_EQ(show["blocked"], false);  // "TRUE" is not "true"
  // An address with no mapping key reports served_as "unknown".
  EXPECT_EQ(runJSON({"ip", "show", "192.0.2.99"})["served_as"], "unknown");

  auto cust = runJSON({"customer", "show", "acme"});
  EXPECT_EQ(cust["label"], "Acme");
  EXPECT_EQ(cust["limit"], 20);
  // Stored text that is not a number is shown raw rather than dropped.
  EXPECT_EQ(cust["ip_limit"], "abc");
  // The customer hash has no daily_limit, so show leaves it null even though the shared defaults
  // hash holds 300.
  EXPECT_TRUE(cust["daily_limit"].is_null());
  EXPECT_EQ(cust["other_fields"]["color"], "red");

  auto usage = runJSON({"usage", "acme", "192.0.2.10"});
  // Finds the first row with the given limit_type, or a null JSON value if there is none, so a
  // missing row fails the field checks below.
  auto window = [](const nlohmann::json& rows, const std::string& type) {
    for (const auto& r : rows)
      if (r["limit_type"] == type) return r;
    return nlohmann::json();
  };
  auto hourly = window(usage["customer"]["windows"], "hourly");
  // Only the member scored at now plus a half lies within the hourly window.
  EXPECT_EQ(hourly["count"], 1);
  EXPECT_EQ(hourly["limit"], 20);
  EXPECT_EQ(window(usage["customer"]["windows"], "daily")["limit"], 300);  // the shared default
  auto ipWin = window(usage["address"]["windows"], "ip");
  EXPECT_EQ(ipWin["base_limit"], 50);  // "abc" and a shared 0 leave the configured default
  // 12.5 is reported as 13, so the half is not lost to truncation.
  EXPECT_EQ(ipWin["limit"], 13);       // scaled by the address's reputation 0: 50 x 0.25
  EXPECT_EQ(window(usage["address"]["windows"], "ip_conn")["count"], 1);
  EXPECT_EQ(usage["address"]["reputation"]["multiplier"], 0.25);
  // No customer reputation key is seeded, and the score reported is 50.0.
  EXPECT_EQ(usage["customer"]["reputation"]["score"], 50.0);
  EXPECT_EQ(usage["address"]["cooldown"]["level"], 2);
  // The cooldown ends at now plus 100, so the remaining seconds lie between 1 and 100 once any
  // time has passed.
  EXPECT_GT(usage["address"]["cooldown"]["remaining_secs"].get<int64_t>(), 0);
  EXPECT_LE(usage["address"]["cooldown"]["remaining_secs"].get<int64_t>(), 100);
  EXPECT_EQ(usage["address"]["abuse_trips"], 3);

  // -n 1 keeps the most recent entry, the one pushed last, not the first.
  auto ev = runJSON({"events", "acme", "-n", "1"});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "rate_limited_hourly");
  EXPECT_EQ(ev[0]["limit"], 20);
  EXPECT_EQ(runJSON({"events", "acme"}).size(), 2u);

  // Without a date argument, stats reads today's keys in UTC.
  auto st = runJSON({"stats", "acme"});
  EXPECT_EQ(st["date"], date);
  EXPECT_EQ(st["counters"]["connections"], 4);
  EXPECT_EQ(st["counters"]["rl_hourly"], 1);
  ASSERT_EQ(st["top_sources"].size(), 2u);
  // Sources come highest count first: the address with 3 before the one with 1.
  EXPECT_EQ(st["top_sources"][0], (nlohmann::json{{"ip", "192.0.2.10"}, {"messages", 3}}));
  EXPECT_EQ(st["top_destinations"][0]["host"], "mx.example");
  // A day with no keys gives an empty counters object and still exits 0.
  EXPECT_EQ(runJSON({"stats", "acme", "2000-01-01"})["counters"].size(), 0u);

  // n1 has a node hash and is alive; n2 is only a member of the nodes set, with no hash, and
  // reports alive false. Rows are expected as n1 then n2.
  auto n = runJSON({"nodes"});
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]["node_id"], "n1");
  EXPECT_EQ(n[0]["alive"], true);
  EXPECT_EQ(n[0]["mode"], "filter");
  EXPECT_EQ(n[1]["node_id"], "n2");
  EXPECT_EQ(n[1]["alive"], false);

  // Nine rows in a fixed order, each giving the config file's value, the shared hash's value and
  // the one in effect. For daily_limit that is 500 configured (the test config sets none), 300
  // shared and 300 effective.
  auto d = runJSON({"defaults", "show"});
  ASSERT_EQ(d.size(), 9u);
  EXPECT_EQ(d[4], (nlohmann::json{{"field", "daily_limit"}, {"configured", 500}, {"shared", 300}, {"effective", 300}}));
  // Row 2 is expected at 50, the same base the ip window reports despite the shared ip_limit of 0.
  EXPECT_EQ(d[2]["effective"], 50);

  // postwick:global:disabled is not seeded, so the switch reads off.
  EXPECT_EQ(runJSON({"killswitch", "status"})["killswitch"], "off");
  // An allowlist that was never written comes back as an empty array, not null.
  EXPECT_EQ(runJSON({"allow", "list"}), nlohmann::json::array());

  // The human form is a table with upper-case headers.
  auto table = run({"events", "acme"});
  EXPECT_EQ(table.code, 0);
  // rfind from position 0 checks that the output begins with the header.
  EXPECT_EQ(table.out.rfind("TIMESTAMP", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("rate_limited_hourly"), std::string::npos);
}

// config check parses the named file, fills in defaults such as default_limit 100 and prints the
// result with the password replaced by asterisks in both output forms. An invalid mode or an
// unreadable file exits kExitError with a message.
TEST_F(CtlTest, ConfigCheckMasksSecretsAndReportsErrors) {
  auto good = dir_.Write("good.yaml", "mode: proxy\nredis:\n  addr: \"10.0.0.5:6379\"\n  password: \"s3cret\"\n");
  auto r = run({"-o", "json", "config", "check", good});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["mode"], "proxy");
  EXPECT_EQ(doc["redis"]["addr"], "10.0.0.5:6379");
  EXPECT_EQ(doc["redis"]["password"], "********");
  EXPECT_EQ(doc["default_limit"], 100);

  auto text = run({"config", "check", good});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out.find("s3cret"), std::string::npos);

  auto bad = dir_.Write("bad.yaml", "mode: bridge\n");
  // The fixture's config still comes first through run(); the checked file is the argument, not
  // -config.
  auto b = run({"config", "check", bad});
  EXPECT_EQ(b.code, kExitError);
  EXPECT_NE(b.err.find("mode must be 'filter' or 'proxy', got \"bridge\""), std::string::npos) << b.err;

  auto missing = run({"config", "check", (dir_.Path() / "absent.yaml").string()});
  EXPECT_EQ(missing.code, kExitError);
  EXPECT_NE(missing.err.find("read config "), std::string::npos);
}

// Naming a missing file with -config is an error, unlike a missing default file, which the next
// test shows falls back to defaults.
TEST_F(CtlTest, NamedConfigFileMustExist) {
  std::ostringstream out, err;
  int code = ctl::Run({"-config", (dir_.Path() / "absent.yaml").string(), "killswitch", "status"}, IO{.out = out, .err = err});
  EXPECT_EQ(code, kExitError);
  EXPECT_NE(err.str().find("read config "), std::string::npos);
}

// Without -config and without the default file: the defaults plus the
// POSTWICK_* environment, as the daemon would take them.
TEST_F(CtlTest, MissingDefaultConfigMeansDefaultsAndEnvironment) {
  // If the default file exists it would be read, so the case without any config file cannot be set
  // up here.
  if (std::filesystem::exists(kDefaultConfigPath)) GTEST_SKIP() << kDefaultConfigPath << " exists on this machine";
  // The real binary runs as a child, so POSTWICK_REDIS_ADDR is set only in its environment and
  // points it at the shared server.
  testing::Process p({POSTWICKCTL_BINARY, "killswitch", "on"}, {{"POSTWICK_REDIS_ADDR", redis().Addr()}});
  auto exit = p.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << p.Stderr();
  // The write lands in the shared server, which shows that the address from the environment was
  // used.
  EXPECT_EQ(redis().Cli({"GET", "postwick:global:disabled"}), "true");
}

TEST_F(CtlTest, StoreDownIsAnError) {
  // A free port is expected to have no listener, so connecting to the store fails.
  auto cfg = dir_.Write("down.yaml", "redis:\n  addr: \"127.0.0.1:" + std::to_string(testing::FreePort()) + "\"\n");
  std::ostringstream out, err;
  int code = ctl::Run({"-config", cfg, "killswitch", "on"}, IO{.out = out, .err = err});
  EXPECT_EQ(code, kExitError);
  EXPECT_NE(err.str().find("connect to store"), std::string::npos) << err.str();
}

// The real binary: follows new events until SIGINT and then exits 0.
TEST_F(CtlTest, EventsFollowUntilInterrupted) {
  // Runs the real binary so that SIGINT goes to a separate process and its exit status can be
  // checked.
  const std::string key = "postwick:customer:acme:events";
  redis().Cli({"RPUSH", key, R"({"event":"connected","session_id":"s1","src_ip":"","timestamp":"t1"})"});
  testing::Process p({POSTWICKCTL_BINARY, "-config", config_, "-o", "json", "events", "acme", "-f"});
  // Waiting for t1 makes sure the existing entry was printed before the second is pushed, so t2
  // can only arrive by following.
  ASSERT_TRUE(p.WaitForOutput("\"t1\"", std::chrono::seconds(10))) << p.Stderr();
  redis().Cli({"RPUSH", key, R"({"event":"disconnected","session_id":"s1","src_ip":"","timestamp":"t2"})"});
  ASSERT_TRUE(p.WaitForOutput("\"t2\"", std::chrono::seconds(10))) << p.Stdout() << p.Stderr();
  p.Signal(SIGINT);
  auto exit = p.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(exit);
  // Exit status 0 and no terminating signal: SIGINT ends following as a normal exit.
  EXPECT_EQ(exit->status, 0) << p.Stderr();
  EXPECT_EQ(exit->signal, 0);
  std::istringstream lines(p.Stdout());
  std::vector<nlohmann::json> seen;
  // JSON output is one object per line; exactly two lines means the first entry was not printed
  // again after the new push.
  for (std::string l; std::getline(lines, l);) seen.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(seen.size(), 2u) << p.Stdout();
  EXPECT_EQ(seen[0]["event"], "connected");
  EXPECT_EQ(seen[1]["event"], "disconnected");
}

}  // namespace
}  // namespace postwick::ctl
