#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"

namespace postwick::store {

// The length of the customers' daily window.
inline constexpr int64_t DailyWindowSecs = 86400;

// The one stored value of a block flag that sets the block.
inline constexpr std::string_view BlockFlagValue = "true";
inline bool BlockFlagOn(std::string_view value) { return value == BlockFlagValue; }

// Result of a sliding-window check.
struct RateLimitResult {
  bool Allowed = false;  // the event was admitted and recorded in the window
  int64_t Count = 0;     // events in the window (this one included when admitted)

  bool operator==(const RateLimitResult&) const = default;
};

// One window of Client::CheckWindows: a window key, its length and limit.
struct WindowStep {
  std::string Key;
  int64_t WindowSecs = 0;
  int64_t Limit = 0;
};

// A key Client::CheckWindows reads before counting: holding ClosedBy (not
// empty), it stops the call.
struct WindowGate {
  std::string Key;
  std::string ClosedBy;
};

// A member Client::CheckWindows adds to a set once every window admitted;
// the set then lives TTLSecs.
struct SetAddition {
  std::string Key;
  std::string Member;
  int64_t TTLSecs = 0;
};

// The part of a Client::CheckWindows call whose command the store refused;
// the parts before it stand.
struct ChainFailure {
  enum class Part { Gate, Window, Set };
  Part Where = Part::Gate;
  size_t Window = 0;  // index into the steps, for Part::Window
  Error Err;
};

// What Client::CheckWindows answers.
struct WindowsResult {
  // The gate was closed (its key held this value); nothing was counted.
  std::optional<std::string> Gate;
  std::optional<ChainFailure> Failed;
  // Every window admitted the event.
  bool Allowed = false;
  // The windows checked, in order; unless Allowed (and not Failed) the
  // last one refused.
  std::vector<RateLimitResult> Steps;
  // The set's size after the addition, when it was made.
  std::optional<int64_t> SetSize;
};

// Result of a cooldown escalation.
struct RejectionResult {
  bool Escalated = false;                // a cooldown was imposed by this call
  int64_t Level = 0;                     // escalation level after the call (0 to 4)
  std::chrono::nanoseconds Duration{0};  // cooldown imposed by this call; zero when not escalated

  bool operator==(const RejectionResult&) const = default;
};

// Answer of CheckCooldown.
struct CooldownStatus {
  bool InCooldown = false;
  std::chrono::nanoseconds Remaining{0};  // zero when not in cooldown

  bool operator==(const CooldownStatus&) const = default;
};

// A customer's stored settings, read fresh from its configuration hash.
// A limit of 0 or below means "not set": the default stays in force.
// The hash holds the limits of config::CustomerLimitFields under their stored
// names; IPWindowSecs has no field and stays 0.
struct CustomerConfig {
  bool Blocked = false;    // "blocked"
  std::string Label{};     // "label"
  config::Limits Limits{};

  bool operator==(const CustomerConfig&) const = default;
};

// One entry of a customer's event list.
struct Event {
  std::string Event{};    // "event"
  std::string SessionID{};  // "session_id"
  std::string SrcIP{};      // "src_ip"
  std::string Timestamp{};  // "timestamp", stamped by AppendEvent
  int64_t Count = 0;      // "count", left out when 0
  int64_t Limit = 0;      // "limit", left out when 0
};

// Compact JSON of an event: members in the order above, "count" and "limit"
// only when non-zero; invalid UTF-8 is replaced rather than rejected.
Result<std::string> EncodeEvent(const struct Event& ev);

}  // namespace postwick::store
