// The accept loop, the sessions and the two SMTP relays of proxy mode.

#include "proxy/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "common/addr.hpp"
#include "common/uuid.hpp"
#include "policy/trip.hpp"
#include "proxy/asio.hpp"
#include "proxy/lines.hpp"
#include "proxy/offload.hpp"
#include "proxy/transparent.hpp"
#include "smtp/tracker.hpp"
#include "store/client.hpp"

namespace postwick::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using policy::Decision;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplyUnavailable = "421 4.7.0 Service temporarily unavailable";
constexpr std::string_view kReplyAccountBlocked = "421 4.7.0 SMTP access disabled for this account - contact ";
constexpr std::string_view kReplyCooldown = "421 4.7.0 Temporarily rate limited";
constexpr std::string_view kReplyTooManyConnections = "421 4.7.0 Too many connections - try again later";
constexpr std::string_view kReplyUnreachable = "421 4.7.0 Unable to reach destination mail server";
constexpr std::string_view kReplyIPBlocked = "421 4.7.0 SMTP access disabled for this IP - contact ";
constexpr std::string_view kReplyRateLimited = "421 4.7.0 Rate limit exceeded - try again later";
constexpr std::string_view kReplyTooManyRecipients = "421 4.7.0 Too many recipients - try again later";

// The relayed lines of one read leave in one write (at most twice the read,
// as a bare LF grows into CR LF). Lines the server relay holds back across
// reads are written once they reach this many bytes all the same.
constexpr std::size_t kFlushAt = 4 * kServerLineLimit;

constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// The outcome of an offloaded call that returns a Result: a full worker
// pool counts as a failure of the call.
template <class T>
Result<T> settled(std::optional<Result<T>> r) {
  if (!r) return Fail("worker pool full: call not run");
  return std::move(*r);
}

std::string ipText(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return AddrText(IPAddr::V4(b.data()));
  }
  auto b = a.to_v6().to_bytes();
  return AddrText(IPAddr::V6(b.data()));
}

// Lets one coroutine at a time write to a socket, so that a refusal reply
// never interleaves with a relayed line. Used on the session's strand only.
class WriteGate {
 public:
  explicit WriteGate(const asio::any_io_executor& ex) : wake_(ex, Clock::time_point::max()) {}

  asio::awaitable<void> Lock() {
    while (busy_) {
      if (wake_.expiry() != Clock::time_point::max()) wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kAwaitTuple);
    }
    busy_ = true;
  }
  void Unlock() {
    busy_ = false;
    wake_.cancel();
  }

 private:
  bool busy_ = false;
  asio::steady_timer wake_;
};

// One admitted, connected session. It lives in HandleSession's frame and is
// used by the relays and the idle watch, all on the session's strand; the
// three counters are atomic all the same, as the totals are read from them.
struct Session {
  std::string ID;
  std::string SrcIP;
  std::string OrigDst;
  std::shared_ptr<const policy::Customer> Customer;
  Clock::time_point StartTime;
  std::atomic<int64_t> mailFromCount{0};
  std::atomic<int64_t> bytesSent{0};
  std::atomic<int64_t> bytesRecv{0};

  // Connections and relay state shared by the two relays.
  tcp::socket& client;
  tcp::socket& upstream;
  WriteGate& clientGate;
  Logger log;
  Clock::time_point lastActivity;
  bool starttlsPending = false;  // STARTTLS relayed, its reply not yet seen
  bool encrypted = false;        // the server accepted STARTTLS: bytes pass unread
  bool ehloSent = false;         // the client's latest command was EHLO, its reply not yet ended
  // Stream inspection: the dialogue as the server sees it, fed with the
  // relayed form of both directions, and what is left of a BDAT chunk.
  smtp::Tracker tracker{};
  std::vector<smtp::Event> events{};
  std::string fed{};
  uint64_t chunkLeft = 0;
  // Relayed lines not yet written, each with its CR LF; written before a
  // relay reads again and before a store call.
  std::string toServer{};
  std::string toClient{};

  const std::string& customerID() const { return Customer->ID; }
  void touch() { lastActivity = Clock::now(); }
  void closeUpstream() {
    boost::system::error_code ec;
    upstream.close(ec);
  }
};

// Bytes a relay has counted and not yet added to the session's total and
// the metric: added after the lines of each read, and when the relay ends.
// Never in a destructor: a relay's frame may outlive the session's when the
// proxy is destroyed with sessions running.
class ByteTally {
 public:
  ByteTally(std::atomic<int64_t>& total, prometheus::Counter& metric) : total_(total), metric_(metric) {}
  ByteTally(const ByteTally&) = delete;
  ByteTally& operator=(const ByteTally&) = delete;

  void Add(std::size_t n) { n_ += static_cast<int64_t>(n); }
  void Commit() {
    if (n_ == 0) return;
    total_.fetch_add(n_);
    metric_.Increment(static_cast<double>(n_));
    n_ = 0;
  }

 private:
  std::atomic<int64_t>& total_;
  prometheus::Counter& metric_;
  int64_t n_ = 0;
};

// One direction of a session: the connection it reads and its line reader,
// the connection it writes (with the gate of writes others make to it too)
// and the relayed bytes gathered for it.
struct Relay {
  tcp::socket& from;
  tcp::socket& to;
  WriteGate* gate;
  std::string& out;
  LineBuffer rd;
  ByteTally tally;
  bool ended = false;  // the stream from `from` has ended
};

// What a client line needs before it may be relayed.
enum class Check : uint8_t { None, Sender, Recipient };

enum class StartTLSMode : uint8_t { Pass, Count, Strip };
enum class InspectionMode : uint8_t { Packet, Stream };

}  // namespace

struct Proxy::Impl {
  Impl(policy::Engine& e, api::Metrics& m, Logger mainLog, Options o, std::atomic<int64_t>& act)
      : acceptStrand(asio::make_strand(io)),
        engine(e),
        store(e.RedisClient()),
        metrics(m),
        log(std::move(mainLog)),
        sessionLog(log.With("component", "session")),
        opts(std::move(o)),
        workers(std::max<std::size_t>(1, opts.Workers), std::max<std::size_t>(1, opts.WorkQueue)),
        bytesC2S(m.ProxyBytes.WithLabelValues(api::kDirectionClientToServer)),
        bytesS2C(m.ProxyBytes.WithLabelValues(api::kDirectionServerToClient)),
        trips(e, m, e.RedisClient()),
        active(act) {
    // The configuration is validated: any other text is the default.
    if (EqualFold(opts.Inspection, "stream")) inspection = InspectionMode::Stream;
    if (EqualFold(opts.StartTLS, "count")) startTLS = StartTLSMode::Count;
    if (EqualFold(opts.StartTLS, "strip")) startTLS = StartTLSMode::Strip;
  }

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  policy::Engine& engine;
  store::Client& store;
  api::Metrics& metrics;
  Logger log;         // the daemon's main logger, for the accept loop
  Logger sessionLog;  // base of every session's logger
  Options opts;
  WorkerPool workers;  // declared after io: joined before io goes
  prometheus::Counter& bytesC2S;
  prometheus::Counter& bytesS2C;
  policy::TripRecorder trips;
  std::atomic<int64_t>& active;
  std::atomic<bool> closing{false};
  StartTLSMode startTLS = StartTLSMode::Pass;
  InspectionMode inspection = InspectionMode::Packet;

  template <class F>
  auto call(F fn) {
    return Offload(workers, std::move(fn));
  }

  // Runs writes whose outcome nobody waits for (statistics, queued events):
  // at once when the store client queues them for its writer thread, else
  // on a worker, as they then reach the store before they return.
  template <class F>
  asio::awaitable<void> record(F fn) {
    if (store.QueuesWrites()) {
      fn();
      co_return;
    }
    (void)co_await call(std::move(fn));
  }

  void appendEvent(const std::string& customerID, std::string name, const std::string& sessionID,
                   const std::string& srcIP, int64_t count = 0, int64_t limit = 0) {
    // Through the same queue as the trip events, so a customer's events keep their order.
    store.QueueEvent(customerID, {.Event = std::move(name), .SessionID = sessionID, .SrcIP = srcIP, .Count = count,
                                  .Limit = limit});
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> HandleSession(tcp::socket client, Logger base);
  asio::awaitable<void> writeReply(tcp::socket& conn, WriteGate& gate, std::string text);
  asio::awaitable<bool> writeTo(tcp::socket& conn, WriteGate* gate, std::string_view bytes, bool crlf);
  asio::awaitable<bool> flush(tcp::socket& conn, WriteGate* gate, std::string& pending);
  asio::awaitable<bool> refill(Session& s, Relay& r, bool hold);
  asio::awaitable<void> clientToServer(Session& s);
  asio::awaitable<void> clientRelay(Session& s, Relay& r);
  Check clientLine(Session& s, Relay& r, std::string_view line);
  asio::awaitable<bool> checkedLine(Session& s, Relay& r, std::string_view line, Check check);
  asio::awaitable<bool> chargeSender(Session& s);
  smtp::Verb feedClient(Session& s, std::string_view line);
  void chunkBytes(Session& s, Relay& r, std::string_view raw);
  asio::awaitable<bool> startEncrypted(Session& s);
  bool stripStartTLS(Session& s, std::string_view line, int code);
  asio::awaitable<void> serverToClient(Session& s);
  asio::awaitable<void> serverRelay(Session& s, Relay& r);
  asio::awaitable<void> upstreamRejection(Session& s, int code);
  asio::awaitable<void> copyRaw(Session& s, Relay& r);
  asio::awaitable<void> idleWatch(Session& s);

  // A refusal of the client relay for a tripped sender or recipient limit.
  void recordRelayTrip(const policy::Trip& trip, std::string_view message, Session& s) const {
    trips.Record(trip,
                 {.Message = message,
                  .Result = api::kResultRateLimited,
                  .SrcIP = s.SrcIP,
                  .CustomerID = s.customerID(),
                  .SessionID = s.ID,
                  .LogEscalation = false},
                 s.log);
  }
};

// ---------------------------------------------------------------------------
// Accept loop

asio::awaitable<void> Proxy::Impl::acceptLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer pause(acceptStrand);
  std::chrono::milliseconds wait{0};
  for (;;) {
    auto [ec, conn] = co_await acceptor->async_accept(kAwaitTuple);
    if (ec) {
      if (closing.load()) co_return;
      log.Error("accept failed", {Err(ec.message())});
      // Out of descriptors: retrying at once would only spin; wait for some to free up.
      if (ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE)) {
        wait = wait.count() == 0 ? kFirstAcceptPause : std::min(wait * 2, kLongestAcceptPause);
        pause.expires_after(wait);
        co_await pause.async_wait(kAwaitTuple);
      } else {
        wait = std::chrono::milliseconds{0};
      }
      continue;
    }
    wait = std::chrono::milliseconds{0};

    if (active.fetch_add(1) >= opts.MaxConnections) {
      active.fetch_sub(1);
      boost::system::error_code peerErr;
      auto peer = conn.remote_endpoint(peerErr);
      log.Warn("max connections reached, rejecting",
               {{"src", peerErr ? std::string() : JoinHostPort(ipText(peer.address()), peer.port())}});
      conn.close(peerErr);
      continue;
    }
    asio::co_spawn(asio::make_strand(io), HandleSession(std::move(conn), sessionLog),
                   [this](std::exception_ptr e) {
                     active.fetch_sub(1);
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       sessionLog.Error("session task failed", {Err(x.what())});
                     }
                   });
  }
}

// ---------------------------------------------------------------------------
// Session admission

asio::awaitable<void> Proxy::Impl::writeReply(tcp::socket& conn, WriteGate& gate, std::string text) {
  text += "\r\n";
  co_await gate.Lock();
  asio::steady_timer deadline(co_await asio::this_coro::executor, opts.ReplyTimeout);
  (void)co_await (asio::async_write(conn, asio::buffer(text), kAwaitTuple) || deadline.async_wait(kAwaitTuple));
  gate.Unlock();
}

asio::awaitable<void> Proxy::Impl::HandleSession(tcp::socket client, Logger base) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;

  boost::system::error_code ec;
  std::string srcIP;
  if (auto peer = client.remote_endpoint(ec); !ec) srcIP = ipText(peer.address());

  auto dst = GetOriginalDst(client);
  if (!dst) {
    base.Error("failed to get original destination", {Err(dst.error()), {"src_ip", srcIP}});
    co_return;
  }
  // As sockets of the reference platform have it: replies and relayed lines leave at once.
  client.set_option(tcp::no_delay(true), ec);
  const std::string id = NewUUID();
  Logger log = base.With("session_id", id).With("src_ip", srcIP).With("dst", *dst);
  WriteGate gate(ex);

  // The admission checks run in one worker job, in their order; the first
  // refusal ends them. A full worker pool fails the resolution.
  struct Admission {
    Result<policy::Resolution> resolved;
    Result<store::CooldownStatus> cooldown = store::CooldownStatus{};  // an error: not in cooldown
    std::optional<Result<policy::ConnResult>> conn{};                  // the connection-rate check, if made
  };
  auto admission = co_await call([&] {
    // The cooldown is read with the address records, in the same round trip.
    Admission a{.resolved = engine.Resolve(srcIP, true)};
    if (!a.resolved || a.resolved->Decision == Decision::Block) return a;
    if (!a.resolved->Customer.Exempt) {
      a.cooldown = a.resolved->Cooldown ? std::move(*a.resolved->Cooldown) : store.CheckCooldown(srcIP);
      if (a.cooldown && a.cooldown->InCooldown) return a;
    }
    a.conn = engine.RecordConnect(a.resolved->Customer, id, srcIP);
    return a;
  });
  if (!admission) admission.emplace(Admission{.resolved = Fail("worker pool full: call not run")});
  auto& resolved = admission->resolved;
  if (!resolved) {
    log.Error("policy resolve failed", {Err(resolved.error())});
    metrics.ConnectionsTotal.WithLabelValues("", api::kResultBlocked).Increment();
    co_await writeReply(client, gate, std::string(kReplyUnavailable));
    co_return;
  }
  auto customer = std::make_shared<const policy::Customer>(std::move(resolved->Customer));
  const std::string& cid = customer->ID;
  log = log.With("customer_id", cid);

  if (resolved->Decision == Decision::Block) {
    log.Info("blocked customer connection");
    metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultBlocked).Increment();
    co_await writeReply(client, gate, std::string(kReplyAccountBlocked) + opts.SupportEmail);
    co_await record([&] { appendEvent(cid, "blocked", id, srcIP); });
    co_return;
  }

  // A failed cooldown check counts as no cooldown; the store has logged it.
  if (const auto& cd = admission->cooldown; cd && cd->InCooldown) {
    log.Warn("connection rejected: IP in cooldown", {Millis("remaining", cd->Remaining)});
    metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultCooldown).Increment();
    metrics.CooldownRejects.WithLabelValues(cid).Increment();
    co_await record([&] {
      store.RecordCooldownReject(cid);
      appendEvent(cid, "cooldown_reject", id, srcIP);
    });
    co_await writeReply(client, gate, std::string(kReplyCooldown));
    co_return;
  }

  auto& conn = *admission->conn;
  if (!conn) {
    log.Error("conn rate limit check failed — failing open", {Err(conn.error())});
  } else if (conn->Decision == Decision::RateLimit) {
    // Counted towards the abuse trips only: no statistic, no reputation change.
    const policy::Trip trip = policy::DescribeTrip(*conn, *customer);
    co_await call([&] {
      trips.Record(trip,
                   {.Message = "connection rate limit hit — rejecting",
                    .Result = api::kResultConnRateLimited,
                    .SrcIP = srcIP,
                    .CustomerID = cid,
                    .SessionID = id,
                    .Counts = false,
                    .RecordStats = false,
                    .Penalize = false,
                    .LogEscalation = false},
                   log);
    });
    co_await writeReply(client, gate, std::string(kReplyTooManyConnections));
    co_return;
  }

  if (log.Enabled(LogLevel::Info)) log.Info("connection accepted, dialing destination");
  metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultProxied).Increment();
  metrics.ConnectionsActive.Increment();
  struct ActiveGuard {
    prometheus::Gauge& gauge;
    ~ActiveGuard() { gauge.Decrement(); }
  } activeGuard{metrics.ConnectionsActive};
  co_await record([&] { store.RecordConnection(cid); });

  auto dialed = co_await TransparentDial(*dst, opts.DialTimeout);
  if (!dialed) {
    log.Error("failed to dial original destination", {Err(dialed.error())});
    metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultDialFailed).Increment();
    co_await record([&] { store.RecordDialFailure(cid); });
    co_await writeReply(client, gate, std::string(kReplyUnreachable));
    auto rej = settled(co_await call([&] { return store.RecordRejection(srcIP); }));
    if (!rej) {
      log.Error("failed to record dial failure for cooldown", {Err(rej.error())});
    } else if (rej->Escalated) {
      log.Warn("cooldown escalated due to dial failures", {{"level", rej->Level}, Millis("cooldown", rej->Duration)});
      co_await record([&] { appendEvent(cid, "cooldown_escalated", id, srcIP, rej->Level); });
    }
    co_return;
  }

  tcp::socket upstream = std::move(*dialed);
  upstream.set_option(tcp::no_delay(true), ec);
  Session s{.ID = id,
            .SrcIP = srcIP,
            .OrigDst = *dst,
            .Customer = customer,
            .StartTime = Clock::now(),
            .client = client,
            .upstream = upstream,
            .clientGate = gate,
            .log = log,
            .lastActivity = Clock::now()};
  co_await record([&] { appendEvent(cid, "connected", id, srcIP); });

  (void)co_await ((clientToServer(s) && serverToClient(s)) || idleWatch(s));

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.StartTime);
  const int64_t mailFrom = s.mailFromCount.load();
  const int64_t sent = s.bytesSent.load();
  const int64_t recv = s.bytesRecv.load();
  co_await record([&] {
    store.RecordSessionBytes(cid, sent, recv);
    appendEvent(cid, "disconnected", id, srcIP, mailFrom);
  });
  if (log.Enabled(LogLevel::Info))
    log.Info("connection closed", {{"duration_ms", static_cast<int64_t>(elapsed.count())},
                                   {"bytes_sent", sent},
                                   {"bytes_recv", recv},
                                   {"mail_from_count", mailFrom}});
  // Leaving closes the upstream connection, lowers the active gauge and
  // closes the client connection, in that order.
}

// Ends the session once neither side has sent a byte for the idle time-out.
asio::awaitable<void> Proxy::Impl::idleWatch(Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto due = s.lastActivity + opts.IdleTimeout;
    if (Clock::now() >= due) break;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kAwaitTuple);
    if (ec) co_return;  // both relays ended
  }
  s.log.Info("idle session timed out — closing", {{"idle_timeout_secs", static_cast<int64_t>(opts.IdleTimeout.count())}});
  boost::system::error_code ec;
  s.upstream.close(ec);
  s.client.close(ec);
}

// ---------------------------------------------------------------------------
// Relays

asio::awaitable<bool> Proxy::Impl::writeTo(tcp::socket& conn, WriteGate* gate, std::string_view bytes, bool crlf) {
  static constexpr char kCRLF[] = {'\r', '\n'};
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(bytes.data(), bytes.size()),
                                               asio::buffer(kCRLF, crlf ? 2 : 0)};
  if (gate) co_await gate->Lock();
  auto [ec, n] = co_await asio::async_write(conn, bufs, kAwaitTuple);
  if (gate) gate->Unlock();
  co_return !ec;
}

// Writes the gathered lines, whole, in one write.
asio::awaitable<bool> Proxy::Impl::flush(tcp::socket& conn, WriteGate* gate, std::string& pending) {
  if (pending.empty()) co_return true;
  const bool ok = co_await writeTo(conn, gate, pending, false);
  pending.clear();
  if (pending.capacity() > kFlushAt) std::string().swap(pending);
  co_return ok;
}

// The step of both relays once their reader holds no complete line: writes
// what the relay has gathered (unless hold), then reads more. False: the
// relay stops, as a write failed, its stream had ended, the reader holds a
// line over the limit or the read failed.
asio::awaitable<bool> Proxy::Impl::refill(Session& s, Relay& r, bool hold) {
  r.tally.Commit();
  if (!hold && !co_await flush(r.to, r.gate, r.out)) co_return false;
  if (r.ended) co_return false;
  auto space = r.rd.Space();
  if (space.empty()) co_return false;  // a line over the limit
  auto [ec, n] = co_await r.from.async_read_some(asio::buffer(space.data(), space.size()), kAwaitTuple);
  if (n > 0) {
    r.rd.Commit(n);
    s.touch();
  }
  if (ec) {
    if (ec != asio::error::eof) co_return false;
    r.ended = true;
  }
  co_return true;
}

asio::awaitable<void> Proxy::Impl::clientToServer(Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Relay r{.from = s.client,
          .to = s.upstream,
          .gate = nullptr,
          .out = s.toServer,
          .rd = LineBuffer(kInitialLineBuffer, kClientLineLimit, kClientReadBlock),
          .tally = {s.bytesSent, bytesC2S}};
  co_await clientRelay(s, r);
  r.tally.Commit();
}

asio::awaitable<void> Proxy::Impl::clientRelay(Session& s, Relay& r) {
  for (;;) {
    if (s.encrypted) {
      if (co_await flush(r.to, r.gate, r.out)) co_await copyRaw(s, r);
      co_return;
    }
    if (s.chunkLeft > 0) {
      // A BDAT chunk passes as it is.
      if (auto raw = r.rd.Take(s.chunkLeft); !raw.empty()) {
        chunkBytes(s, r, raw);
        continue;
      }
    } else {
      auto line = r.rd.Next();
      if (!line && r.ended) line = r.rd.Rest();
      if (line) {
        const Check check = clientLine(s, r, *line);
        if (check != Check::None && !co_await checkedLine(s, r, *line, check)) co_return;
        continue;
      }
    }
    if (!co_await refill(s, r, false)) co_return;
  }
}

// Counts a client line and tells what it is; a line that needs no check is
// gathered for the server at once.
Check Proxy::Impl::clientLine(Session& s, Relay& r, std::string_view line) {
  r.tally.Add(line.size() + 2);

  bool sender = false;
  bool recipient = false;
  bool starttls = false;
  if (inspection == InspectionMode::Stream) {
    // Lines of a message body are no commands.
    const smtp::Verb verb = feedClient(s, line);
    sender = verb == smtp::Verb::MailFrom;
    recipient = verb == smtp::Verb::RcptTo;
    starttls = verb == smtp::Verb::StartTLS;
    if (verb != smtp::Verb::Other || s.tracker.phase() == smtp::Phase::Command) s.ehloSent = verb == smtp::Verb::Ehlo;
  } else {
    sender = IsMailFrom(line);
    recipient = !sender && IsRcptTo(line);
    starttls = IsStartTLS(line);
    s.ehloSent = IsEhlo(line);
  }
  if (sender) return Check::Sender;
  if (recipient) return Check::Recipient;
  if (starttls) s.starttlsPending = true;
  r.out.append(line);
  r.out.append("\r\n");
  return Check::None;
}

// Judges a sender or recipient line, and gathers it for the server when it
// passes. A refusal answers the client, closes the upstream connection and
// returns false.
asio::awaitable<bool> Proxy::Impl::checkedLine(Session& s, Relay& r, std::string_view line, Check check) {
  // The lines before a checked command reach the server first, whatever the check says.
  if (!co_await flush(r.to, r.gate, r.out)) co_return false;

  if (check == Check::Sender) {
    if (!co_await chargeSender(s)) co_return false;
  } else {
    // A failed recipient check lets the line through.
    const policy::Customer& c = *s.Customer;
    auto rc = co_await call([&] { return engine.RecordRecipient(c, s.ID, s.SrcIP); });
    if (rc && *rc && (*rc)->Decision == Decision::RateLimit) {
      const policy::Trip trip = policy::DescribeTrip(**rc, c);
      co_await call([&] { recordRelayTrip(trip, "recipient rate limit tripped", s); });
      co_await writeReply(s.client, s.clientGate, std::string(kReplyTooManyRecipients));
      s.closeUpstream();
      co_return false;
    }
  }
  r.out.append(line);
  r.out.append("\r\n");
  co_return true;
}

// Feeds a client line, in its relayed form, to the tracker: the verb of the
// command it is (Other for a line of a message body), and under way a BDAT
// chunk's size is noted.
smtp::Verb Proxy::Impl::feedClient(Session& s, std::string_view line) {
  s.fed.assign(line);
  s.fed.append("\r\n");
  s.events.clear();
  s.tracker.FeedClient(s.fed, s.events);
  smtp::Verb verb = smtp::Verb::Other;
  for (const auto& ev : s.events) {
    if (ev.kind != smtp::EventKind::Command) continue;
    verb = ev.command.verb;
    if (verb == smtp::Verb::Bdat && s.tracker.phase() == smtp::Phase::Chunk) s.chunkLeft = ev.command.size;
  }
  return verb;
}

// Relays bytes of a BDAT chunk unchanged, counted as they are.
void Proxy::Impl::chunkBytes(Session& s, Relay& r, std::string_view raw) {
  r.tally.Add(raw.size());
  s.events.clear();
  s.tracker.FeedClient(raw, s.events);
  s.chunkLeft -= raw.size();
  r.out.append(raw);
}

// Counts one sender of the session (a MAIL FROM, or an encrypted session
// under starttls "count"). A refusal answers the client, closes the
// upstream connection and returns false.
asio::awaitable<bool> Proxy::Impl::chargeSender(Session& s) {
  const policy::Customer& c = *s.Customer;
  const std::string& cid = c.ID;
  const int64_t k = s.mailFromCount.fetch_add(1) + 1;
  // The check, and for an admitted sender its recordings, in one worker job.
  auto mf = settled(co_await call([&]() -> Result<policy::MailFromResult> {
    auto r = engine.RecordMailFrom(c, s.ID, s.SrcIP);
    if (!r) return r;
    metrics.MailFromTotal.WithLabelValues(cid).Increment();
    if (r->Decision == Decision::Block || r->Decision == Decision::RateLimit) return r;
    if (s.log.Enabled(LogLevel::Debug))
      s.log.Debug("MAIL FROM accepted", {{"count", k},
                                         {"hourly_count", r->HourlyCount},
                                         {"daily_count", r->DailyCount},
                                         {"ip_count", r->IPCount}});
    store.RecordEmailSent(cid, s.SrcIP, s.OrigDst);
    engine.RewardSend(s.SrcIP, cid);
    return r;
  }));
  if (!mf) {
    s.log.Error("rate limit check failed", {Err(mf.error())});
    co_await writeReply(s.client, s.clientGate, std::string(kReplyUnavailable));
    s.closeUpstream();
    co_return false;
  }

  if (mf->Decision == Decision::Block) {
    s.log.Warn("ip blocked mid-session — refusing");
    metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultBlocked).Increment();
    co_await record([&] { appendEvent(cid, "blocked", s.ID, s.SrcIP); });
    co_await writeReply(s.client, s.clientGate, std::string(kReplyIPBlocked) + opts.SupportEmail);
    s.closeUpstream();
    co_return false;
  }

  if (mf->Decision == Decision::RateLimit) {
    const policy::Trip trip = policy::DescribeTrip(*mf, c);
    co_await call([&] { recordRelayTrip(trip, "rate limit tripped", s); });
    co_await writeReply(s.client, s.clientGate, std::string(kReplyRateLimited));
    s.closeUpstream();
    co_return false;
  }
  co_return true;
}

// Under starttls "strip", drops the STARTTLS line of the server's EHLO reply
// (line is a server line, code its reply code). When it is the reply's last
// line, the line before it becomes the last one; when that one has already
// reached the client the STARTTLS line is left in place. True: drop line.
bool Proxy::Impl::stripStartTLS(Session& s, std::string_view line, int code) {
  if (startTLS != StartTLSMode::Strip || !s.ehloSent) return false;
  if (code != 0) s.ehloSent = false;  // the reply's last line
  if (line.size() < 5 || !line.starts_with("250") || (line[3] != '-' && line[3] != ' ') ||
      !IsStartTLS(line.substr(4)))
    return false;
  if (code == 0) return true;
  std::string& out = s.toClient;
  if (out.size() < 6) return false;
  const auto prev = out.rfind("\r\n", out.size() - 3);
  const std::size_t at = prev == std::string::npos ? 0 : prev + 2;
  if (out.compare(at, 4, "250-") != 0) return false;
  out[at + 3] = ' ';
  return true;
}

// The server accepted STARTTLS, its 220 not yet relayed: reported in every
// mode; under starttls "count" the session is charged as one sender first.
// A refusal has answered the client instead of the 220 and ends the client
// relay too; false then.
asio::awaitable<bool> Proxy::Impl::startEncrypted(Session& s) {
  s.log.Info("session encrypted — commands no longer visible");
  metrics.EncryptedSessions.WithLabelValues(s.customerID()).Increment();
  co_await record([&] {
    store.RecordEncryptedSession(s.customerID());
    appendEvent(s.customerID(), "encrypted", s.ID, s.SrcIP);
  });
  if (startTLS != StartTLSMode::Count) co_return true;
  // What the server said before goes first.
  if (!co_await flush(s.client, &s.clientGate, s.toClient)) co_return false;
  if (co_await chargeSender(s)) co_return true;
  // The client relay waits for the client's bytes: end its read.
  boost::system::error_code ec;
  s.client.shutdown(tcp::socket::shutdown_receive, ec);
  s.client.cancel(ec);
  co_return false;
}

asio::awaitable<void> Proxy::Impl::serverToClient(Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Relay r{.from = s.upstream,
          .to = s.client,
          .gate = &s.clientGate,
          .out = s.toClient,
          .rd = LineBuffer(kInitialLineBuffer, kServerLineLimit),
          .tally = {s.bytesRecv, bytesS2C}};
  co_await serverRelay(s, r);
  r.tally.Commit();
}

asio::awaitable<void> Proxy::Impl::serverRelay(Session& s, Relay& r) {
  for (;;) {
    auto line = r.rd.Next();
    if (!line && r.ended) line = r.rd.Rest();
    if (!line) {
      // The lines of an EHLO reply being stripped are held until its last line.
      const bool holding = startTLS == StartTLSMode::Strip && s.ehloSent && !r.ended;
      if (!co_await refill(s, r, holding)) co_return;
      continue;
    }

    r.tally.Add(line->size() + 2);

    if (inspection == InspectionMode::Stream) {
      s.fed.assign(*line);
      s.fed.append("\r\n");
      s.events.clear();
      s.tracker.FeedServer(s.fed, s.events);
    }

    const int code = ReplyCode(*line);
    bool toTLS = false;
    if (s.starttlsPending && code != 0) {
      if (code == 220) {
        // Set before the client can see the reply: its next bytes are TLS.
        toTLS = true;
        s.encrypted = true;
        s.starttlsPending = false;
      } else if (code >= 400) {
        s.starttlsPending = false;
      }
    }

    if (stripStartTLS(s, *line, code)) continue;
    if (toTLS && !co_await startEncrypted(s)) co_return;
    r.out.append(*line);
    r.out.append("\r\n");
    const bool rejection = code != 0 && isRejectionCode(code);
    // A rejection is judged, and TLS begins, once the line has reached the client.
    if (rejection || toTLS || r.out.size() >= kFlushAt) {
      if (!co_await flush(r.to, r.gate, r.out)) co_return;
    }
    if (rejection) co_await upstreamRejection(s, code);

    if (toTLS) {
      co_await copyRaw(s, r);
      co_return;
    }
  }
}

asio::awaitable<void> Proxy::Impl::upstreamRejection(Session& s, int code) {
  const std::string& cid = s.customerID();
  metrics.UpstreamRejections.WithLabelValues(cid).Increment();
  auto rej = settled(co_await call([&] {
    store.RecordUpstreamRejection(cid);
    engine.PenalizeRejection(s.SrcIP, cid);
    return store.RecordRejection(s.SrcIP);
  }));
  if (!rej) {
    s.log.Error("failed to record upstream rejection", {Err(rej.error())});
    co_return;
  }
  if (!rej->Escalated) co_return;
  s.log.Warn("cooldown escalated due to upstream rejections",
             {{"level", rej->Level}, Millis("cooldown", rej->Duration), {"code", code}});
  co_await record([&] { appendEvent(cid, "cooldown_escalated", s.ID, s.SrcIP, rej->Level); });
}

// Copies bytes unchanged once the session is encrypted: first what the line
// reader holds, then everything read, until either side fails. The end (or
// reset) of one side's stream is passed on as a half-close, as a TLS peer
// waits for its partner's close before it closes itself.
asio::awaitable<void> Proxy::Impl::copyRaw(Session& s, Relay& r) {
  std::string_view chunk = r.rd.TakeBuffered();
  auto buf = r.rd.Storage();
  for (;;) {
    if (!chunk.empty()) {
      r.tally.Add(chunk.size());
      r.tally.Commit();
      if (!co_await writeTo(r.to, r.gate, chunk, false)) co_return;
    }
    auto [ec, n] = co_await r.from.async_read_some(asio::buffer(buf.data(), buf.size()), kAwaitTuple);
    if (ec) {
      // Ended or reset by the peer (not closed here): the other side learns of it.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        boost::system::error_code ignored;
        r.to.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    s.touch();
    chunk = std::string_view(buf.data(), n);
  }
}

// ---------------------------------------------------------------------------
// Proxy

Result<std::unique_ptr<Proxy>> Proxy::New(const std::string& listen, policy::Engine& engine, api::Metrics& metrics,
                                          Logger log, Options opts) {
  std::unique_ptr<Proxy> p(new Proxy());
  p->impl_ = std::make_unique<Impl>(engine, metrics, std::move(log), std::move(opts), p->active_);
  auto acceptor = NewTransparentListener(p->impl_->io.get_executor(), listen);
  if (!acceptor) return Fail(acceptor.error());
  boost::system::error_code ec;
  p->port_ = acceptor->local_endpoint(ec).port();
  p->impl_->acceptor.emplace(std::move(*acceptor));
  return p;
}

void Proxy::Start() {
  Impl& im = *impl_;
  asio::co_spawn(im.acceptStrand, im.acceptLoop(), [&im](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      im.log.Error("accept loop failed", {Err(x.what())});
    }
  });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, im.opts.IOThreads); ++i)
    threads_.emplace_back([&im] { im.io.run(); });
}

void Proxy::Close() {
  Impl& im = *impl_;
  if (im.closing.exchange(true)) return;
  asio::post(im.acceptStrand, [&im] {
    boost::system::error_code ec;
    im.acceptor->close(ec);
  });
}

Proxy::~Proxy() {
  if (!impl_) return;
  impl_->closing.store(true);
  impl_->io.stop();
  threads_.clear();
}

}  // namespace postwick::proxy
