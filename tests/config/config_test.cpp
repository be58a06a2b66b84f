/*
 * Drives Load through YAML written to a temporary directory, with environment variables set just
 * for each call, to pin down defaults, precedence, validation order and error text. ScopedEnv
 * saves each variable it overwrites and restores or unsets it on destruction. LoadTest::load
 * therefore holds the environment only for the one Load call. The tests show that a non-empty
 * variable that parses replaces the file's value, and that validation reports only the first
 * failing field in a fixed order. Read failures start with "read config <path>: " and YAML
 * failures with "parse config: ".
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/tempdir.hpp"

namespace postwick::config {
namespace {

using postwick::testing::TempDir;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // For each key the previous value, or nullopt when unset, is recorded before it is overwritten;
  // the map makes keys unique, so nothing is saved twice.
  ScopedEnv(std::map<std::string, std::string> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // A variable that was unset before is removed rather than left empty, so an empty override does
  // not leak into the next test.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class LoadTest : public ::testing::Test {
 protected:
  // The ScopedEnv dies when this returns, so the variables exist only while Load reads them. Each
  // call rewrites the same config.yaml in dir_.
  Result<Config> load(const std::string& yaml, std::map<std::string, std::string> env = {}) {
    ScopedEnv scoped(std::move(env));
    return Load(dir_.Write("config.yaml", yaml));
  }
  TempDir dir_;
};

// An empty file is valid and yields every default. NodeID is only checked to be non-empty because
// its default is not a fixed string here.
TEST_F(LoadTest, EmptyFileGivesDefaults) {
  auto cfg = load("");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Mode, "filter");
  EXPECT_EQ(cfg->Listen, ":2525");
  EXPECT_EQ(cfg->APIListen, ":9090");
  EXPECT_EQ(cfg->HeartbeatSecs, 30);
  EXPECT_EQ(cfg->Redis.Addr, "localhost:6379");
  EXPECT_EQ(cfg->Redis.PoolSize, 20);
  EXPECT_EQ(cfg->DefaultLimits.Limit, 100);
  EXPECT_EQ(cfg->DefaultLimits.RcptLimit, 1000);
  EXPECT_EQ(cfg->AbuseTripThreshold, 5);
  EXPECT_TRUE(cfg->ReputationEnabled);
  EXPECT_EQ(cfg->DefaultDistinctDestLimit, 150);
  EXPECT_EQ(cfg->MaxConnections, 5000);
  EXPECT_EQ(cfg->NFTables.Table, "inet postwick");
  EXPECT_EQ(cfg->NFTables.KillSwitchPort, "25");
  EXPECT_EQ(cfg->SupportEmail, "postmaster@localhost");
  EXPECT_EQ(cfg->Inspection, "packet");
  EXPECT_EQ(cfg->StartTLS, "pass");
  EXPECT_EQ(cfg->Refusal, "drop");
  EXPECT_EQ(cfg->IdleTimeoutSecs, 300);
  EXPECT_EQ(cfg->MaxPendingVerdicts, 1024);
  EXPECT_EQ(cfg->MaxTrackedConnections, 262144);
  EXPECT_FALSE(cfg->NodeID.empty());
}

// Redis addr, default limit, support email and starttls come from the environment; "+9" is read as
// 9. The empty password and refusal variables leave the file's values. The unknown key is ignored,
// and strings keep their case although validation compares them case-insensitively.
TEST_F(LoadTest, FileOverEnvironmentOverFile) {
  auto cfg = load(R"(
mode: Proxy
redis:
  addr: redis.internal:6380
  password: s3cret
nftables:
  blocked_set: bl4
reputation_enabled: false
default_limit: 7
inspection: Stream
starttls: count
refusal: reply
unknown_key: ignored
)",
                  {{"POSTWICK_REDIS_ADDR", "10.0.0.1:6379"}, {"POSTWICK_REDIS_PASSWORD", ""},
                   {"POSTWICK_DEFAULT_LIMIT", "+9"}, {"POSTWICK_SUPPORT_EMAIL", "abuse@example.net"},
                   {"POSTWICK_STARTTLS", "STRIP"}, {"POSTWICK_REFUSAL", ""}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Mode, "Proxy");  // keeps its letter case
  EXPECT_EQ(cfg->Redis.Addr, "10.0.0.1:6379");
  EXPECT_EQ(cfg->Redis.Password, "s3cret");  // an empty variable does not clear it
  EXPECT_EQ(cfg->Redis.PoolSize, 20);        // partial mapping keeps the rest
  EXPECT_EQ(cfg->NFTables.BlockedSet, "bl4");
  // A nested mapping that sets only blocked_set keeps the default for the v6 set.
  EXPECT_EQ(cfg->NFTables.BlockedSetV6, "blocked_customers_v6");
  EXPECT_FALSE(cfg->ReputationEnabled);
  EXPECT_EQ(cfg->DefaultLimits.Limit, 9);
  EXPECT_EQ(cfg->SupportEmail, "abuse@example.net");
  EXPECT_EQ(cfg->Inspection, "Stream");  // keeps its letter case
  EXPECT_EQ(cfg->StartTLS, "STRIP");
  EXPECT_EQ(cfg->Refusal, "reply");
}

// An environment integer counts only as an optional sign and decimal digits that fit in int64. A
// leading space, letters, hex, a fraction, a bare sign or overflow leave the file's 42; "0012"
// gives 12.
TEST_F(LoadTest, EnvironmentIntegerRule) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"abc", 42}, {" 5", 42}, {"0x10", 42}, {"5.0", 42}, {"+", 42},
               {"99999999999999999999", 42}, {"-3", -3}, {"+12", 12}, {"0012", 12}};
  for (const auto& c : cases) {
    auto cfg = load("nfqueue_num: 42\n", {{"POSTWICK_NFQUEUE_NUM", c.value}});
    ASSERT_TRUE(cfg) << c.value;
    EXPECT_EQ(cfg->NFQueueNum, c.want) << c.value;
  }
  // A parsed override still goes through validation, so zero from the environment fails like zero
  // from the file.
  auto zero = load("", {{"POSTWICK_DEFAULT_LIMIT", "0"}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "default_limit must be positive, got 0");
}

// Distinct values 1–9 from the file and 11–19 from the environment catch any two limits wired to
// the same key or variable.
TEST_F(LoadTest, EveryDefaultLimitFromFileAndEnvironment) {
  const std::string yaml =
      "default_limit: 1\ndefault_window_secs: 2\ndefault_ip_limit: 3\ndefault_ip_window_secs: 4\n"
      "default_daily_limit: 5\ndefault_ip_conn_limit: 6\ndefault_conn_limit: 7\ndefault_ip_rcpt_limit: 8\n"
      "default_rcpt_limit: 9\n";
  const Limits fromFile{.Limit = 1, .WindowSecs = 2, .IPLimit = 3, .IPWindowSecs = 4, .DailyLimit = 5,
                        .IPConnLimit = 6, .ConnLimit = 7, .IPRcptLimit = 8, .RcptLimit = 9};
  auto file = load(yaml);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->DefaultLimits, fromFile);

  auto env = load(yaml, {{"POSTWICK_DEFAULT_LIMIT", "11"},
                         {"POSTWICK_DEFAULT_WINDOW_SECS", "12"},
                         {"POSTWICK_DEFAULT_IP_LIMIT", "13"},
                         {"POSTWICK_DEFAULT_IP_WINDOW_SECS", "14"},
                         {"POSTWICK_DEFAULT_DAILY_LIMIT", "15"},
                         {"POSTWICK_DEFAULT_IP_CONN_LIMIT", "16"},
                         {"POSTWICK_DEFAULT_CONN_LIMIT", "17"},
                         {"POSTWICK_DEFAULT_IP_RCPT_LIMIT", "18"},
                         {"POSTWICK_DEFAULT_RCPT_LIMIT", "19"}});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->DefaultLimits, (Limits{.Limit = 11, .WindowSecs = 12, .IPLimit = 13, .IPWindowSecs = 14,
                                        .DailyLimit = 15, .IPConnLimit = 16, .ConnLimit = 17, .IPRcptLimit = 18,
                                        .RcptLimit = 19}));
}

// A negative environment heartbeat and a zero file heartbeat both fall back to 30, and an empty
// node id in file and environment gives "unknown". Idle timeout and tracked-connection bounds take
// the environment value over the file, and exactly one year is accepted.
TEST_F(LoadTest, Fallbacks) {
  auto neg = load("", {{"POSTWICK_HEARTBEAT_SECS", "-4"}});
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->HeartbeatSecs, 30);
  auto zero = load("heartbeat_secs: 0\n");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->HeartbeatSecs, 30);
  auto node = load("node_id: \"\"\n", {{"POSTWICK_NODE_ID", ""}});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->NodeID, "unknown");
  auto named = load("node_id: n1\n", {{"POSTWICK_NODE_ID", "n2"}});
  EXPECT_EQ(named->NodeID, "n2");
  auto idle = load("idle_timeout_secs: 31536000\n", {{"POSTWICK_IDLE_TIMEOUT_SECS", "2"}});
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_EQ(idle->IdleTimeoutSecs, 2);
  auto year = load("idle_timeout_secs: 31536000\n");
  ASSERT_TRUE(year) << year.error().Message();
  EXPECT_EQ(year->IdleTimeoutSecs, 31536000);
  auto bounds = load("max_pending_verdicts: 7\nmax_tracked_connections: 9\n",
                     {{"POSTWICK_MAX_TRACKED_CONNECTIONS", "11"}});
  ASSERT_TRUE(bounds) << bounds.error().Message();
  EXPECT_EQ(bounds->MaxPendingVerdicts, 7);
  EXPECT_EQ(bounds->MaxTrackedConnections, 11);
}

// Cases with two bad fields show which one is checked first: mode before log_level and
// default_policy, default_limit before default_ip_limit, inspection before starttls, starttls
// before refusal, max_pending_verdicts before max_tracked_connections. Quotes inside an echoed
// value come back escaped.
TEST_F(LoadTest, ValidationMessagesInOrder) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"mode: bogus\nlog_level: nope\n", "mode must be 'filter' or 'proxy', got \"bogus\""},
      {"mode: FILTER\ndefault_policy: Maybe\n", "default_policy must be 'block' or 'allow', got \"Maybe\""},
      {"log_level: \"tr\\\"ace\"\n", "log_level must be debug|info|warn|error, got \"tr\\\"ace\""},
      {"default_window_secs: -1\n", "default_window_secs must be positive, got -1"},
      {"default_ip_limit: 0\ndefault_limit: 0\n", "default_limit must be positive, got 0"},
      {"default_ip_window_secs: 0\n", "default_ip_window_secs must be positive, got 0"},
      {"default_daily_limit: 0\n", "default_daily_limit must be positive, got 0"},
      {"default_ip_conn_limit: 0\n", "default_ip_conn_limit must be positive, got 0"},
      {"default_conn_limit: 0\n", "default_conn_limit must be positive, got 0"},
      {"default_ip_rcpt_limit: 0\n", "default_ip_rcpt_limit must be positive, got 0"},
      {"default_rcpt_limit: 0\n", "default_rcpt_limit must be positive, got 0"},
      {"abuse_trip_threshold: -1\n", "abuse_trip_threshold must be >= 0, got -1"},
      {"max_connections: 0\n", "max_connections must be positive, got 0"},
      {"inspection: bytes\nstarttls: no\n", "inspection must be 'packet' or 'stream', got \"bytes\""},
      {"starttls: drop\nrefusal: rst\n", "starttls must be 'pass', 'count' or 'strip', got \"drop\""},
      {"refusal: rst\n", "refusal must be 'drop' or 'reply', got \"rst\""},
      {"idle_timeout_secs: 0\n", "idle_timeout_secs must be positive, got 0"},
      {"max_pending_verdicts: 0\nmax_tracked_connections: 0\n", "max_pending_verdicts must be positive, got 0"},
      {"max_tracked_connections: -1\n", "max_tracked_connections must be positive, got -1"},
      {"idle_timeout_secs: 31536001\n", "idle_timeout_secs must be at most 31536000 (one year), got 31536001"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().Message(), c.message);
  }
  // Every mixed-case spelling passes, and a zero abuse threshold is allowed because its rule is >=
  // 0, not positive.
  auto ok = load("abuse_trip_threshold: 0\nmode: pRoXy\nlog_level: WARN\ndefault_policy: ALLOW\n"
                 "inspection: STREAM\nstarttls: Strip\nrefusal: REPLY\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->AbuseTripThreshold, 0);
}

// A missing file gives the errno text after the path. Malformed YAML, or a value whose type does
// not fit its field (text for a number, a sequence for a string or mapping, an unknown boolean
// word), fails as a parse error.
TEST_F(LoadTest, ReadAndParseErrors) {
  auto missing = Load("/nonexistent/postwick.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read config /nonexistent/postwick.yaml: No such file or directory");

  for (const char* bad : {"default_limit: abc\n", "mode: [a, b]\n", "redis: [1]\n", "key: [unclosed\n",
                          "reputation_enabled: maybe\n"}) {
    auto cfg = load(bad);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_TRUE(cfg.error().Message().starts_with("parse config: ")) << cfg.error().Message();
  }
}

TEST_F(LoadTest, WhatCannotBeReadFails) {
  TempDir dir;
  // One comment line past MaxConfigBytes, which the expected messages show to be 1048576.
  std::string big = dir.Write("big.yaml", "# padding\n" + std::string(MaxConfigBytes, '#') + "\n");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.Path().string(), "read config " + dir.Path().string() + ": Is a directory"},
      {"/dev/zero", "read config /dev/zero: larger than 1048576 bytes"},
      {big, "read config " + big + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.path);
    ASSERT_FALSE(cfg) << c.path;
    EXPECT_EQ(cfg.error().Message(), c.message);
  }
  // A file of exactly the limit is read.
  auto full = Load(dir.Write("full.yaml", "default_limit: 7\n" + std::string(MaxConfigBytes - 17, '\n')));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->DefaultLimits.Limit, 7);
}

// Duplicates fail in block and flow mappings, nested or inside an unknown key's sequence, and
// quoting a key does not make it distinct. The position is the second occurrence, 1-based: in the
// flow case the second table starts at column 22.
TEST_F(LoadTest, DuplicateKeysFailAtEveryDepth) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"default_limit: 5\nmode: filter\ndefault_limit: 7\n", "parse config: line 3, column 1: duplicate key default_limit"},
      {"redis:\n  db: 1\n  addr: a:1\n  db: 2\n", "parse config: line 4, column 3: duplicate key db"},
      {"mode: filter\n\"mode\": proxy\n", "parse config: line 2, column 1: duplicate key mode"},
      {"nftables: {table: t, table: u}\n", "parse config: line 1, column 22: duplicate key table"},
      {"unknown:\n  - a: 1\n    b: 2\n    a: 3\n", "parse config: line 4, column 5: duplicate key a"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().Message(), c.message);
  }
  // Equal keys in different mappings, and aliases (even one that refers to
  // itself), are no duplicates.
  auto ok = load("redis: &r {db: 1}\nunknown: [*r, *r]\nloop: &l [*l]\nnftables: {table: t}\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Redis.DB, 1);
}

// Number and boolean fields need plain scalars: quoted or block-literal text fails with "bad
// conversion" even when its content would parse. String fields accept either form, and a plain no
// is false.
TEST_F(LoadTest, QuotedNumbersAndBooleansAreText) {
  for (const char* bad : {"default_limit: \"7\"\n", "heartbeat_secs: '-7'\n", "reputation_enabled: \"no\"\n",
                          "reputation_enabled: 'true'\n", "redis:\n  db: \"1\"\n", "default_limit: |\n  7\n"}) {
    auto cfg = load(bad);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_TRUE(cfg.error().Message().starts_with("parse config: ")) << cfg.error().Message();
    EXPECT_NE(cfg.error().Message().find("bad conversion"), std::string::npos) << cfg.error().Message();
  }
  // Texts may be quoted or not.
  auto ok = load("mode: \"proxy\"\nnode_id: '42'\nnftables:\n  killswitch_port: \"25\"\nreputation_enabled: no\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->NodeID, "42");
  EXPECT_FALSE(ok->ReputationEnabled);
}

// Durations are capped at 31536000 seconds. The largest int64 from the file and an 11-digit
// environment value both reach the cap check and fail. A heartbeat above the cap fails, unlike a
// negative one, which falls back.
TEST_F(LoadTest, DurationsAtMostOneYear) {
  struct Case {
    const char* yaml;
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {"heartbeat_secs: 9223372036854775807\n", {}, "heartbeat_secs must be at most 31536000 (one year), got 9223372036854775807"},
      {"", {{"POSTWICK_HEARTBEAT_SECS", "31536001"}}, "heartbeat_secs must be at most 31536000 (one year), got 31536001"},
      {"default_window_secs: 31536001\n", {}, "default_window_secs must be at most 31536000 (one year), got 31536001"},
      {"", {{"POSTWICK_DEFAULT_IP_WINDOW_SECS", "99999999999"}},
       "default_ip_window_secs must be at most 31536000 (one year), got 99999999999"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.yaml, c.env);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().Message(), c.message);
  }
  auto ok = load("heartbeat_secs: 31536000\ndefault_window_secs: 31536000\ndefault_ip_window_secs: 31536000\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->HeartbeatSecs, 31536000);
}

// Mode and log level text is parsed case-insensitively into the RunMode and LogLevel enums.
// Environment values replace file ones, and unset fields give Filter and Info.
TEST_F(LoadTest, ModeAndLogLevelParsed) {
  struct Case {
    const char* yaml;
    std::map<std::string, std::string> env;
    Mode mode;
    LogLevel level;
  } cases[] = {
      {"", {}, Mode::Filter, LogLevel::Info},
      {"mode: pRoXy\nlog_level: WARN\n", {}, Mode::Proxy, LogLevel::Warn},
      {"mode: proxy\nlog_level: debug\n", {{"POSTWICK_MODE", "Filter"}, {"POSTWICK_LOG_LEVEL", "Error"}},
       Mode::Filter, LogLevel::Error},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.yaml, c.env);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->RunMode, c.mode) << c.yaml;
    EXPECT_EQ(cfg->LogLevel, c.level) << c.yaml;
  }
}

// The nine limits are given 1 to 9 in the order this test assigns them. BaseDefaults must copy
// each one, and every LimitFields entry, read through its member pointer, must return the next
// number in that order. The Stored name is printed when one differs.
TEST(BaseDefaults, FieldByField) {
  Config cfg;
  cfg.DefaultLimits.Limit = 1;
  cfg.DefaultLimits.WindowSecs = 2;
  cfg.DefaultLimits.IPLimit = 3;
  cfg.DefaultLimits.IPWindowSecs = 4;
  cfg.DefaultLimits.DailyLimit = 5;
  cfg.DefaultLimits.IPConnLimit = 6;
  cfg.DefaultLimits.ConnLimit = 7;
  cfg.DefaultLimits.IPRcptLimit = 8;
  cfg.DefaultLimits.RcptLimit = 9;
  Limits d = BaseDefaults(cfg);
  int64_t want = 1;
  for (const LimitField& f : LimitFields) EXPECT_EQ(d.*f.Member, want++) << f.Stored;
}

}  // namespace
}  // namespace postwick::config
