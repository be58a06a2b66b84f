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

// Relayed lines are gathered up to this many bytes into one write.
constexpr std::size_t kFlushAt = 16384;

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
  // relay reads again, before a store call and when they grow large.
  std::string toServer{};
  std::string toClient{};

  const std::string& customerID() const { return Customer->ID; }
  void touch() { lastActivity = Clock::now(); }
  void closeUpstream() {
    boost::system::error_code ec;
    upstream.close(ec);
  }
};

enum class Direction { ClientToServer, ServerToClient };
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
  asio::awaitable<void> clientToServer(Session& s);
  asio::awaitable<bool> clientLine(Session& s, std::string_view line);
  asio::awaitable<bool> chargeSender(Session& s);
  smtp::Verb feedClient(Session& s, std::string_view line);
  asio::awaitable<bool> chunkBytes(Session& s, std::string_view raw);
  asio::awaitable<bool> startEncrypted(Session& s);
  bool stripStartTLS(Session& s, std::string_view line, int code);
  asio::awaitable<void> serverToClient(Session& s);
  asio::awaitable<void> upstreamRejection(Session& s, int code);
  asio::awaitable<void> copyRaw(Session& s, LineBuffer& rd, Direction dir);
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

  auto resolved = settled(co_await call([&] { return engine.Resolve(srcIP); }));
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
    co_await call([&] { appendEvent(cid, "blocked", id, srcIP); });
    co_return;
  }

  if (!customer->Exempt) {
    // A failed check counts as no cooldown; the store has logged it.
    auto cd = co_await call([&] { return store.CheckCooldown(srcIP); });
    if (cd && *cd && (*cd)->InCooldown) {
      log.Warn("connection rejected: IP in cooldown", {Millis("remaining", (*cd)->Remaining)});
      metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultCooldown).Increment();
      metrics.CooldownRejects.WithLabelValues(cid).Increment();
      co_await call([&] {
        store.RecordCooldownReject(cid);
        appendEvent(cid, "cooldown_reject", id, srcIP);
      });
      co_await writeReply(client, gate, std::string(kReplyCooldown));
      co_return;
    }
  }

  auto conn = settled(co_await call([&] { return engine.RecordConnect(*customer, id, srcIP); }));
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

  log.Info("connection accepted, dialing destination");
  metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultProxied).Increment();
  metrics.ConnectionsActive.Increment();
  struct ActiveGuard {
    prometheus::Gauge& gauge;
    ~ActiveGuard() { gauge.Decrement(); }
  } activeGuard{metrics.ConnectionsActive};
  co_await call([&] { store.RecordConnection(cid); });

  auto dialed = co_await TransparentDial(*dst, opts.DialTimeout);
  if (!dialed) {
    log.Error("failed to dial original destination", {Err(dialed.error())});
    metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultDialFailed).Increment();
    co_await call([&] { store.RecordDialFailure(cid); });
    co_await writeReply(client, gate, std::string(kReplyUnreachable));
    auto rej = settled(co_await call([&] { return store.RecordRejection(srcIP); }));
    if (!rej) {
      log.Error("failed to record dial failure for cooldown", {Err(rej.error())});
    } else if (rej->Escalated) {
      log.Warn("cooldown escalated due to dial failures", {{"level", rej->Level}, Millis("cooldown", rej->Duration)});
      co_await call([&] { appendEvent(cid, "cooldown_escalated", id, srcIP, rej->Level); });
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
  co_await call([&] { appendEvent(cid, "connected", id, srcIP); });

  (void)co_await ((clientToServer(s) && serverToClient(s)) || idleWatch(s));

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.StartTime);
  const int64_t mailFrom = s.mailFromCount.load();
  const int64_t sent = s.bytesSent.load();
  const int64_t recv = s.bytesRecv.load();
  co_await call([&] {
    store.RecordSessionBytes(cid, sent, recv);
    appendEvent(cid, "disconnected", id, srcIP, mailFrom);
  });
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
  if (pending.capacity() > 4 * kFlushAt) std::string().swap(pending);
  co_return ok;
}

asio::awaitable<void> Proxy::Impl::clientToServer(Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  LineBuffer rd(kInitialLineBuffer, kClientLineLimit);
  bool ended = false;
  for (;;) {
    if (s.encrypted) {
      if (co_await flush(s.upstream, nullptr, s.toServer)) co_await copyRaw(s, rd, Direction::ClientToServer);
      co_return;
    }
    std::optional<std::string_view> line;
    if (s.chunkLeft > 0) {
      // A BDAT chunk passes as it is.
      if (auto raw = rd.Take(s.chunkLeft); !raw.empty()) {
        if (!co_await chunkBytes(s, raw)) co_return;
        continue;
      }
    } else {
      line = rd.Next();
      if (!line && ended) line = rd.Rest();
    }
    if (!line) {
      if (!co_await flush(s.upstream, nullptr, s.toServer)) co_return;
      if (ended) co_return;
      auto space = rd.Space();
      if (space.empty()) co_return;  // a line over the limit
      auto [ec, n] = co_await s.client.async_read_some(asio::buffer(space.data(), space.size()), kAwaitTuple);
      if (n > 0) {
        rd.Commit(n);
        s.touch();
      }
      if (ec) {
        if (ec != asio::error::eof) co_return;
        ended = true;
      }
      continue;
    }
    if (!co_await clientLine(s, *line)) co_return;
  }
}

asio::awaitable<bool> Proxy::Impl::clientLine(Session& s, std::string_view line) {
  const int64_t counted = static_cast<int64_t>(line.size()) + 2;
  s.bytesSent.fetch_add(counted);
  bytesC2S.Increment(static_cast<double>(counted));
  const policy::Customer& c = *s.Customer;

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
  // The lines before a checked command reach the server first, whatever the check says.
  if ((sender || recipient) && !co_await flush(s.upstream, nullptr, s.toServer)) co_return false;

  if (sender) {
    if (!co_await chargeSender(s)) co_return false;
  } else if (recipient) {
    // A failed recipient check lets the line through.
    auto rc = co_await call([&] { return engine.RecordRecipient(c, s.ID, s.SrcIP); });
    if (rc && *rc && (*rc)->Decision == Decision::RateLimit) {
      const policy::Trip trip = policy::DescribeTrip(**rc, c);
      co_await call([&] { recordRelayTrip(trip, "recipient rate limit tripped", s); });
      co_await writeReply(s.client, s.clientGate, std::string(kReplyTooManyRecipients));
      s.closeUpstream();
      co_return false;
    }
  } else if (starttls) {
    s.starttlsPending = true;
  }

  s.toServer.append(line);
  s.toServer.append("\r\n");
  if (s.toServer.size() >= kFlushAt) co_return co_await flush(s.upstream, nullptr, s.toServer);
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
asio::awaitable<bool> Proxy::Impl::chunkBytes(Session& s, std::string_view raw) {
  const auto n = static_cast<int64_t>(raw.size());
  s.bytesSent.fetch_add(n);
  bytesC2S.Increment(static_cast<double>(n));
  s.events.clear();
  s.tracker.FeedClient(raw, s.events);
  s.chunkLeft -= raw.size();
  s.toServer.append(raw);
  if (s.toServer.size() >= kFlushAt) co_return co_await flush(s.upstream, nullptr, s.toServer);
  co_return true;
}

// Counts one sender of the session (a MAIL FROM, or an encrypted session
// under starttls "count"). A refusal answers the client, closes the
// upstream connection and returns false.
asio::awaitable<bool> Proxy::Impl::chargeSender(Session& s) {
  const policy::Customer& c = *s.Customer;
  const std::string& cid = c.ID;
  const int64_t k = s.mailFromCount.fetch_add(1) + 1;
  auto mf = settled(co_await call([&] { return engine.RecordMailFrom(c, s.ID, s.SrcIP); }));
  if (!mf) {
    s.log.Error("rate limit check failed", {Err(mf.error())});
    co_await writeReply(s.client, s.clientGate, std::string(kReplyUnavailable));
    s.closeUpstream();
    co_return false;
  }
  metrics.MailFromTotal.WithLabelValues(cid).Increment();

  if (mf->Decision == Decision::Block) {
    s.log.Warn("ip blocked mid-session — refusing");
    metrics.ConnectionsTotal.WithLabelValues(cid, api::kResultBlocked).Increment();
    co_await call([&] { appendEvent(cid, "blocked", s.ID, s.SrcIP); });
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

  s.log.Debug("MAIL FROM accepted", {{"count", k},
                                     {"hourly_count", mf->HourlyCount},
                                     {"daily_count", mf->DailyCount},
                                     {"ip_count", mf->IPCount}});
  co_await call([&] {
    store.RecordEmailSent(cid, s.SrcIP, s.OrigDst);
    engine.RewardSend(s.SrcIP, cid);
  });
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
  co_await call([&] {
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
  LineBuffer rd(kInitialLineBuffer, kServerLineLimit);
  bool ended = false;
  for (;;) {
    auto line = rd.Next();
    if (!line && ended) line = rd.Rest();
    if (!line) {
      // The lines of an EHLO reply being stripped are held until its last line.
      const bool holding = startTLS == StartTLSMode::Strip && s.ehloSent && !ended;
      if (!holding && !co_await flush(s.client, &s.clientGate, s.toClient)) co_return;
      if (ended) co_return;
      auto space = rd.Space();
      if (space.empty()) co_return;  // a line over the limit
      auto [ec, n] = co_await s.upstream.async_read_some(asio::buffer(space.data(), space.size()), kAwaitTuple);
      if (n > 0) {
        rd.Commit(n);
        s.touch();
      }
      if (ec) {
        if (ec != asio::error::eof) co_return;
        ended = true;
      }
      continue;
    }

    const int64_t counted = static_cast<int64_t>(line->size()) + 2;
    s.bytesRecv.fetch_add(counted);
    bytesS2C.Increment(static_cast<double>(counted));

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
    s.toClient.append(*line);
    s.toClient.append("\r\n");
    const bool rejection = code != 0 && isRejectionCode(code);
    // A rejection is judged, and TLS begins, once the line has reached the client.
    if (rejection || toTLS || s.toClient.size() >= kFlushAt) {
      if (!co_await flush(s.client, &s.clientGate, s.toClient)) co_return;
    }
    if (rejection) co_await upstreamRejection(s, code);

    if (toTLS) {
      co_await copyRaw(s, rd, Direction::ServerToClient);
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
  co_await call([&] { appendEvent(cid, "cooldown_escalated", s.ID, s.SrcIP, rej->Level); });
}

// Copies bytes unchanged once the session is encrypted: first what the line
// reader holds, then everything read, until either side fails. The end (or
// reset) of one side's stream is passed on as a half-close, as a TLS peer
// waits for its partner's close before it closes itself.
asio::awaitable<void> Proxy::Impl::copyRaw(Session& s, LineBuffer& rd, Direction dir) {
  const bool toServer = dir == Direction::ClientToServer;
  tcp::socket& from = toServer ? s.client : s.upstream;
  tcp::socket& to = toServer ? s.upstream : s.client;
  WriteGate* gate = toServer ? nullptr : &s.clientGate;
  std::atomic<int64_t>& total = toServer ? s.bytesSent : s.bytesRecv;
  prometheus::Counter& metric = toServer ? bytesC2S : bytesS2C;

  std::string_view chunk = rd.TakeBuffered();
  auto buf = rd.Storage();
  for (;;) {
    if (!chunk.empty()) {
      total.fetch_add(static_cast<int64_t>(chunk.size()));
      metric.Increment(static_cast<double>(chunk.size()));
      if (!co_await writeTo(to, gate, chunk, false)) co_return;
    }
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), buf.size()), kAwaitTuple);
    if (ec) {
      // Ended or reset by the peer (not closed here): the other side learns of it.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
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
