#include "filter/filter.hpp"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace postwick::filter {

namespace {

constexpr uint32_t kQueueMaxLen = 65535;
// Whole packets: the most the kernel copies (NFQNL_MAX_COPY_RANGE, 65535
// less the attribute header), which covers any packet but a 65535-byte one
// to its last four bytes.
constexpr unsigned kCopyRange = 0xffff - 4;
// About a second of a full queue's worth of packets.
constexpr int kReceiveBuffer = 64 * 1024 * 1024;
// One queue message: a whole packet plus the netlink header and the
// packet's other attributes.
constexpr size_t kReceiveSize = kCopyRange + 4096;

// The failure of a libnetfilter_queue / libnfnetlink call as an Error: the
// call's name and the errno it left behind.
Error nfqError(std::string_view op) {
  const int err = errno;
  if (err == 0) return Error(fmt::format("{}: failed", op));
  return Error::FromErrno(op, err);
}

}  // namespace

// ---- queue handles ----------------------------------------------------------

struct nfqHandles {
  nfq_handle* h = nullptr;
  nfq_q_handle* qh = nullptr;

  ~nfqHandles() {
    if (qh) nfq_destroy_queue(qh);
    if (h) nfq_close(h);
  }

  // Packet hook: hands the packet to the filter and always continues.
  static int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* f = static_cast<Filter*>(data);
    const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    unsigned char* payload = nullptr;
    const int n = nfq_get_payload(nfa, &payload);
    if (n <= 0 || !payload) return 0;
    f->route(ntohl(ph->packet_id), std::span<uint8_t>(payload, static_cast<size_t>(n)));
    return 0;
  }
};

// ---- lifecycle --------------------------------------------------------------

Filter::Filter(policy::Engine& engine, api::Metrics& metrics, store::Client& rc, const config::Config& cfg,
               Logger log, FilterOptions opts)
    : engine_(engine),
      metrics_(metrics),
      rc_(rc),
      cfg_(cfg),
      log_(std::move(log)),
      trips_(engine, metrics, rc),
      opts_(std::move(opts)),
      conns_(TableOptions{.Cap = static_cast<size_t>(std::max<int64_t>(1, cfg.MaxTrackedConnections)),
                          .RefusedAge = opts_.RefusedEntryAge,
                          .Mono = opts_.Mono}),
      memory_(MemoryOptions{.Lapse = opts_.RefusalMemory, .Mono = opts_.Mono}),
      maxPending_(static_cast<size_t>(std::max<int64_t>(1, cfg.MaxPendingVerdicts))),
      workerCount_(opts_.Workers > 0           ? opts_.Workers
                   : cfg.Redis.PoolSize > 0 ? static_cast<size_t>(cfg.Redis.PoolSize)
                                            : 10 * std::max(1u, std::thread::hardware_concurrency())),
      verdicts_(opts_.Verdicts),
      workers_(newWorkers()) {
  // The configuration is validated: any other text is the default.
  const auto is = [](std::string_view v, std::string_view want) {
    return v.size() == want.size() && std::equal(v.begin(), v.end(), want.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (is(cfg_.Inspection, "stream")) inspection_ = inspectionMode::Stream;
  if (is(cfg_.StartTLS, "count")) startTLS_ = startTLSMode::Count;
  if (is(cfg_.StartTLS, "strip")) startTLS_ = startTLSMode::Strip;
  replies_ = is(cfg_.Refusal, "reply");
}

Filter::~Filter() {
  Stop();
  workers_.reset();
}

// As many workers as store connections: more would only wait for one. They
// run below the receiving thread, which must never wait for them.
std::unique_ptr<WorkerPool> Filter::newWorkers() const {
  return std::make_unique<WorkerPool>(workerCount_, maxPending_, 5);
}

std::unique_ptr<Filter> NewFilter(policy::Engine& engine, api::Metrics& metrics, store::Client& rc,
                                  const config::Config& cfg, Logger log, FilterOptions opts) {
  return std::make_unique<Filter>(engine, metrics, rc, cfg, std::move(log), std::move(opts));
}

Status Filter::Start(std::stop_token token, uint16_t queue) {
  if (nfq_) return Fail(Wrap("nfqueue open", Error("the filter is already started")));

  auto q = std::make_unique<nfqHandles>();
  errno = 0;
  q->h = nfq_open();
  if (!q->h) return Fail(Wrap("nfqueue open", nfqError("nfq_open")));

  // As root SO_RCVBUFFORCE passes the system's rmem_max; SO_RCVBUF is the
  // fallback, capped by it.
  const int fd = nfq_fd(q->h);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    log_.Warn("failed to set nfqueue socket read buffer", {Err(Error::FromErrno("setsockopt SO_RCVBUF", errno))});
  }

  errno = 0;
  q->qh = nfq_create_queue(q->h, queue, &nfqHandles::onPacket, this);
  if (!q->qh) return Fail(Wrap("nfqueue register", nfqError("bind queue")));
  errno = 0;
  if (nfq_set_mode(q->qh, NFQNL_COPY_PACKET, kCopyRange) < 0) {
    return Fail(Wrap("nfqueue register", nfqError("set copy mode")));
  }
  errno = 0;
  if (nfq_set_queue_maxlen(q->qh, kQueueMaxLen) < 0) {
    return Fail(Wrap("nfqueue register", nfqError("set queue length")));
  }
  errno = 0;
  if (nfq_set_queue_flags(q->qh, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) {
    return Fail(Wrap("nfqueue register", nfqError("set fail-open flag")));
  }

  if (!workers_) workers_ = newWorkers();
  conns_.SetGauge(&metrics_.TrackedConnections.Add({}));

  if (replies_ && !opts_.Sender) {
    auto sender = RawSender::Open();
    if (!sender) return Fail(Wrap("nfqueue register", sender.error()));
    opts_.Sender = std::move(*sender);
  }

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Wrap("nfqueue register", Error::FromErrno("eventfd", errno)));

  // The queue's own sink lives as long as the queue.
  verdicts_ = opts_.Verdicts ? opts_.Verdicts : NetlinkVerdicts(nfq_fd(q->h), queue);
  nfq_ = std::move(q);
  wakeFd_ = wake;
  stop_ = std::stop_source();
  receiver_ = std::jthread([this, st = stop_.get_token()] { receiveLoop(st); });
  cleaner_ = std::jthread([this, st = stop_.get_token()] { cleanupLoop(st); });
  onCancel_.emplace(std::move(token), [this] {
    stop_.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  });

  log_.Info("nfqueue filter started", {{"queue", queue}});
  return {};
}

void Filter::Stop() {
  if (!nfq_) return;
  onCancel_.reset();
  stop_.request_stop();
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  if (receiver_.joinable()) receiver_.join();
  if (cleaner_.joinable()) cleaner_.join();
  // The judgements still queued run, and their verdicts go out, before the
  // queue closes.
  workers_.reset();
  verdicts_ = opts_.Verdicts;
  nfq_.reset();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

void Filter::onQueueError(const Error& err) const {
  if (err.Message().find("use of closed") != std::string::npos) return;
  log_.Error("nfqueue error", {Err(err)});
}

// One thread reads the queue's socket: up to kReadsPerWake messages a
// wake-up, each routed at once, then the verdicts it gave go out together.
// The eventfd wakes it for Stop.
void Filter::receiveLoop(std::stop_token st) {
  constexpr int kReadsPerWake = 64;
  std::vector<char> buf(kReceiveSize);
  const int fd = nfq_fd(nfq_->h);
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!st.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) onQueueError(Error::FromErrno("nfqueue poll", errno));
      continue;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    for (int i = 0; i < kReadsPerWake; ++i) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        // ENOBUFS: the kernel could not queue messages to the full socket
        // buffer and passed their packets (fail-open); receiving goes on.
        if (errno == ENOBUFS) {
          onOverrun();
          continue;
        }
        if (errno != EINTR && errno != EAGAIN) onQueueError(Error::FromErrno("nfqueue receive", errno));
        break;
      }
      errno = 0;
      if (nfq_handle_packet(nfq_->h, buf.data(), static_cast<int>(n)) < 0 && errno != 0) {
        onQueueError(Error::FromErrno("nfqueue message", errno));
      }
    }
    flush();
  }
  flush();
}

// Every second the refusal memory's counts are written; every
// CleanupInterval the table is pruned.
void Filter::cleanupLoop(std::stop_token st) {
  const auto tick = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), opts_.CleanupInterval);
  auto nextCleanup = std::chrono::steady_clock::now() + opts_.CleanupInterval;
  std::unique_lock lk(cleanupMu_);
  while (!st.stop_requested()) {
    cleanupCv_.wait_for(lk, st, tick, [] { return false; });
    if (st.stop_requested()) return;
    sweepRefusals();
    if (std::chrono::steady_clock::now() >= nextCleanup) {
      cleanupOnce();
      nextCleanup += opts_.CleanupInterval;
    }
  }
}

size_t Filter::cleanupOnce() {
  const auto cutoff = opts_.Mono() - opts_.MaxEntryAge;
  const size_t cleaned = conns_.RemoveOlderThan(cutoff);
  if (cleaned > 0) log_.Debug("stale connections cleaned", {{"cleaned", cleaned}});
  return cleaned;
}

// ---- verdicts ---------------------------------------------------------------

void Filter::onVerdictError(const Error& err) {
  metrics_.VerdictErrors.WithLabelValues().Increment();
  log_.Error("verdict failed", {Err(err)});
}

bool Filter::decide(std::span<const uint8_t> data) { return judge(data, nullptr, nullptr); }

bool Filter::decide(std::span<uint8_t> data, bool& rewritten) {
  rewritten = false;
  return judge(data, data.data(), &rewritten);
}

bool Filter::judge(std::span<const uint8_t> data, uint8_t* writable, bool* rewritten) {
  Packets.fetch_add(1, std::memory_order_relaxed);
  const auto pkt = parsePacket(data);
  if (!pkt) return false;
  return judgePacket(*pkt, data.size(), writable, rewritten);
}

// The whole judgement of one decoded packet, store requests included.
bool Filter::judgePacket(const smtpPacket& pkt, size_t size, uint8_t* writable, bool* rewritten) {
  if ((pkt.flags & tcpSYN) != 0 && (pkt.flags & tcpACK) == 0) {
    const connKey key = makeConnKey(pkt);
    const bool refused = handleSYN(pkt, key);
    if (refused && replies_) resetSYN(pkt);
    return refused;
  }
  // The server's side of a session (the queue gets both directions).
  if (pkt.srcPort == 25 && pkt.dstPort != 25) return handleServer(pkt, writable, size, rewritten);

  const connKey key = makeConnKey(pkt);
  const bool closing = (pkt.flags & (tcpFIN | tcpRST)) != 0;
  const bool command = !closing && pkt.dstPort == 25 && !pkt.tcpPayload.empty();
  smtpPacket fresh = pkt;
  auto st = conns_.Get(key);
  if (st) {
    bool blocked;
    {
      std::lock_guard lk(st->mu);
      if (!st->blocked) st->bytesSent += pkt.totalLen;
      blocked = st->blocked;
      if (!blocked && command && !st->stream) fresh.tcpPayload = st->uninspected(pkt.seq, pkt.tcpPayload);
    }
    if (blocked) return true;
    // A retransmission of inspected bytes keeps the connection's verdict.
    if (command && !st->stream && fresh.tcpPayload.empty()) return false;
  }

  // A connection followed from its SYN is inspected as a stream; one met
  // mid-stream packet by packet, as nobody knows where its lines begin.
  if (st && st->stream && pkt.dstPort == 25) {
    std::unique_lock lk(st->mu);
    if (inspectStream(*st, pkt)) {
      // A segment after a hole is dropped without blocking; a refusal blocks.
      if (replies_ && st->blocked) replyRefusal(*st, pkt, false);
      return true;
    }
    lk.unlock();
    if (closing) handleClose(key);
    return false;
  }

  if (closing) {
    handleClose(key);
    return false;
  }
  if (command) {
    if (inspectPayload(fresh, key)) {
      if (replies_) {
        if (auto refused = conns_.Get(key)) {
          std::lock_guard lk(refused->mu);
          replyRefusal(*refused, pkt, false);
        }
      }
      return true;
    }
    if (st) {
      std::lock_guard lk(st->mu);
      noteStartTLS(*st, pkt);
    }
  }
  return false;
}

// ---- shared helpers ---------------------------------------------------------

void Filter::appendEvent(const std::string& customerID, store::Event ev) {
  // A failed event write does not change the verdict. Every event goes
  // through the same queue as the trip events, so a customer's events keep
  // their order.
  rc_.QueueEvent(customerID, std::move(ev));
}

std::string Filter::hourBucket() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(opts_.Wall());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
}

void Filter::insertEntry(const connKey& key, const smtpPacket& syn, const std::string& src, const std::string& dst,
                         const std::shared_ptr<const policy::Customer>& customer, std::string sessionID,
                         bool blocked) {
  auto st = std::make_shared<connState>();
  st->synSeen = true;
  st->isn = syn.seq;
  st->seqKnown = true;
  st->nextSeq = syn.seq + 1;
  if (inspection_ == inspectionMode::Stream && !blocked) {
    st->stream = std::make_unique<streamState>();
    st->stream->clientNext = syn.seq + 1 + static_cast<uint32_t>(syn.tcpPayload.size());
  }
  st->srcIP = src;
  st->dstAddr = dst;
  st->customerID = customer ? customer->ID : std::string();
  st->customer = customer;
  st->sessionID = std::move(sessionID);
  st->blocked = blocked;
  st->refused = blocked;
  st->startTime = opts_.Mono();
  conns_.Put(key, std::move(st));
}

}  // namespace postwick::filter
