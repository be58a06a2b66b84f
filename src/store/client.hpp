#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "store/interfaces.hpp"
#include "store/keys.hpp"
#include "store/records.hpp"

namespace postwick::store {

class Pool;
class Writer;
struct Reply;
class AvailabilityObserver;
class DropObserver;

// Limits of the connection pool, the circuit breaker and the background
// writer, and the clocks the store reads "now" from.
struct ClientOptions {
  std::chrono::milliseconds ConnectTimeout{5000};  // 5 s to establish a connection
  std::chrono::milliseconds ReadTimeout{3000};     // 3 s for a reply
  std::chrono::milliseconds WriteTimeout{3000};    // 3 s for a request
  std::chrono::milliseconds PoolWait{4000};        // 4 s to wait for a free connection
  WallClock Clock = SystemWallClock();             // window scores, cooldowns, reputation, dates, events
  // Circuit breaker: after BreakerThreshold consecutive time-outs or
  // connection failures every call fails at once ("store unavailable") for
  // BreakerCoolOff, then one probe passes; the cool-off doubles up to
  // BreakerMaxCoolOff while probes fail. A threshold of 0 turns it off.
  int BreakerThreshold = 5;
  std::chrono::milliseconds BreakerCoolOff{2000};
  std::chrono::milliseconds BreakerMaxCoolOff{30000};
  MonoClock BreakerClock = SystemMonoClock();
  // Statistics and queued events go through a bounded queue to one writer
  // thread that sends them in pipelines of up to WriteBatch writes; a full
  // queue drops the write (counted, logged at most every 10 s). Off, every
  // write is sent by its caller.
  bool BackgroundWrites = false;
  size_t WriteQueue = 65536;
  size_t WriteBatch = 256;
};

// What Resolve reads of a mapped customer, in one round trip: its stored
// configuration and, when asked, the reputation scores of the address and
// the customer (decoded only when the configuration was read).
struct CustomerRecords {
  Result<std::optional<CustomerConfig>> Config;
  std::optional<std::pair<Result<double>, Result<double>>> Reputation;
};

// The customer an address is expected to be mapped to, whose records may
// travel with the address's (LookupAddress): its ID and, when wanted, the
// reputation keys of the address and the customer.
struct CustomerGuess {
  std::string ID;
  std::optional<std::pair<std::string, std::string>> ReputationKeys;
};

// What Resolve reads first, in one round trip: the customer mapped to the
// address and the address's block flag, each with its own outcome, and when
// asked the address's cooldown (decoded only when the mapping was read).
struct AddressRecords {
  Result<std::string> CustomerID;  // "" when unmapped
  Result<bool> Blocked;
  std::optional<Result<CooldownStatus>> Cooldown;
  // The guessed customer's records, when the address is mapped to it.
  std::optional<CustomerRecords> Customer{};
};

// The daemon's door to the shared Redis store: a pool of connections plus the
// six server-side scripts. One Client is shared by every thread of the
// process; the pool serialises access to each connection and the script
// digests are fixed before the Client is handed out, so no caller-side lock
// is needed.
class Client final : public blockedLister, public globalReader, public nodeStore {
 public:
  // Connects (PING), then loads the six scripts in order. addr is host:port
  // ([v6]:port for IPv6); an empty password skips AUTH; poolSize 0 keeps the
  // default of ten connections per core. log is the component logger
  // (the caller adds "component" = "redis").
  static Result<std::unique_ptr<Client>> NewClient(const std::string& addr, const std::string& password,
                                                   int64_t db, int64_t poolSize, Logger log,
                                                   ClientOptions opts = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Ping();
  // One plain command (argv[0] is its name) for tools that edit the records
  // directly; an error reply becomes the error. Reply is in store/pool.hpp.
  Result<Reply> Call(const std::vector<std::string>& argv);
  // Sends the writes queued so far, then closes the pool; later calls fail
  // with a Closed error.
  Status Close();
  // Returns once every write queued before the call has been sent (or has
  // failed); at once without background writes.
  void Flush();
  // Whether statistics and queued events go to the writer thread (calls
  // that record them then return without waiting for the store).
  bool QueuesWrites() const { return writer_ != nullptr; }
  // Whether the circuit breaker lets calls through.
  bool Available() const;
  // Receive breaker changes and dropped writes (metrics). Set at start-up,
  // before other threads use the client; the observers must outlive it.
  void SetObservers(AvailabilityObserver* availability, DropObserver* drops);

  // --- scripts ---

  // Sliding-window count on key (built with a window key builder); the member
  // is sessionID ":" uniqueID.
  Result<RateLimitResult> CheckWindowLimit(const std::string& key, int64_t windowSecs, int64_t limit,
                                           std::string_view sessionID, std::string_view uniqueID);
  // The same on IPWindowKey(ip), CustomerWindowKey(customerID) and
  // CustomerDailyKey(customerID) with a window of 86400 s.
  Result<RateLimitResult> CheckIPRateLimit(std::string_view ip, int64_t windowSecs, int64_t limit,
                                           std::string_view sessionID, std::string_view uniqueID);
  Result<RateLimitResult> CheckRateLimit(std::string_view customerID, int64_t windowSecs, int64_t limit,
                                         std::string_view sessionID, std::string_view uniqueID);
  Result<RateLimitResult> CheckDailyLimit(std::string_view customerID, int64_t limit,
                                          std::string_view sessionID, std::string_view uniqueID);
  // The windows of steps in turn, in one round trip and as one atomic step,
  // with one member (sessionID ":" uniqueID): the first window at its limit
  // refuses and the windows after it are not touched, as successive
  // CheckWindowLimit calls would leave them. A gate whose key holds its
  // closing value stops the call before anything is counted. With add, its
  // member goes into its set once every window admitted.
  Result<WindowsResult> CheckWindows(std::span<const WindowStep> steps, std::string_view sessionID,
                                     std::string_view uniqueID, const WindowGate* gate = nullptr,
                                     const SetAddition* add = nullptr);

  // Whether ip is cooling down and for how long yet.
  Result<CooldownStatus> CheckCooldown(std::string_view ip);
  // Counts a failure; every third one escalates the cooldown.
  Result<RejectionResult> RecordRejection(std::string_view ip);
  // Escalates the cooldown at once.
  Result<RejectionResult> ImposeCooldown(std::string_view ip);

  // Applies decay and delta to the score under key (IPRepKey/CustomerRepKey)
  // and answers the stored score (0 to 100).
  Result<double> TouchReputation(const std::string& key, double delta);
  Result<double> GetReputationScore(const std::string& key);
  // TouchReputation for each (key, delta) when nobody reads the new scores:
  // with background writes they go to the writer in one pipeline (as EVAL,
  // so that a lost script cache cannot drop them); otherwise each is sent
  // at once and a failure is logged as TouchReputation logs it.
  void QueueReputation(std::span<const std::pair<std::string, double>> touches);
  // Both scores in one round trip; each logs and fails as GetReputationScore.
  std::pair<Result<double>, Result<double>> GetReputationScores(const std::string& key1, const std::string& key2);

  // --- records ---

  // The customer ID mapped to ip; "" when unmapped.
  Result<std::string> LookupIP(std::string_view ip);
  Result<bool> IsIPBlocked(std::string_view ip);
  // LookupIP and IsIPBlocked in one round trip. A failed lookup is logged as
  // LookupIP logs it, and then the block flag is neither decoded nor logged;
  // a failed block flag is logged as IsIPBlocked logs it.
  // With withCooldown, CheckCooldown travels in the same round trip and is
  // logged as CheckCooldown logs it.
  // With a guess, LookupCustomer of the guessed customer travels in the
  // same round trip too; its records are kept (and logged) only when the
  // address turns out to be mapped to that customer.
  AddressRecords LookupAddress(std::string_view ip, bool withCooldown = false, const CustomerGuess* guess = nullptr);
  // GetCustomerConfig, and with reputation keys (the address's, the
  // customer's) GetReputationScores, in one round trip, each logged as alone.
  CustomerRecords LookupCustomer(std::string_view customerID,
                                 const std::optional<std::pair<std::string, std::string>>& reputationKeys);
  Result<bool> IsGloballyDisabled() override;
  Result<std::vector<std::string>> GetAllowlist() override;
  Result<std::vector<std::string>> GetBlockedIPs() override;
  // nullopt when the customer has no stored configuration.
  Result<std::optional<CustomerConfig>> GetCustomerConfig(std::string_view customerID);
  // Writes cfg's limits (and "blocked" "false") when the customer has no
  // configuration yet; true when it wrote.
  Result<bool> EnsureCustomerConfig(std::string_view customerID, const CustomerConfig& cfg);
  Result<std::map<std::string, std::string>> GetSharedDefaults() override;
  // HSET of the node's heartbeat, its expiry, and membership of the node list.
  Status PublishNode(std::string_view nodeID, const NodeFields& fields, std::chrono::seconds ttl) override;

  // --- counters, events and statistics ---

  // Stamps ev.Timestamp with the current UTC time and appends it to the
  // customer's event list (newest 500 kept).
  Status AppendEvent(std::string_view customerID, struct Event& ev);
  // AppendEvent for callers that ignore the result: with background writes
  // the event is stamped now and sent by the writer.
  void QueueEvent(std::string_view customerID, struct Event ev);
  // Adds dest to ip's destination set of that hour; answers the set's size.
  Result<int64_t> AddDestination(std::string_view ip, std::string_view hour, std::string_view dest);
  // The addition AddDestination makes, for CheckWindows.
  static SetAddition DestinationAddition(std::string_view ip, std::string_view hour, std::string_view dest);
  Result<int64_t> IncrAbuseTrips(std::string_view ip);
  Status ResetAbuseTrips(std::string_view ip);
  // The current UTC date, YYYY-MM-DD.
  std::string today() const;

  // Daily statistics; failures are logged, never returned.
  void RecordConnection(std::string_view customerID);
  // dest is host:port ([v6]:port); only the host is counted.
  void RecordEmailSent(std::string_view customerID, std::string_view srcIP, std::string_view dest);
  void RecordUpstreamRejection(std::string_view customerID);
  void RecordDialFailure(std::string_view customerID);
  // count: trips or refusals at once (the filter sums those it refused from memory).
  void RecordRateLimitTrip(std::string_view customerID, std::string_view limitType, int64_t count = 1);
  void RecordCooldownReject(std::string_view customerID, int64_t count = 1);
  // A session whose client and server switched to TLS.
  void RecordEncryptedSession(std::string_view customerID);
  void RecordSessionBytes(std::string_view customerID, int64_t bytesSent, int64_t bytesRecv);

 private:
  // The six scripts, in load order; indexes shas_.
  enum class Script { WindowLimit, CheckCooldown, RecordRejection, ImposeCooldown, Reputation, WindowChain };

  Client(std::unique_ptr<Pool> pool, Logger log, WallClock clock);

  std::string stampEvent(struct Event& ev) const;
  std::vector<std::vector<std::string>> eventCommands(std::string_view customerID, std::string json) const;
  Result<double> decodeScore(const Result<Reply>& r, const std::string& key);

  Result<std::vector<long long>> runIntScript(Script s, const std::string& key,
                                              const std::vector<std::string>& args, size_t want);
  Result<std::vector<long long>> decodeInts(Script s, const Result<Reply>& r, size_t want) const;
  Result<Reply> evalScript(Script s, const std::string& key, const std::vector<std::string>& args);
  Result<Reply> evalScript(Script s, std::span<const std::string> keys, const std::vector<std::string>& args);
  // The EVALSHA of a script call, for a pipeline.
  std::vector<std::string> scriptCommand(Script s, std::span<const std::string> keys,
                                         const std::vector<std::string>& args) const;
  std::vector<std::string> scriptCommand(Script s, const std::string& key, const std::vector<std::string>& args) const {
    return scriptCommand(s, std::span(&key, 1), args);
  }
  // The reply of the script call at index i of a pipeline's replies; a lost
  // script cache runs the call alone again through evalScript.
  Result<Reply> pipelinedScript(const Result<std::vector<Reply>>& replies, size_t i, Script s,
                                const std::string& key, const std::vector<std::string>& args);
  Result<CooldownStatus> cooldownOf(const Result<Reply>& r, std::string_view ip);
  std::pair<Result<double>, Result<double>> scoresOf(const Result<std::vector<Reply>>& replies, size_t first,
                                                     const std::string& key1, const std::string& key2,
                                                     const std::vector<std::string>& args);
  Result<std::optional<CustomerConfig>> customerConfigOf(Result<Reply> r, const std::string& key);
  // LookupCustomer's commands, appended to cmds, and its records decoded
  // from the replies from index first on.
  void customerCommands(std::vector<std::vector<std::string>>& cmds, std::string_view customerID,
                        const std::optional<std::pair<std::string, std::string>>& reputationKeys,
                        const std::vector<std::string>& repArgs) const;
  CustomerRecords customerRecordsOf(const Result<std::vector<Reply>>& replies, size_t first,
                                    std::string_view customerID,
                                    const std::optional<std::pair<std::string, std::string>>& reputationKeys,
                                    const std::vector<std::string>& repArgs);
  Result<RateLimitResult> windowLimit(const std::string& key, int64_t windowSecs, int64_t limit,
                                      std::string_view sessionID, std::string_view uniqueID, LogField what,
                                      std::string_view operation);
  Result<RejectionResult> escalate(Script s, std::string_view ip, std::string_view failMessage);
  void recordStats(std::string_view name, std::string_view customerID,
                   std::vector<std::vector<std::string>> cmds);
  int64_t nowSeconds() const;
  // The reputation script's arguments for a touch by delta at now.
  static std::vector<std::string> reputationArgs(int64_t now, double delta);

  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Writer> writer_;  // none without background writes
  Logger log_;
  WallClock clock_;
  // SHA-1 digests from SCRIPT LOAD, indexed by Script; fixed in NewClient.
  std::array<std::string, 6> shas_;
};

// Text of a number as the scripts receive it: the shortest decimal that
// reads back to the same double, never in exponent form (5, 0.25, -3).
std::string FormatFloat(double v);

}  // namespace postwick::store
