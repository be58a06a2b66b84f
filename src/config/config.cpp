/*
 * Builds a Config from a YAML file, then the environment, then validation. Load starts from the
 * record's defaults with the host name as node ID, lets the file override them, and lets the
 * POSTWICK_* variables override the file. It then fills in a heartbeat and node ID that are still
 * unset, and only after that validates. So every rule applies to the final merged values. Read and
 * parse errors carry a "read config" or "parse config" prefix, and rule violations carry the
 * rule's own message.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/limits.hpp"

namespace postwick::config {

namespace {

// Lowers ASCII letters only, so the enum-like settings match in any letter case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A value in double quotes with backslash escapes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control bytes appear as \xNN, so a value quoted in an error message stays on one line;
        // for example, byte 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The record under construction, with the texts that become enums once
// validated.
struct Draft {
  Config cfg;
  // Kept as text until validate, so a bad value can be reported as it was written.
  std::string logLevel = "info";
};

// Sets field from node[key] when present and not null. A number or a boolean
// must be written plainly: a quoted or block scalar ("-7", 'no') is text.
template <class T>
void take(const YAML::Node& node, const char* key, T& field) {
  const YAML::Node v = node[key];
  if (!v.IsDefined() || v.IsNull()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    // A string setting accepts only a scalar; a mapping or a sequence fails with the node's
    // position.
    if (!v.IsScalar()) throw YAML::TypedBadConversion<std::string>(v.Mark());
  } else {
    // yaml-cpp tags a quoted or block scalar "!" and a plain one "?".
    if (v.Tag() == "!") throw YAML::TypedBadConversion<T>(v.Mark());
  }
  // For a plain scalar, yaml-cpp still throws when the text does not convert to T, and the catch
  // in decodeYAML turns that into a parse error.
  field = v.as<T>();
}

// yaml-cpp keeps the first of two equal keys and drops the other without a
// word, so an override appended to a file would be ignored. Every mapping, at
// any depth, is checked here. Aliases share the node they refer to; each
// collection is visited once (by its position in the text), so neither a
// self-referring alias nor a pyramid of aliases makes the walk run away.
Status checkDuplicateKeys(const YAML::Node& node, std::set<int>& visited) {
  if (!node.IsMap() && !node.IsSequence()) return {};
  // Mark().pos is the node's offset in the text. An alias resolves to the same node and the same
  // offset, so it is walked only once.
  if (!visited.insert(node.Mark().pos).second) return {};
  if (node.IsSequence()) {
    for (const YAML::Node& item : node)
      if (auto st = checkDuplicateKeys(item, visited); !st) return st;
    return {};
  }
  std::set<std::string> keys;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    // Non-scalar keys are compared by their dumped YAML text.
    std::string text = key.IsScalar() ? key.Scalar() : YAML::Dump(key);
    if (!keys.insert(text).second) {
      const YAML::Mark at = key.Mark();
      // The mark's line and column are zero-based, hence the +1.
      return Fail(fmt::format("parse config: line {}, column {}: duplicate key {}", at.line + 1, at.column + 1,
                              text));
    }
    // Keys may themselves be collections, so they are checked as well.
    if (auto st = checkDuplicateKeys(key, visited); !st) return st;
    if (auto st = checkDuplicateKeys(entry.second, visited); !st) return st;
  }
  return {};
}

void envText(const char* name, std::string& field) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so it cannot clear a configured value.
  if (v && *v) field = v;
}

void envInt(const char* name, int64_t& field) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  // A value that is not a whole number in range is ignored without error, and the file's value
  // stays.
  if (auto n = ParseInt(v)) field = *n;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view text) {
  bool neg = false;
  // Accepts an optional sign followed by one or more ASCII digits only. Spaces, an empty string or
  // a lone sign give nullopt.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse as unsigned magnitude so that the most negative value fits.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  // from_chars reports out of range when the digits exceed 64 bits; twenty nines is one example.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (neg) {
    // The magnitude may be one more than INT64_MAX. For "-9223372036854775808", mag is 2^63, 0 -
    // mag wraps to 2^63 as unsigned, and that casts to INT64_MIN.
    if (mag > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

namespace {

// Decodes YAML text over the draft (the file layer of Load).
Status decodeYAML(std::string_view text, Draft& d) {
  Config& cfg = d.cfg;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty file, or one holding only null, leaves every default in place.
    if (!root.IsDefined() || root.IsNull()) return {};
    if (!root.IsMap()) return Fail("parse config: top level is not a mapping");
    std::set<int> visited;
    // Runs before any take, so a duplicate key is reported even when its second value would have
    // been accepted.
    if (auto st = checkDuplicateKeys(root, visited); !st) return st;

    take(root, "mode", cfg.Mode);
    take(root, "listen", cfg.Listen);
    take(root, "api_listen", cfg.APIListen);
    take(root, "nfqueue_num", cfg.NFQueueNum);
    take(root, "node_id", cfg.NodeID);
    take(root, "heartbeat_secs", cfg.HeartbeatSecs);
    if (YAML::Node r = root["redis"]; r.IsDefined() && !r.IsNull()) {
      if (!r.IsMap()) return Fail("parse config: redis is not a mapping");
      take(r, "addr", cfg.Redis.Addr);
      take(r, "password", cfg.Redis.Password);
      take(r, "db", cfg.Redis.DB);
      take(r, "pool_size", cfg.Redis.PoolSize);
    }
    take(root, "default_policy", cfg.DefaultPolicy);
    // Each limit is read through a member pointer from the LimitFields table. The environment
    // layer and validation walk the same table.
    for (const LimitField& f : LimitFields) take(root, f.Key, cfg.DefaultLimits.*f.Member);
    take(root, "abuse_trip_threshold", cfg.AbuseTripThreshold);
    take(root, "reputation_enabled", cfg.ReputationEnabled);
    take(root, "default_distinct_dest_limit", cfg.DefaultDistinctDestLimit);
    take(root, "default_null_sender_limit", cfg.DefaultNullSenderLimit);
    take(root, "max_connections", cfg.MaxConnections);
    take(root, "shutdown_timeout_secs", cfg.ShutdownTimeoutSecs);
    take(root, "idle_timeout_secs", cfg.IdleTimeoutSecs);
    take(root, "max_pending_verdicts", cfg.MaxPendingVerdicts);
    take(root, "max_tracked_connections", cfg.MaxTrackedConnections);
    take(root, "log_level", d.logLevel);
    take(root, "support_email", cfg.SupportEmail);
    take(root, "inspection", cfg.Inspection);
    take(root, "starttls", cfg.StartTLS);
    take(root, "refusal", cfg.Refusal);
    if (YAML::Node n = root["nftables"]; n.IsDefined() && !n.IsNull()) {
      if (!n.IsMap()) return Fail("parse config: nftables is not a mapping");
      take(n, "table", cfg.NFTables.Table);
      take(n, "blocked_set", cfg.NFTables.BlockedSet);
      take(n, "ratelimited_set", cfg.NFTables.RateLimitedSet);
      take(n, "blocked_set_v6", cfg.NFTables.BlockedSetV6);
      take(n, "ratelimited_set_v6", cfg.NFTables.RateLimitedSetV6);
      take(n, "killswitch_set", cfg.NFTables.KillSwitchSet);
      take(n, "killswitch_port", cfg.NFTables.KillSwitchPort);
      take(n, "global_allow_set", cfg.NFTables.GlobalAllowSet);
      take(n, "global_allow_set_v6", cfg.NFTables.GlobalAllowSetV6);
    }
  } catch (const YAML::Exception& e) {
    // Syntax errors and the failed conversions thrown by take are both YAML::Exception, so both
    // end up here.
    return Fail(std::string("parse config: ") + e.what());
  }
  return {};
}

// Applies the POSTWICK_* environment variables to the draft.
void applyEnvOverrides(Draft& d) {
  // Only the settings named here can be overridden. The nftables block, reputation_enabled,
  // shutdown_timeout_secs and the distinct-destination and null-sender limits come from the file
  // alone.
  Config& cfg = d.cfg;
  envText("POSTWICK_LISTEN", cfg.Listen);
  envText("POSTWICK_API_LISTEN", cfg.APIListen);
  envText("POSTWICK_REDIS_ADDR", cfg.Redis.Addr);
  envText("POSTWICK_REDIS_PASSWORD", cfg.Redis.Password);
  envInt("POSTWICK_REDIS_DB", cfg.Redis.DB);
  envInt("POSTWICK_REDIS_POOL_SIZE", cfg.Redis.PoolSize);
  envText("POSTWICK_DEFAULT_POLICY", cfg.DefaultPolicy);
  for (const LimitField& f : LimitFields) envInt(f.Env, cfg.DefaultLimits.*f.Member);
  envInt("POSTWICK_ABUSE_TRIP_THRESHOLD", cfg.AbuseTripThreshold);
  envInt("POSTWICK_MAX_CONNECTIONS", cfg.MaxConnections);
  envText("POSTWICK_LOG_LEVEL", d.logLevel);
  envText("POSTWICK_MODE", cfg.Mode);
  envInt("POSTWICK_NFQUEUE_NUM", cfg.NFQueueNum);
  envText("POSTWICK_NODE_ID", cfg.NodeID);
  envInt("POSTWICK_HEARTBEAT_SECS", cfg.HeartbeatSecs);
  envText("POSTWICK_SUPPORT_EMAIL", cfg.SupportEmail);
  envText("POSTWICK_INSPECTION", cfg.Inspection);
  envText("POSTWICK_STARTTLS", cfg.StartTLS);
  envText("POSTWICK_REFUSAL", cfg.Refusal);
  envInt("POSTWICK_IDLE_TIMEOUT_SECS", cfg.IdleTimeoutSecs);
  envInt("POSTWICK_MAX_PENDING_VERDICTS", cfg.MaxPendingVerdicts);
  envInt("POSTWICK_MAX_TRACKED_CONNECTIONS", cfg.MaxTrackedConnections);
}

// The first violated rule's message, or success; on success the mode and
// the log level are set from their texts.
Status validate(Draft& d) {
  const Config& cfg = d.cfg;
  // Comparisons use lower-cased copies, so "Proxy" is accepted, but the error quotes the value as
  // given.
  std::string mode = lower(cfg.Mode);
  if (mode != "filter" && mode != "proxy")
    return Fail("mode must be 'filter' or 'proxy', got " + quote(cfg.Mode));
  std::string policy = lower(cfg.DefaultPolicy);
  if (policy != "block" && policy != "allow")
    return Fail("default_policy must be 'block' or 'allow', got " + quote(cfg.DefaultPolicy));
  std::optional<LogLevel> level = ParseLogLevel(d.logLevel);
  if (!level) return Fail("log_level must be debug|info|warn|error, got " + quote(d.logLevel));

  // Every limit must be at least 1, durations included.
  for (const LimitField& f : LimitFields) {
    const int64_t value = cfg.DefaultLimits.*f.Member;
    if (value <= 0) return Fail(fmt::format("{} must be positive, got {}", f.Key, value));
  }
  // Zero is allowed for the trip threshold, unlike the other counts checked here.
  if (cfg.AbuseTripThreshold < 0)
    return Fail(fmt::format("abuse_trip_threshold must be >= 0, got {}", cfg.AbuseTripThreshold));
  if (cfg.MaxConnections <= 0)
    return Fail(fmt::format("max_connections must be positive, got {}", cfg.MaxConnections));
  if (cfg.IdleTimeoutSecs <= 0)
    return Fail(fmt::format("idle_timeout_secs must be positive, got {}", cfg.IdleTimeoutSecs));
  if (cfg.MaxPendingVerdicts <= 0)
    return Fail(fmt::format("max_pending_verdicts must be positive, got {}", cfg.MaxPendingVerdicts));
  if (cfg.MaxTrackedConnections <= 0)
    return Fail(fmt::format("max_tracked_connections must be positive, got {}", cfg.MaxTrackedConnections));

  // Durations are bounded so that no interval or lifetime derived from them
  // overflows (in milliseconds, or as three heartbeat intervals).
  auto tooLong = [](std::string_view name, int64_t value) {
    return Fail(fmt::format("{} must be at most {} (one year), got {}", name, MaxDurationSecs, value));
  };
  // Only the upper bound is checked because Load has already replaced a heartbeat of zero or less
  // with 30.
  if (cfg.HeartbeatSecs > MaxDurationSecs) return tooLong("heartbeat_secs", cfg.HeartbeatSecs);
  for (const LimitField& f : LimitFields) {
    const int64_t value = cfg.DefaultLimits.*f.Member;
    // Limits flagged as durations get the one-year cap; the others have no upper bound here.
    if (f.Duration && value > MaxDurationSecs) return tooLong(f.Key, value);
  }
  if (cfg.IdleTimeoutSecs > MaxDurationSecs) return tooLong("idle_timeout_secs", cfg.IdleTimeoutSecs);

  std::string inspection = lower(cfg.Inspection);
  if (inspection != "packet" && inspection != "stream")
    return Fail("inspection must be 'packet' or 'stream', got " + quote(cfg.Inspection));
  std::string starttls = lower(cfg.StartTLS);
  if (starttls != "pass" && starttls != "count" && starttls != "strip")
    return Fail("starttls must be 'pass', 'count' or 'strip', got " + quote(cfg.StartTLS));
  std::string refusal = lower(cfg.Refusal);
  if (refusal != "drop" && refusal != "reply")
    return Fail("refusal must be 'drop' or 'reply', got " + quote(cfg.Refusal));

  // Set only after every rule has passed, so a failed validation leaves RunMode and LogLevel
  // untouched.
  d.cfg.RunMode = mode == "proxy" ? Mode::Proxy : Mode::Filter;
  d.cfg.LogLevel = *level;
  return {};
}

// The file's text, at most MaxConfigBytes of it.
Result<std::string> readConfigFile(const std::string& path) {
  auto fail = [&](std::string_view cause) { return Fail(fmt::format("read config {}: {}", path, cause)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // O_CLOEXEC keeps the descriptor out of programs the daemon starts.
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A directory opens but does not read (EISDIR).
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    // The size check runs before appending, so the string never holds more than MaxConfigBytes. A
    // file of exactly MaxConfigBytes is accepted.
    if (text.size() + static_cast<size_t>(n) > MaxConfigBytes) {
      ::close(fd);
      return fail(fmt::format("larger than {} bytes", MaxConfigBytes));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  auto text = readConfigFile(path);
  if (!text) return std::unexpected(text.error());

  Draft d;
  Config& cfg = d.cfg;
  char host[256];
  // gethostname may leave a truncated name unterminated, so the last byte is forced to NUL.
  if (gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    cfg.NodeID = host;
  }
  if (auto st = decodeYAML(*text, d); !st) return std::unexpected(st.error());
  applyEnvOverrides(d);
  // A heartbeat of zero or less from either layer means 30 seconds.
  if (cfg.HeartbeatSecs <= 0) cfg.HeartbeatSecs = 30;
  // A node ID emptied by the file becomes "unknown"; an empty environment variable cannot empty
  // it.
  if (cfg.NodeID.empty()) cfg.NodeID = "unknown";
  if (auto st = validate(d); !st) return std::unexpected(st.error());
  return std::move(d.cfg);
}

// Returns a copy of the default limits held in cfg.
Limits BaseDefaults(const Config& cfg) { return cfg.DefaultLimits; }

}  // namespace postwick::config
