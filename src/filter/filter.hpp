#pragma once

// The filter-mode data path: a netfilter queue whose every packet is decoded,
// judged (SYN admission, payload inspection, close handling) and answered
// with an accept or drop verdict, plus the table of tracked connections.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "api/metrics.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "filter/packet.hpp"
#include "policy/engine.hpp"
#include "policy/trip.hpp"
#include "store/client.hpp"

namespace postwick::filter {

// One tracked client-to-server connection. The text fields, the customer,
// startTime, synSeen and isn are set before the entry enters the table and
// never change; mu guards mailCount, blocked, bytesSent, seqKnown and nextSeq.
struct connState {
  std::mutex mu;
  std::string srcIP;       // canonical client address
  std::string dstAddr;     // destination host:port, [v6]:port for IPv6
  std::string customerID;  // empty when no customer is held
  std::shared_ptr<const policy::Customer> customer;
  std::string sessionID;   // empty for an attempt refused at its SYN
  int64_t mailCount = 0;   // packets in which a sender command was found
  bool blocked = false;    // once true, every later packet is dropped
  int64_t bytesSent = 0;   // totalLen of the client's packets after the SYN
  std::chrono::steady_clock::time_point startTime{};
  bool synSeen = false;    // the entry was made at the client's SYN, whose number is isn
  uint32_t isn = 0;        // the client's initial sequence number
  bool seqKnown = false;   // nextSeq holds a sequence number
  uint32_t nextSeq = 0;    // the client's first byte not yet inspected: every byte before it
                           // (back to the SYN or the first inspected segment) has been

  // The bytes of a client segment starting at sequence number seq that were
  // not inspected before, by sequence number with wrap-around: all of them
  // for a segment at or after nextSeq, the tail for one that overlaps the
  // inspected bytes, none for a retransmission. nextSeq moves on only over
  // bytes that join the inspected ones without a gap, so a segment that
  // arrives after a gap is inspected and the gap's bytes are too when they
  // come. The caller holds mu.
  std::span<const uint8_t> uninspected(uint32_t seq, std::span<const uint8_t> payload);
};

// The connection table: connKey -> connState, split into shards that each
// sit under a reader/writer lock held only around the map operation. Safe
// for the receiving thread and the cleanup task at once.
class connTable {
 public:
  std::shared_ptr<connState> Get(const connKey& k) const;
  // Inserts, replacing any previous value under the key.
  void Put(const connKey& k, std::shared_ptr<connState> st);
  // Looks up and removes in one step; null when there was no entry.
  std::shared_ptr<connState> Take(const connKey& k);
  // Removes every entry whose startTime is before cutoff; answers how many.
  size_t RemoveOlderThan(std::chrono::steady_clock::time_point cutoff);
  size_t Size() const;

 private:
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<connKey, std::shared_ptr<connState>, connKeyHash> m;
  };
  Shard& shardOf(const connKey& k) const { return shards_[connKeyHash{}(k) % kShards]; }

  mutable std::array<Shard, kShards> shards_;
};

// Clocks and periods of a Filter, with their defaults.
struct FilterOptions {
  WallClock Wall = SystemWallClock();  // UTC hour buckets of the destination check
  MonoClock Mono = SystemMonoClock();  // entry ages and session durations
  std::chrono::seconds CleanupInterval{300};  // one cleanup pass every 5 minutes
  std::chrono::seconds MaxEntryAge{1800};     // entries older than 30 minutes are removed
};

struct nfqHandles;

// The packet filter. One per process. decide and everything it calls run on
// the single receiving thread; the cleanup task only walks and prunes the
// table; the four counters are atomic and may be read from any thread.
// Start and Stop are called by the owner, not concurrently with each other.
class Filter {
 public:
  // log is the filter's logger: the process logger with "component" =
  // "filter". The engine, metric set, store client and configuration must
  // outlive the filter.
  Filter(policy::Engine& engine, api::Metrics& metrics, store::Client& rc, const config::Config& cfg, Logger log,
         FilterOptions opts = {});
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Binds queue number queue (65535 packets, copy whole packets up to the
  // kernel's 65531 bytes, fail-open) with an 8 MiB receive buffer, then
  // starts the receiving thread and the cleanup task; both end when token is
  // cancelled or Stop is called. Errors: "nfqueue open: <cause>", "nfqueue register: <cause>";
  // nothing stays open after a failure.
  Status Start(std::stop_token token, uint16_t queue);
  // Ends the receiving thread and the cleanup task, then closes the queue.
  // Does nothing when no queue is open; a second call does nothing.
  void Stop();

  // Judges one raw IP packet: true for drop, false for accept.
  bool decide(std::span<const uint8_t> data);

  // One cleanup pass: removes entries older than MaxEntryAge and answers the
  // number removed. The cleanup task calls it every CleanupInterval.
  size_t cleanupOnce();

  // A receive error of the queue: logged as "nfqueue error" unless its text
  // contains "use of closed". Receiving always goes on.
  void onQueueError(const Error& err) const;
  // A verdict that could not be sent: logged as "verdict failed" with the
  // error and counted in postwick_verdict_errors_total.
  void onVerdictError(const Error& err);

  // The connection table, for inspection.
  const connTable& conns() const { return conns_; }

  std::atomic<uint64_t> Packets{0};   // packets handed to decide
  std::atomic<uint64_t> Accepted{0};  // accept verdicts sent (failed ones are not counted)
  std::atomic<uint64_t> Dropped{0};   // drop verdicts sent (failed ones are not counted)
  std::atomic<uint64_t> MailFrom{0};  // packets in which a sender command was handled

 private:
  friend struct nfqHandles;

  // Verdict steps of one queued packet.
  void handlePacket(uint32_t id, std::span<const uint8_t> payload);
  void accept(uint32_t id);
  void drop(uint32_t id);
  void sendVerdict(uint32_t id, uint32_t verdict);

  // SYN admission.
  bool handleSYN(const smtpPacket& pkt, const connKey& key);
  void insertEntry(const connKey& key, uint32_t isn, const std::string& src, const std::string& dst,
                   const std::shared_ptr<const policy::Customer>& customer, std::string sessionID, bool blocked);

  // Payload inspection and close.
  bool inspectPayload(const smtpPacket& pkt, const connKey& key);
  bool handleMailFrom(connState& st, const smtpPacket& pkt, bool null);
  bool handleRecipients(connState& st, int count);
  void tripCommand(connState& st, const policy::Trip& trip, std::string_view message);
  void handleClose(const connKey& key);

  void appendEvent(const std::string& customerID, store::Event ev);
  std::string hourBucket() const;

  void receiveLoop(std::stop_token st);
  void cleanupLoop(std::stop_token st);

  policy::Engine& engine_;
  api::Metrics& metrics_;
  store::Client& rc_;
  const config::Config& cfg_;
  Logger log_;
  policy::TripRecorder trips_;
  FilterOptions opts_;
  connTable conns_;

  std::unique_ptr<nfqHandles> nfq_;
  int wakeFd_ = -1;  // eventfd that wakes the receiving thread at Stop
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::mutex cleanupMu_;
  std::condition_variable_any cleanupCv_;
  std::jthread receiver_;
  std::jthread cleaner_;
};

// Builds a filter with an empty table and zero counters.
std::unique_ptr<Filter> NewFilter(policy::Engine& engine, api::Metrics& metrics, store::Client& rc,
                                  const config::Config& cfg, Logger log, FilterOptions opts = {});

}  // namespace postwick::filter
