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
#include <deque>
#include <unordered_map>
#include <vector>

#include "api/metrics.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/throttle.hpp"
#include "common/workers.hpp"
#include "config/config.hpp"
#include "filter/packet.hpp"
#include "filter/memory.hpp"
#include "filter/reply.hpp"
#include "filter/table.hpp"
#include "policy/engine.hpp"
#include "policy/trip.hpp"
#include "smtp/tracker.hpp"
#include "store/client.hpp"

namespace postwick::filter {

// The settings of the filter's data path, read from the configuration.
enum class inspectionMode : uint8_t { Packet, Stream };
enum class startTLSMode : uint8_t { Pass, Count, Strip };

// One packet's verdict. packet, when not empty, holds the packet's new
// bytes, which replace the queued ones.
struct Verdict {
  uint32_t id = 0;
  bool drop = false;
  std::span<const uint8_t> packet{};
};

// Where verdicts go: the queue's netlink socket, or a test's recorder. Send
// may be called from any number of threads at once.
class VerdictSink {
 public:
  virtual ~VerdictSink() = default;
  // Sends the verdicts at once (the kernel's queue takes several in one
  // message); an error means none of them is known to have arrived.
  virtual Status Send(std::span<const Verdict> verdicts) = 0;
};

// Verdicts into the kernel's queue queueNum through its bound netlink socket
// fd (which must outlive the sink), several to a datagram.
std::shared_ptr<VerdictSink> NetlinkVerdicts(int fd, uint16_t queueNum);

// Clocks, periods and bounds of a Filter, with their defaults.
struct FilterOptions {
  WallClock Wall = SystemWallClock();  // UTC hour buckets of the destination check
  MonoClock Mono = SystemMonoClock();  // entry ages, session durations, refusal memory
  std::chrono::seconds CleanupInterval{300};  // one cleanup pass every 5 minutes
  std::chrono::seconds MaxEntryAge{1800};     // entries older than 30 minutes are removed
  std::chrono::seconds RefusedEntryAge{60};   // an attempt refused at its SYN is forgotten after a minute
  // A SYN from an address refused at admission less than this before (and
  // since then without a pause as long) is refused without the store.
  std::chrono::milliseconds RefusalMemory{1000};
  // Threads that judge packets needing the store; 0: the store's pool size.
  size_t Workers = 0;
  // Where refusal replies go; null: Start opens raw sockets when refusals reply.
  std::shared_ptr<PacketSender> Sender;
  // Where verdicts go; null: to the queue that Start opens.
  std::shared_ptr<VerdictSink> Verdicts;
};

struct nfqHandles;

// The packet filter. One per process. One receiving thread reads the queue
// and answers at once every packet whose judgement needs no store request;
// SYNs and commands that need one are judged on a pool of workers, while
// the later packets of the same connection wait in its lane and are judged
// in order after them (other connections are not held). Judgements of
// different connections run at once: the table and each entry have their
// own locks, and the engine, the store client and the metrics are shared
// safely. The cleanup task walks and prunes the table and writes what the
// refusal memory counted. The counters are atomic and may be read from any
// thread. Start and Stop are called by the owner, not concurrently with
// each other.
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
  // kernel's 65531 bytes, fail-open) with a 64 MiB receive buffer, then
  // starts the receiving thread and the cleanup task; both end when token is
  // cancelled or Stop is called. Errors: "nfqueue open: <cause>", "nfqueue register: <cause>";
  // nothing stays open after a failure.
  Status Start(std::stop_token token, uint16_t queue);
  // Ends the receiving thread and the cleanup task, then closes the queue.
  // Does nothing when no queue is open; a second call does nothing.
  void Stop();

  // Hands one queued packet to the data path: its verdict goes to the sink
  // at once, or, when it needs the store or its connection has a judgement
  // pending, once it is judged. Called by the receiving thread, or by a test
  // in its place (one thread at a time).
  void Submit(uint32_t id, std::span<uint8_t> packet);
  // Packets waiting on a judgement now.
  size_t Pending() const;

  // Judges one raw IP packet on the calling thread: true for drop, false for accept.
  bool decide(std::span<const uint8_t> data);
  // The same for a packet the filter may rewrite in place (the server's EHLO
  // reply under starttls "strip"); rewritten tells whether it did.
  bool decide(std::span<uint8_t> data, bool& rewritten);

  // One cleanup pass: removes entries older than MaxEntryAge and answers the
  // number removed. The cleanup task calls it every CleanupInterval.
  size_t cleanupOnce();
  // Writes what was refused from memory since the last call (statistics,
  // events, one info line per address) and forgets lapsed addresses. The
  // cleanup task calls it every second.
  void sweepRefusals();

  // A receive error of the queue: logged as "nfqueue error" unless its text
  // contains "use of closed". Receiving always goes on.
  void onQueueError(const Error& err) const;
  // A verdict that could not be sent: logged as "verdict failed" with the
  // error and counted in postwick_verdict_errors_total.
  void onVerdictError(const Error& err);

  // The connection table, for inspection.
  const connTable& conns() const { return conns_; }

  std::atomic<uint64_t> Packets{0};   // packets handed to Submit or decide
  std::atomic<uint64_t> Accepted{0};  // accept verdicts sent (failed ones are not counted)
  std::atomic<uint64_t> Dropped{0};   // drop verdicts sent (failed ones are not counted)
  std::atomic<uint64_t> MailFrom{0};  // packets in which a sender command was handled

 private:
  friend struct nfqHandles;

  // A packet held for a judgement: its id and its own copy of the bytes.
  struct heldPacket {
    uint32_t id = 0;
    std::vector<uint8_t> data;
  };

  // Dispatch: the receiving thread's side.
  void route(uint32_t id, std::span<uint8_t> packet);
  bool needsStore(const smtpPacket& pkt, const connKey& key) const;
  void overload(uint32_t id);
  // Verdicts of the receiving thread wait in a batch until flush.
  void batch(Verdict v);
  void flush();
  // A worker's side: judges the lane's packets in order until it is empty.
  void runLane(connKey lane, heldPacket first);
  void send(std::span<const Verdict> verdicts);
  void onOverrun();
  std::unique_ptr<WorkerPool> newWorkers() const;

  // SYN admission.
  bool handleSYN(const smtpPacket& pkt, const connKey& key);
  void insertEntry(const connKey& key, const smtpPacket& syn, const std::string& src, const std::string& dst,
                   const std::shared_ptr<const policy::Customer>& customer, std::string sessionID, bool blocked);

  bool judge(std::span<const uint8_t> data, uint8_t* writable, bool* rewritten);
  bool judgePacket(const smtpPacket& pkt, size_t size, uint8_t* writable, bool* rewritten);
  void rememberRefusal(const connKey& key, refusalReason reason, const std::string& src,
                       const policy::Customer& customer, std::string_view tripKind = {});

  // Payload inspection and close.
  bool inspectPayload(const smtpPacket& pkt, const connKey& key);
  void noteStartTLS(connState& st, const smtpPacket& pkt);
  bool handleMailFrom(connState& st, const smtpPacket& pkt, bool null);
  bool handleRecipients(connState& st, int count);
  void tripCommand(connState& st, const policy::Trip& trip, std::string_view message);
  void handleClose(const connKey& key);

  // Stream inspection and the server's side of a session.
  bool inspectStream(connState& st, const smtpPacket& pkt);
  bool judgeCommands(connState& st, const smtpPacket& pkt);
  // Whether the packet's new client bytes hold a sender or recipient
  // command, read on a copy of the tracker. The caller holds st.mu.
  bool streamCommands(const connState& st, const smtpPacket& pkt) const;
  bool handleServer(const smtpPacket& pkt, uint8_t* writable, size_t size, bool* rewritten);
  bool serverStream(connState& st, const smtpPacket& pkt);
  bool onEncrypted(connState& st, const smtpPacket& pkt);
  bool hideStartTLS(const smtpPacket& pkt, uint8_t* writable, size_t size, uint32_t keywordSeq);

  // Refusal replies.
  void resetSYN(const smtpPacket& pkt);
  void replyRefusal(const connState& st, const smtpPacket& pkt, bool fromServer);
  void sendSegment(const Segment& seg);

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
  inspectionMode inspection_ = inspectionMode::Packet;
  startTLSMode startTLS_ = startTLSMode::Pass;
  bool replies_ = false;  // refusals answer the client
  refusalMemory memory_;
  const size_t maxPending_;
  const size_t workerCount_;
  // Per connection (client-to-server key), the packets waiting behind the
  // one being judged; a lane exists while a judgement of its connection is
  // pending. pending_ counts the packets on workers and in lanes.
  mutable std::mutex lanesMu_;
  std::unordered_map<connKey, std::deque<heldPacket>, connKeyHash> lanes_;
  size_t pending_ = 0;
  std::vector<Verdict> batch_;  // the receiving thread's verdicts not yet sent
  Throttle overloadLog_{std::chrono::seconds(1)};
  Throttle overrunLog_{std::chrono::seconds(1)};
  std::shared_ptr<VerdictSink> verdicts_;  // FilterOptions::Verdicts, or the open queue's
  // Declared after everything its jobs touch, so it is joined before they go.
  std::unique_ptr<WorkerPool> workers_;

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
