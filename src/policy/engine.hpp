#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "firewall/set_manager.hpp"
#include "policy/sources.hpp"
#include "store/client.hpp"
#include "store/records.hpp"

namespace postwick::policy {

// The verdict of a resolution or an admission check.
enum class Decision : int {
  Allow = 0,      // admit
  Block = 1,      // the address or customer is blocked, the kill switch is on, or resolution failed
  RateLimit = 2,  // a limit is exceeded
};

// Fixed labels of customers that are not read from a configuration.
inline constexpr std::string_view LabelIPBlocked = "ip-blocked";
inline constexpr std::string_view LabelGloballyDisabled = "smtp-globally-disabled";
inline constexpr std::string_view LabelUnknown = "unknown";
// The customer ID of an address without a mapping.
inline constexpr std::string_view UnknownCustomerID = "unknown";

// A resolved customer with its effective limits. Each resolution makes a new
// one that belongs to the caller.
struct Customer {
  std::string ID{};         // "unknown" for an address without a mapping
  std::string Label{};      // configured label or one of the fixed labels
  config::Limits Limits{};   // effective limits before reputation; IPWindowSecs is always the default
  bool Blocked = false;     // may not send
  bool Exempt = false;      // the address is allowlisted: no limit applies
  double IPRepMult = 1.0;   // reputation multiplier of the address
  double CustRepMult = 1.0; // reputation multiplier of the customer

  bool operator==(const Customer&) const = default;
};

// What Resolve found. A failed resolution is an error instead: no customer,
// and the decision is Block.
struct Resolution {
  policy::Customer Customer{};
  policy::Decision Decision = policy::Decision::Block;
  // The address's cooldown, read with the address records when asked and
  // they could be read (a failed read is logged as CheckCooldown logs it).
  std::optional<Result<store::CooldownStatus>> Cooldown{};
};

// The limits an admission check can refuse on. The results of the checks
// carry the text form (LimitTypeText), as returned to every caller.
enum class LimitType {
  None,          // nothing tripped
  IPConn,        // "ip_conn": connections per address window
  Conn,          // "conn": connections per customer window
  IP,            // "ip": senders per address window
  Hourly,        // "hourly": senders per customer window
  Daily,         // "daily": senders per 24 hours
  IPRcpt,        // "ip_rcpt": recipients per address window
  Rcpt,          // "rcpt": recipients per customer window
  NullSender,    // "null_sender": empty senders per address window
  DistinctDest,  // "distinct_dest": distinct destinations per address and hour
  IPBlocked,     // "ip_blocked": the address is blocked (a refusal, not a trip)
};

// The text of a limit type; empty for None.
std::string_view LimitTypeText(LimitType t);
// The limit type of a text as the checks return it; None for empty or
// unknown text.
LimitType ParseLimitType(std::string_view text);

// Results of the admission checks. LimitType names the limit that refused
// (LimitTypeText of "ip_conn", "conn", "ip", "hourly", "daily", "ip_rcpt",
// "rcpt", "null_sender", "ip_blocked"); it is empty when nothing tripped and
// always points at static text. An exempt customer or a switched-off check yields
// the empty result: Allow, every count 0.
struct ConnResult {
  policy::Decision Decision = policy::Decision::Allow;
  int64_t IPConnCount = 0;
  int64_t ConnCount = 0;
  std::string_view LimitType{};

  bool operator==(const ConnResult&) const = default;
};

struct MailFromResult {
  policy::Decision Decision = policy::Decision::Allow;
  int64_t HourlyCount = 0;
  int64_t DailyCount = 0;
  int64_t IPCount = 0;
  std::string_view LimitType{};

  bool operator==(const MailFromResult&) const = default;
};

struct RcptResult {
  policy::Decision Decision = policy::Decision::Allow;
  int64_t IPRcptCount = 0;
  int64_t RcptCount = 0;
  std::string_view LimitType{};

  bool operator==(const RcptResult&) const = default;
};

struct DestResult {
  policy::Decision Decision = policy::Decision::Allow;
  int64_t Count = 0;

  bool operator==(const DestResult&) const = default;
};

// A new connection's checks: RecordConnect and, unless it refused,
// RecordDestination (empty when that check is off or was not asked).
struct ConnAdmission {
  Result<ConnResult> Conn;
  Result<DestResult> Dest;
};

// Reputation score -> limit multiplier: 0.25 at 0, 1.0 at 50, 2.0 at 100.
double reputationMultiplier(double score);
// limit x multiplier rounded half away from zero, never below 1.
int64_t scaleLimit(int64_t limit, double multiplier);
// True for an IPv6 address that is not IPv4-mapped; false for IPv4, mapped
// addresses and text that is no address.
bool isIPv6(std::string_view ip);

// Resolves source addresses into customers and answers the admission
// questions of the data path. The engine keeps no mutable state of its own
// but a table of lookup hints under its own lock: SetGlobalState and
// SetDefaultsSource are called during start-up before any other thread uses
// it, and afterwards every call only reads its fields, so one Engine is
// shared by all threads without a lock. The store client and
// the set manager must outlive it.
class Engine {
 public:
  // log is the component logger ("component" = "policy", added by the caller).
  // The defaults start as the configuration's own; there is no global state.
  Engine(store::Client& redis, firewall::SetManager& nft, config::Config cfg, Logger log);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetGlobalState(std::shared_ptr<const GlobalState> gs);
  void SetDefaultsSource(std::shared_ptr<const DefaultsSource> defaults);
  store::Client& RedisClient() const { return redis_; }

  // Resolves the canonical source address ip into a customer with its
  // effective limits. Errors: "lookup ip: <cause>", "get customer config: <cause>".
  // withCooldown reads the address's cooldown in the first round trip, for
  // a caller that checks it next.
  Result<Resolution> Resolve(std::string_view ip, bool withCooldown = false) const;

  // Admission checks. sessionID is the connection's UUID, ip the canonical
  // source address. Failed store calls come back wrapped; nothing is logged.
  Result<ConnResult> RecordConnect(const Customer& c, std::string_view sessionID, std::string_view ip) const;
  Result<MailFromResult> RecordMailFrom(const Customer& c, std::string_view sessionID, std::string_view ip) const;
  Result<RcptResult> RecordRecipient(const Customer& c, std::string_view sessionID, std::string_view ip) const;
  // hour is the UTC hour as YYYY-MM-DD-HH.
  Result<DestResult> RecordDestination(const Customer& c, std::string_view ip, std::string_view dest,
                                       std::string_view hour) const;
  Result<MailFromResult> RecordNullSender(const Customer& c, std::string_view sessionID, std::string_view ip) const;
  // RecordConnect and then RecordDestination towards dest, in one round
  // trip, with what the two calls would answer: a failed connection check
  // still asks the destination check (on its own); a refused connection
  // leaves the destination uncounted and Dest empty.
  ConnAdmission AdmitConnection(const Customer& c, std::string_view sessionID, std::string_view ip,
                                        std::string_view dest, std::string_view hour) const;
  // Counts a tripped limit; every abuse_trip_threshold-th trip escalates the cooldown.
  Result<store::RejectionResult> RecordAbuseTrip(std::string_view ip) const;

  // Reputation feedback; no-ops unless reputation is enabled. Failures are
  // logged by the store and otherwise ignored.
  void RewardSend(std::string_view ip, std::string_view customerID) const;
  void PenalizeTrip(std::string_view ip, std::string_view customerID) const;
  void PenalizeRejection(std::string_view ip, std::string_view customerID) const;

  // The rate-limited set of the address's family.
  const std::string& rateLimitedSet(std::string_view ip) const;

 private:
  Customer defaultCustomer(std::string_view id) const;
  store::CustomerConfig defaultConfig() const;
  void applyReputation(Customer& c, std::string_view ip) const;
  static void applyScores(Customer& c, const std::pair<Result<double>, Result<double>>& scores);
  Customer blockedCustomer(std::string_view id, std::string_view label) const;
  // The address step and then the customer step of a two-step window
  // check, in one round trip.
  Result<store::WindowsResult> twoSteps(std::string_view sessionID, store::WindowStep byIP,
                                        store::WindowStep byCustomer, const store::SetAddition* add = nullptr) const;
  // The reputation keys of the address and the customer, when reputation is on.
  std::optional<std::pair<std::string, std::string>> reputationKeys(std::string_view ip, std::string_view id) const;
  // The customer ip was last resolved to ("" when none is known), and its update.
  std::string customerHint(std::string_view ip) const;
  void setCustomerHint(std::string_view ip, std::string_view id) const;
  void touchReputation(std::string_view ip, std::string_view customerID, double ipDelta, double custDelta) const;

  store::Client& redis_;
  firewall::SetManager& nft_;
  const config::Config cfg_;
  Logger log_;
  std::shared_ptr<const GlobalState> gs_;
  std::shared_ptr<const DefaultsSource> defaults_;
  // The customer each address was last resolved to: a hint that lets
  // Resolve ask for the customer's records together with the address's. It
  // never decides anything; the store's answers do.
  // Looked up by the address's text as it comes, without a copy.
  struct hintHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr size_t kMaxHints = 65536;
  mutable std::mutex hintsMu_;
  mutable std::unordered_map<std::string, std::string, hintHash, std::equal_to<>> hints_;
};

// Builds an engine over the given store client and set manager.
std::unique_ptr<Engine> NewEngine(store::Client& redis, firewall::SetManager& nft, const config::Config& cfg,
                                  Logger log);

}  // namespace postwick::policy
