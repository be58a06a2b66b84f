#pragma once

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

// The nine default limits; each field is stored under the name in
// DefaultsFields (shared-defaults hash, heartbeat).
struct Defaults {
  int64_t Limit = 0;
  int64_t WindowSecs = 0;
  int64_t IPLimit = 0;
  int64_t IPWindowSecs = 0;
  int64_t DailyLimit = 0;
  int64_t IPConnLimit = 0;
  int64_t ConnLimit = 0;
  int64_t IPRcptLimit = 0;
  int64_t RcptLimit = 0;

  bool operator==(const Defaults&) const = default;
};

// Store field names of Defaults, in the order they are resolved and published.
inline constexpr std::array<std::pair<std::string_view, int64_t Defaults::*>, 9> DefaultsFields{{
    {"limit", &Defaults::Limit},
    {"window_secs", &Defaults::WindowSecs},
    {"ip_limit", &Defaults::IPLimit},
    {"ip_window_secs", &Defaults::IPWindowSecs},
    {"daily_limit", &Defaults::DailyLimit},
    {"ip_conn_limit", &Defaults::IPConnLimit},
    {"conn_limit", &Defaults::ConnLimit},
    {"ip_rcpt_limit", &Defaults::IPRcptLimit},
    {"rcpt_limit", &Defaults::RcptLimit},
}};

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
  int64_t DefaultLimit = 100;
  int64_t DefaultWindowSecs = 3600;
  int64_t DefaultIPLimit = 50;
  int64_t DefaultIPWindowSecs = 3600;
  int64_t DefaultDailyLimit = 500;
  int64_t DefaultIPConnLimit = 100;
  int64_t DefaultConnLimit = 500;
  int64_t DefaultIPRcptLimit = 200;
  int64_t DefaultRcptLimit = 1000;
  int64_t AbuseTripThreshold = 5;
  bool ReputationEnabled = true;
  int64_t DefaultDistinctDestLimit = 150;
  int64_t DefaultNullSenderLimit = 20;
  int64_t MaxConnections = 5000;
  int64_t ShutdownTimeoutSecs = 30;
  // A proxy session with no byte in either direction for this long is ended
  // (RFC 5321's five-minute server time-out).
  int64_t IdleTimeoutSecs = 300;
  // Minimum level of the daemon's log ("log_level", parsed by Load).
  postwick::LogLevel LogLevel = postwick::LogLevel::Info;
  NFTablesConfig NFTables;
  // Operator's contact address, quoted in the SMTP replies that refuse a client.
  std::string SupportEmail = "postmaster@localhost";
};

// The largest configuration file Load reads.
inline constexpr size_t MaxConfigBytes = 1 << 20;

// Reads the YAML file at path over the built-in defaults, applies the
// POSTWICK_* environment overrides, fills the fallbacks and validates.
Result<Config> Load(const std::string& path);

// The node's configured default limits.
Defaults BaseDefaults(const Config& cfg);

// A decimal integer with an optional sign and nothing else, fitting in 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace postwick::config
