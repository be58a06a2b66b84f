#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"

namespace postwick::config {

// The data path the daemon runs.
enum class Mode { Filter, Proxy };

struct RedisConfig {
  std::string Addr = "localhost:6379";
  std::string Password;  // empty: no authentication
  int64_t DB = 0;
  int64_t PoolSize = 20;
};

struct NFTablesConfig {
  std::string Table = "inet postwick";
  std::string BlockedSet = "blocked_customers";
  std::string RateLimitedSet = "ratelimited_customers";
  std::string BlockedSetV6 = "blocked_customers_v6";
  std::string RateLimitedSetV6 = "ratelimited_customers_v6";
  std::string KillSwitchSet = "killswitch";
  std::string KillSwitchPort = "25";
  std::string GlobalAllowSet = "global_allow";
  std::string GlobalAllowSetV6 = "global_allow_v6";
};

// The nine limits: the node's configured defaults, the defaults in force
// (shared defaults laid over them), a customer's stored settings and a
// resolved customer's effective limits. LimitFields gives each its names.
struct Limits {
  int64_t Limit = 0;         // MAIL FROM per customer window
  int64_t WindowSecs = 0;    // customer window in seconds
  int64_t IPLimit = 0;       // MAIL FROM per address window
  int64_t IPWindowSecs = 0;  // address window in seconds
  int64_t DailyLimit = 0;    // MAIL FROM per 24 hours
  int64_t IPConnLimit = 0;   // connections per address window
  int64_t ConnLimit = 0;     // connections per customer window
  int64_t IPRcptLimit = 0;   // recipients per address window
  int64_t RcptLimit = 0;     // recipients per customer window

  bool operator==(const Limits&) const = default;
};

// One limit: where it lives in Limits and the names it goes by.
struct LimitField {
  int64_t Limits::*Member = nullptr;
  const char* Key = "";       // YAML key of the configured default
  const char* Env = "";       // environment variable of the configured default
  std::string_view Stored{};  // field of the shared-defaults hash, the heartbeat and a customer's hash
  bool Duration = false;      // seconds, at most MaxDurationSecs
  bool PerCustomer = false;   // a customer's configuration hash holds it
};

// Every limit, in the order the defaults are validated, resolved and
// published; the per-customer ones in this order are a customer hash's order.
inline constexpr std::array<LimitField, 9> LimitFields{{
    {&Limits::Limit, "default_limit", "POSTWICK_DEFAULT_LIMIT", "limit", false, true},
    {&Limits::WindowSecs, "default_window_secs", "POSTWICK_DEFAULT_WINDOW_SECS", "window_secs", true, true},
    {&Limits::IPLimit, "default_ip_limit", "POSTWICK_DEFAULT_IP_LIMIT", "ip_limit", false, true},
    {&Limits::IPWindowSecs, "default_ip_window_secs", "POSTWICK_DEFAULT_IP_WINDOW_SECS", "ip_window_secs", true,
     false},
    {&Limits::DailyLimit, "default_daily_limit", "POSTWICK_DEFAULT_DAILY_LIMIT", "daily_limit", false, true},
    {&Limits::IPConnLimit, "default_ip_conn_limit", "POSTWICK_DEFAULT_IP_CONN_LIMIT", "ip_conn_limit", false, true},
    {&Limits::ConnLimit, "default_conn_limit", "POSTWICK_DEFAULT_CONN_LIMIT", "conn_limit", false, true},
    {&Limits::IPRcptLimit, "default_ip_rcpt_limit", "POSTWICK_DEFAULT_IP_RCPT_LIMIT", "ip_rcpt_limit", false, true},
    {&Limits::RcptLimit, "default_rcpt_limit", "POSTWICK_DEFAULT_RCPT_LIMIT", "rcpt_limit", false, true},
}};

// The limits a customer's configuration hash holds (all but the address
// window), in the hash's order.
inline constexpr auto CustomerLimitFields = [] {
  constexpr size_t n = std::ranges::count_if(LimitFields, &LimitField::PerCustomer);
  std::array<LimitField, n> out{};
  size_t i = 0;
  for (const LimitField& f : LimitFields)
    if (f.PerCustomer) out[i++] = f;
  return out;
}();

// The daemon's configuration: built once by Load, read-only afterwards.
struct Config {
  // As configured, letter case kept: the start record and the heartbeat carry it.
  std::string Mode = "filter";
  // Mode as parsed by Load.
  config::Mode RunMode = config::Mode::Filter;
  std::string Listen = ":2525";
  std::string APIListen = ":9090";
  int64_t NFQueueNum = 0;
  std::string NodeID;  // the host's name unless configured
  int64_t HeartbeatSecs = 30;
  RedisConfig Redis;
  std::string DefaultPolicy = "block";
  // The configured default limits.
  Limits DefaultLimits{.Limit = 100,
                       .WindowSecs = 3600,
                       .IPLimit = 50,
                       .IPWindowSecs = 3600,
                       .DailyLimit = 500,
                       .IPConnLimit = 100,
                       .ConnLimit = 500,
                       .IPRcptLimit = 200,
                       .RcptLimit = 1000};
  int64_t AbuseTripThreshold = 5;
  bool ReputationEnabled = true;
  int64_t DefaultDistinctDestLimit = 150;
  int64_t DefaultNullSenderLimit = 20;
  int64_t MaxConnections = 5000;
  int64_t ShutdownTimeoutSecs = 30;
  // A proxy session with no byte in either direction for this long is ended
  // (RFC 5321's five-minute server time-out).
  int64_t IdleTimeoutSecs = 300;
  // Filter mode: packets waiting on a judgement that needs the store, at
  // most; beyond it a packet is accepted unjudged (counted as overload).
  int64_t MaxPendingVerdicts = 1024;
  // Filter mode: connections tracked at most; the oldest goes first.
  int64_t MaxTrackedConnections = 262144;
  // Minimum level of the daemon's log ("log_level", parsed by Load).
  postwick::LogLevel LogLevel = postwick::LogLevel::Info;
  NFTablesConfig NFTables;
  // Operator's contact address, quoted in the SMTP replies that refuse a client.
  std::string SupportEmail = "postmaster@localhost";
  // Filter mode: "packet" judges each client packet on its own; "stream"
  // follows the SMTP dialogue of both directions in sequence order.
  std::string Inspection = "packet";
  // Sessions that switch to TLS: "pass" (reported only), "count" (charged as
  // one sender), "strip" (STARTTLS hidden from the server's EHLO reply).
  std::string StartTLS = "pass";
  // Filter mode refusals: "drop" (silent) or "reply" (reset, or 421 and reset).
  std::string Refusal = "drop";
};

// The largest configuration file Load reads.
inline constexpr size_t MaxConfigBytes = 1 << 20;

// Reads the YAML file at path over the built-in defaults, applies the
// POSTWICK_* environment overrides, fills the fallbacks and validates.
Result<Config> Load(const std::string& path);

// The node's configured default limits.
Limits BaseDefaults(const Config& cfg);

// A decimal integer with an optional sign and nothing else, fitting in 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace postwick::config
