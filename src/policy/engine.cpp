/*
 * Decides, per source address and customer, whether SMTP traffic may proceed. Resolve maps an
 * address to a Customer through one store lookup and applies the block flag, the global state, the
 * stored configuration and the reputation multipliers. The Record and Admit methods then count the
 * session in store windows, each with a limit scaled by those multipliers, and return a Decision
 * with the counts. An hourly or daily refusal also adds the address to an nft rate-limited set.
 * Reputation changes are queued to the store, and a bounded table of hints lets the next lookup
 * fetch a customer's records in the same round trip.
 */
#include "policy/engine.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "common/addr.hpp"
#include "common/uuid.hpp"
#include "store/keys.hpp"

namespace postwick::policy {

namespace {

// Reputation deltas: address first, then customer.
constexpr double RewardSendIP = 0.25;
constexpr double RewardSendCustomer = 0.125;
// One trip costs as much as 12 rewarded sends at the address (12 × 0.25 = 3).
constexpr double PenalizeTripIP = -3;
constexpr double PenalizeTripCustomer = -1.5;
constexpr double PenalizeRejectionIP = -4;
constexpr double PenalizeRejectionCustomer = -2;

constexpr int64_t DailyWindowSecs = 86400;

// Each table entry is read in both directions, so a type or text missing here yields empty text or
// None. The array size must match the number of entries.
constexpr std::array<std::pair<LimitType, std::string_view>, 10> kLimitTypeTexts{{
    {LimitType::IPConn, "ip_conn"},
    {LimitType::Conn, "conn"},
    {LimitType::IP, "ip"},
    {LimitType::Hourly, "hourly"},
    {LimitType::Daily, "daily"},
    {LimitType::IPRcpt, "ip_rcpt"},
    {LimitType::Rcpt, "rcpt"},
    {LimitType::NullSender, "null_sender"},
    {LimitType::DistinctDest, "distinct_dest"},
    {LimitType::IPBlocked, "ip_blocked"},
}};

}  // namespace

// A linear search; None, or any type absent from the table, yields an empty view.
std::string_view LimitTypeText(LimitType t) {
  for (const auto& [type, text] : kLimitTypeTexts) {
    if (type == t) return text;
  }
  return {};
}

// Only an exact, case-sensitive match counts; anything else, including empty text, gives None.
LimitType ParseLimitType(std::string_view text) {
  for (const auto& [type, known] : kLimitTypeTexts) {
    if (known == text) return type;
  }
  return LimitType::None;
}

// Piecewise linear, with both pieces meeting at score 50 with a multiplier of 1. A score of 100
// gives 2, 25 gives 0.625 and 0 gives 0.25. A negative score goes lower: -50 gives -0.5, which
// scaleLimit raises to a limit of 1.
double reputationMultiplier(double score) {
  if (score >= 50) return 1 + (score - 50) / 50;
  return 0.25 + 0.75 * score / 50;
}

int64_t scaleLimit(int64_t limit, double multiplier) {
  double scaled = static_cast<double>(limit) * multiplier;
  // 2^63 and beyond do not fit; such a limit is as good as none.
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  int64_t n = std::llround(scaled);
  return n < 1 ? 1 : n;
}

// Text that does not parse as an address counts as not IPv6.
bool isIPv6(std::string_view ip) {
  auto addr = ParseIP(ip);
  return addr && !addr->Is4Family();
}

// The static defaults stand until SetDefaultsSource replaces them.
Engine::Engine(store::Client& redis, firewall::SetManager& nft, config::Config cfg, Logger log)
    : redis_(redis),
      nft_(nft),
      cfg_(std::move(cfg)),
      log_(std::move(log)),
      defaults_(std::make_shared<staticDefaults>(config::BaseDefaults(cfg_))) {}

std::unique_ptr<Engine> NewEngine(store::Client& redis, firewall::SetManager& nft, const config::Config& cfg,
                                  Logger log) {
  return std::make_unique<Engine>(redis, nft, cfg, std::move(log));
}

void Engine::SetGlobalState(std::shared_ptr<const GlobalState> gs) { gs_ = std::move(gs); }

void Engine::SetDefaultsSource(std::shared_ptr<const DefaultsSource> defaults) { defaults_ = std::move(defaults); }

// An unparseable address is sent to the IPv4 set.
const std::string& Engine::rateLimitedSet(std::string_view ip) const {
  return isIPv6(ip) ? cfg_.NFTables.RateLimitedSetV6 : cfg_.NFTables.RateLimitedSet;
}

// The limits are read from the defaults source on each call, so a changed default reaches the next
// resolution.
Customer Engine::defaultCustomer(std::string_view id) const {
  Customer c;
  c.ID = id;
  c.Limits = defaults_->Current();
  return c;
}

// Only the fields listed in CustomerLimitFields are copied, through their member pointers; every
// other field of cc keeps its default.
store::CustomerConfig Engine::defaultConfig() const {
  const config::Limits d = defaults_->Current();
  store::CustomerConfig cc;
  for (const config::LimitField& f : config::CustomerLimitFields) cc.Limits.*f.Member = d.*f.Member;
  return cc;
}

// Both multipliers are set to 0, so any limit scaled for this customer would be 1.
Customer Engine::blockedCustomer(std::string_view id, std::string_view label) const {
  Customer c;
  c.ID = id;
  c.Label = label;
  c.Blocked = true;
  c.IPRepMult = 0;
  c.CustRepMult = 0;
  return c;
}

// With reputation disabled, the multipliers keep their default values.
void Engine::applyReputation(Customer& c, std::string_view ip) const {
  if (!cfg_.ReputationEnabled) return;
  // Both readings in one round trip.
  applyScores(c, redis_.GetReputationScores(store::IPRepKey(ip), store::CustomerRepKey(c.ID)));
}

// Each score is applied only if its own read succeeded; a failed read leaves that multiplier
// unchanged.
void Engine::applyScores(Customer& c, const std::pair<Result<double>, Result<double>>& scores) {
  if (scores.first) c.IPRepMult = reputationMultiplier(*scores.first);
  if (scores.second) c.CustRepMult = reputationMultiplier(*scores.second);
}

// Returns nullopt when reputation is disabled, so the lookup asks for no scores.
std::optional<std::pair<std::string, std::string>> Engine::reputationKeys(std::string_view ip,
                                                                         std::string_view id) const {
  if (!cfg_.ReputationEnabled) return std::nullopt;
  return std::pair{store::IPRepKey(ip), store::CustomerRepKey(id)};
}

// An empty string means there is no hint.
std::string Engine::customerHint(std::string_view ip) const {
  std::lock_guard lk(hintsMu_);
  auto it = hints_.find(ip);
  return it == hints_.end() ? std::string() : it->second;
}

// An empty id removes the hint. An unchanged id leaves the entry as it is, and a changed id
// overwrites it.
void Engine::setCustomerHint(std::string_view ip, std::string_view id) const {
  std::lock_guard lk(hintsMu_);
  auto it = hints_.find(ip);
  if (id.empty()) {
    if (it != hints_.end()) hints_.erase(it);
    return;
  }
  if (it != hints_.end()) {
    if (it->second != id) it->second = id;
    return;
  }
  // A bounded table: when it is full it starts again (a missing hint costs
  // one round trip, nothing else).
  if (hints_.size() >= kMaxHints) hints_.clear();
  hints_.emplace(std::string(ip), std::string(id));
}

Result<Resolution> Engine::Resolve(std::string_view ip, bool withCooldown) const {
  // The mapping and the block flag (and the cooldown when asked) travel in
  // one round trip; a failed lookup still ends resolution before the block
  // flag is looked at.
  // The customer the address was last resolved to has its records asked for
  // in the same round trip; they are used only when the mapping still names it.
  std::optional<store::CustomerGuess> guess;
  // A guess travels only when this address has a hint.
  if (std::string hinted = customerHint(ip); !hinted.empty()) {
    guess.emplace(store::CustomerGuess{.ID = hinted, .ReputationKeys = reputationKeys(ip, hinted)});
  }
  store::AddressRecords records = redis_.LookupAddress(ip, withCooldown, guess ? &*guess : nullptr);
  // A failed mapping read yields an error and no Decision.
  if (!records.CustomerID) return Fail(Wrap("lookup ip", records.CustomerID.error()));
  const std::string& id = *records.CustomerID;
  // An unmapped address is labelled with UnknownCustomerID.
  std::string_view labelID = id.empty() ? UnknownCustomerID : std::string_view(id);
  // Every result carries the cooldown read from this lookup, whatever the decision.
  auto resolution = [&](Customer c, Decision d) { return Resolution{std::move(c), d, std::move(records.Cooldown)}; };

  const Result<bool>& blocked = records.Blocked;
  // A failed block read is logged, and resolution goes on as though the address were not blocked.
  if (!blocked) {
    log_.Warn("ip block check failed \xE2\x80\x94 failing open", {Err(blocked.error()), {"src_ip", ip}});
  } else if (*blocked) {
    // Nothing more is read for a blocked address: no records travel with its next lookup.
    setCustomerHint(ip, {});
    return resolution(blockedCustomer(labelID, LabelIPBlocked), Decision::Block);
  }

  bool allowlisted = false;
  bool disabled = false;
  // Without a global state, no address is allowlisted and nothing is disabled.
  if (gs_) {
    allowlisted = gs_->Allowlisted(ParseIP(ip));
    disabled = gs_->Disabled();
  }

  // A global disable blocks every address except allowlisted ones. Clearing the hint means the
  // next lookup asks for no customer records.
  if (disabled && !allowlisted) {
    setCustomerHint(ip, {});
    return resolution(blockedCustomer(labelID, LabelGloballyDisabled), Decision::Block);
  }

  // For an unmapped address the id is empty, so this removes any hint.
  setCustomerHint(ip, id);
  // An unmapped address gets the current defaults, and its scores cost a separate round trip in
  // applyReputation.
  if (id.empty()) {
    Customer c = defaultCustomer(UnknownCustomerID);
    c.Label = LabelUnknown;
    c.Exempt = allowlisted;
    applyReputation(c, ip);
    return resolution(std::move(c), Decision::Allow);
  }

  // The configuration and both reputation scores in one round trip. The
  // scores are read (and their decay stored) even for a customer whose
  // configuration turns out to block it.
  store::CustomerRecords recs =
      records.Customer ? std::move(*records.Customer) : redis_.LookupCustomer(id, reputationKeys(ip, id));
  auto& stored = recs.Config;
  // A failed configuration read yields an error, not a default customer.
  if (!stored) return Fail(Wrap("get customer config", stored.error()));

  Customer c = defaultCustomer(id);
  if (*stored) {
    const store::CustomerConfig& cc = **stored;
    c.Label = cc.Label;
    c.Blocked = cc.Blocked;
    // A configured limit above 0 replaces the default; the address window
    // is always the default.
    for (const config::LimitField& f : config::CustomerLimitFields)
      if (const int64_t configured = cc.Limits.*f.Member; configured > 0) c.Limits.*f.Member = configured;
  } else {
    // A customer with no stored configuration gets a default one written for it. A failed write is
    // only logged, and the customer proceeds on the defaults.
    auto created = redis_.EnsureCustomerConfig(id, defaultConfig());
    if (!created) {
      log_.Warn("failed to auto-create customer config", {Err(created.error()), {"customer_id", id}});
    } else if (*created) {
      log_.Info("auto-created default config for customer", {{"customer_id", id}});
    }
  }

  // A customer blocked by its configuration is returned with neither the allowlist exemption nor
  // the scores applied.
  if (c.Blocked) return resolution(std::move(c), Decision::Block);

  c.Exempt = allowlisted;
  if (recs.Reputation) applyScores(c, *recs.Reputation);
  return resolution(std::move(c), Decision::Allow);
}

namespace {

// The error of a window chain that did not answer, wrapped in the context of
// the window that failed (contexts[i]) or of the set (setContext). A failed
// exchange is the first window's.
Error chainError(const Result<store::WindowsResult>& w, std::span<const std::string_view> contexts,
                 std::string_view setContext = {}) {
  // A failed exchange has no part to point at, so the first context wraps it.
  if (!w) return Wrap(contexts.front(), w.error());
  const store::ChainFailure& f = *w->Failed;
  if (f.Where == store::ChainFailure::Part::Set) return Wrap(setContext, f.Err);
  return Wrap(contexts[f.Window], f.Err);
}

// True when the exchange failed or any part of the chain failed.
bool chainFailed(const Result<store::WindowsResult>& w) { return !w || w->Failed; }

}  // namespace

// Each call gets a fresh unique ID. The address step is always first and the customer step second,
// with no gate.
Result<store::WindowsResult> Engine::twoSteps(std::string_view sessionID, store::WindowStep byIP,
                                              store::WindowStep byCustomer, const store::SetAddition* add) const {
  const std::string unique = NewUUID();
  const std::array steps{std::move(byIP), std::move(byCustomer)};
  return redis_.CheckWindows(steps, sessionID, unique, nullptr, add);
}

ConnAdmission Engine::AdmitConnection(const Customer& c, std::string_view sessionID, std::string_view ip,
                                      std::string_view dest, std::string_view hour) const {
  // Exempt customers are neither counted nor checked for distinct destinations.
  if (c.Exempt) return {ConnResult{}, DestResult{}};
  const int64_t destBase = cfg_.DefaultDistinctDestLimit;
  std::optional<store::SetAddition> add;
  // A destination addition rides along only when there is a destination and the
  // distinct-destination limit is at least 1.
  if (!dest.empty() && destBase >= 1) add = store::Client::DestinationAddition(ip, hour, dest);

  auto w = twoSteps(sessionID,
                    {store::IPConnWindowKey(ip), c.Limits.IPWindowSecs, scaleLimit(c.Limits.IPConnLimit, c.IPRepMult)},
                    {store::CustomerConnWindowKey(c.ID), c.Limits.WindowSecs,
                     scaleLimit(c.Limits.ConnLimit, c.CustRepMult)},
                    add ? &*add : nullptr);
  static constexpr std::string_view contexts[] = {"ip conn limit check", "customer conn limit check"};
  ConnAdmission a{ConnResult{}, DestResult{}};
  // Only a failure outside the set part fails the connection check. A set failure leaves both
  // windows answered.
  if (chainFailed(w) && (!w || w->Failed->Where != store::ChainFailure::Part::Set)) {
    a.Conn = Fail(chainError(w, contexts));
    // The destination check does not depend on the connection check's answer.
    if (!dest.empty()) a.Dest = RecordDestination(c, ip, dest, hour);
    return a;
  }

  const store::RateLimitResult& byIP = w->Steps[0];
  // The address window is judged first. On its refusal, the customer count is reported as 0, and
  // the destination keeps its default result.
  if (!byIP.Allowed) {
    a.Conn = ConnResult{Decision::RateLimit, byIP.Count, 0, LimitTypeText(LimitType::IPConn)};
    return a;
  }
  const store::RateLimitResult& byCustomer = w->Steps[1];
  if (!byCustomer.Allowed) {
    a.Conn = ConnResult{Decision::RateLimit, byIP.Count, byCustomer.Count, LimitTypeText(LimitType::Conn)};
    return a;
  }
  a.Conn = ConnResult{Decision::Allow, byIP.Count, byCustomer.Count, {}};
  // The connection is allowed even when only the set addition failed.
  if (w->Failed) {
    a.Dest = Fail(chainError(w, contexts, "add destination"));
  } else if (w->SetSize) {
    const int64_t count = *w->SetSize;
    a.Dest = DestResult{count > scaleLimit(destBase, c.IPRepMult) ? Decision::RateLimit : Decision::Allow, count};
  }
  return a;
}

// No destination is passed, so no set addition is made and only Conn is used.
Result<ConnResult> Engine::RecordConnect(const Customer& c, std::string_view sessionID, std::string_view ip) const {
  return AdmitConnection(c, sessionID, ip, {}, {}).Conn;
}

Result<RcptResult> Engine::RecordRecipient(const Customer& c, std::string_view sessionID, std::string_view ip) const {
  // Exempt customers are not counted.
  if (c.Exempt) return RcptResult{};
  auto w = twoSteps(sessionID,
                    {store::IPRcptWindowKey(ip), c.Limits.IPWindowSecs, scaleLimit(c.Limits.IPRcptLimit, c.IPRepMult)},
                    {store::CustomerRcptWindowKey(c.ID), c.Limits.WindowSecs,
                     scaleLimit(c.Limits.RcptLimit, c.CustRepMult)});
  static constexpr std::string_view contexts[] = {"ip rcpt limit check", "customer rcpt limit check"};
  if (chainFailed(w)) return Fail(chainError(w, contexts));
  const store::RateLimitResult& byIP = w->Steps[0];
  if (!byIP.Allowed) return RcptResult{Decision::RateLimit, byIP.Count, 0, LimitTypeText(LimitType::IPRcpt)};
  const store::RateLimitResult& byCustomer = w->Steps[1];
  if (!byCustomer.Allowed) {
    return RcptResult{Decision::RateLimit, byIP.Count, byCustomer.Count, LimitTypeText(LimitType::Rcpt)};
  }
  return RcptResult{Decision::Allow, byIP.Count, byCustomer.Count, {}};
}

Result<MailFromResult> Engine::RecordMailFrom(const Customer& c, std::string_view sessionID,
                                              std::string_view ip) const {
  MailFromResult blocked;
  blocked.Decision = Decision::Block;
  blocked.LimitType = LimitTypeText(LimitType::IPBlocked);
  // Exempt customers skip every window; only the block flag is read.
  if (c.Exempt) {
    // A failed block test fails open.
    if (auto on = redis_.IsIPBlocked(ip); on && *on) return blocked;
    return MailFromResult{};
  }

  const std::string unique = NewUUID();
  const std::array<store::WindowStep, 3> steps{{
      {store::IPWindowKey(ip), c.Limits.IPWindowSecs, scaleLimit(c.Limits.IPLimit, c.IPRepMult)},
      {store::CustomerWindowKey(c.ID), c.Limits.WindowSecs, scaleLimit(c.Limits.Limit, c.CustRepMult)},
      {store::CustomerDailyKey(c.ID), store::DailyWindowSecs, scaleLimit(c.Limits.DailyLimit, c.CustRepMult)},
  }};
  // The block flag is the chain's gate: a flag that is set stops it before
  // any window counts. A failed read of the flag fails open, as the block
  // test alone does: the windows are asked again without it.
  const store::WindowGate flag{.Key = store::IPBlockedKey(ip), .ClosedBy = std::string(store::BlockFlagValue)};
  auto w = redis_.CheckWindows(steps, sessionID, unique, &flag);
  if (w && w->Gate) return blocked;
  // The retry reuses the same session and unique IDs, and drops only the gate.
  if (w && w->Failed && w->Failed->Where == store::ChainFailure::Part::Gate) {
    w = redis_.CheckWindows(steps, sessionID, unique);
  }
  static constexpr std::string_view contexts[] = {"ip rate limit check", "hourly rate limit check",
                                                  "daily rate limit check"};
  if (chainFailed(w)) return Fail(chainError(w, contexts));

  MailFromResult r;
  const store::RateLimitResult& byIP = w->Steps[0];
  r.IPCount = byIP.Count;
  // An address-window refusal adds nothing to the nft set; only hourly and daily refusals do.
  if (!byIP.Allowed) {
    r.Decision = Decision::RateLimit;
    r.LimitType = LimitTypeText(LimitType::IP);
    return r;
  }

  const store::RateLimitResult& hourly = w->Steps[1];
  if (!hourly.Allowed) {
    // The result of AddToSet is ignored, and the refusal stands whether or not the addition holds.
    nft_.AddToSet(rateLimitedSet(ip), ip);
    // A fresh result is built here, so the address count is not reported with an hourly refusal.
    MailFromResult refused;
    refused.Decision = Decision::RateLimit;
    refused.HourlyCount = hourly.Count;
    refused.LimitType = LimitTypeText(LimitType::Hourly);
    return refused;
  }
  r.HourlyCount = hourly.Count;

  const store::RateLimitResult& daily = w->Steps[2];
  r.DailyCount = daily.Count;
  // A daily refusal keeps the address and hourly counts in r.
  if (!daily.Allowed) {
    nft_.AddToSet(rateLimitedSet(ip), ip);
    r.Decision = Decision::RateLimit;
    r.LimitType = LimitTypeText(LimitType::Daily);
  }
  return r;
}

Result<MailFromResult> Engine::RecordNullSender(const Customer& c, std::string_view sessionID,
                                                std::string_view ip) const {
  const int64_t base = cfg_.DefaultNullSenderLimit;
  // A configured limit below 1 turns this check off. Only the address window counts, with the
  // customer's address-window length.
  if (base < 1 || c.Exempt) return MailFromResult{};

  const int64_t limit = scaleLimit(base, c.IPRepMult);
  const std::string unique = NewUUID();
  auto w = redis_.CheckWindowLimit(store::IPNullSenderWindowKey(ip), c.Limits.IPWindowSecs, limit, sessionID, unique);
  if (!w) return Fail(Wrap("null sender limit check", w.error()));

  MailFromResult r;
  r.IPCount = w->Count;
  if (!w->Allowed) {
    r.Decision = Decision::RateLimit;
    r.LimitType = LimitTypeText(LimitType::NullSender);
  }
  return r;
}

Result<DestResult> Engine::RecordDestination(const Customer& c, std::string_view ip, std::string_view dest,
                                             std::string_view hour) const {
  const int64_t base = cfg_.DefaultDistinctDestLimit;
  // A configured limit below 1 turns the check off. When it is on, this always costs a round trip
  // of its own.
  if (base < 1 || c.Exempt) return DestResult{};

  const int64_t limit = scaleLimit(base, c.IPRepMult);
  auto count = redis_.AddDestination(ip, hour, dest);
  if (!count) return Fail(Wrap("add destination", count.error()));
  return DestResult{*count > limit ? Decision::RateLimit : Decision::Allow, *count};
}

Result<store::RejectionResult> Engine::RecordAbuseTrip(std::string_view ip) const {
  const int64_t threshold = cfg_.AbuseTripThreshold;
  // A threshold of 0 or less turns trip counting off.
  if (threshold <= 0) return store::RejectionResult{};

  auto n = redis_.IncrAbuseTrips(ip);
  if (!n) return Fail(n.error());
  // With a threshold of 3, the third trip reaches the threshold; the count is then reset and a
  // cooldown imposed.
  if (*n < threshold) return store::RejectionResult{};

  // A failed reset is only logged, and the cooldown is imposed anyway.
  if (auto reset = redis_.ResetAbuseTrips(ip); !reset) {
    log_.Warn("failed to reset abuse trips", {Err(reset.error()), {"src_ip", ip}});
  }
  return redis_.ImposeCooldown(ip);
}

void Engine::touchReputation(std::string_view ip, std::string_view customerID, double ipDelta,
                             double custDelta) const {
  // With reputation disabled, nothing is sent.
  if (!cfg_.ReputationEnabled) return;
  // Nothing reads the new scores: with background writes they are sent
  // together without waiting.
  const std::pair<std::string, double> touches[] = {{store::IPRepKey(ip), ipDelta},
                                                     {store::CustomerRepKey(customerID), custDelta}};
  redis_.QueueReputation(touches);
}

void Engine::RewardSend(std::string_view ip, std::string_view customerID) const {
  touchReputation(ip, customerID, RewardSendIP, RewardSendCustomer);
}

void Engine::PenalizeTrip(std::string_view ip, std::string_view customerID) const {
  touchReputation(ip, customerID, PenalizeTripIP, PenalizeTripCustomer);
}

void Engine::PenalizeRejection(std::string_view ip, std::string_view customerID) const {
  touchReputation(ip, customerID, PenalizeRejectionIP, PenalizeRejectionCustomer);
}

}  // namespace postwick::policy
