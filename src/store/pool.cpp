#include "store/pool.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/addr.hpp"

namespace postwick::store {
namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

Reply decode(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(decode(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

// The failure of a hiredis context as an Error. savedErrno is errno right
// after the failed call: a socket time-out shows up as EAGAIN.
Error contextError(std::string_view op, const redisContext* c, int savedErrno) {
  if (c == nullptr) return Error(fmt::format("{}: cannot allocate redis context", op));
  ErrorKind kind = ErrorKind::Generic;
  if (c->err == REDIS_ERR_EOF) {
    kind = ErrorKind::Closed;
  } else if (c->err == REDIS_ERR_IO &&
             (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || savedErrno == ETIMEDOUT ||
              savedErrno == EINPROGRESS)) {
    kind = ErrorKind::Timeout;
    return Error(fmt::format("{}: i/o timeout", op), kind);
  }
  return Error(fmt::format("{}: {}", op, c->errstr), kind);
}

bool setSocketTimeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

// True when an idle connection has nothing to read and is still open: data
// waiting means a stray reply, end of file means the server went away.
bool idleHealthy(int fd) {
  char b;
  ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Appends one command to the context's output buffer: the only place that
// turns a Command into hiredis's argument vector.
bool appendCommand(redisContext* ctx, const Command& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(cmd.size());
  lens.reserve(cmd.size());
  for (const std::string& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) == REDIS_OK;
}

// Waits until fd has something to read (or an end) before deadline. The
// socket's own receive time-out would do the same, but the kernel may fire
// such timers up to an eighth late (3 s became up to 3.4 s). poll's timer is
// late by a share of the wait too (0.5% for a niced thread), so the wait is
// made in short steps.
bool readableBy(int fd, std::chrono::steady_clock::time_point deadline) {
  constexpr std::chrono::milliseconds kStep{50};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStep).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

// Sends cmds in one round trip and reads one reply per command, all of them
// within readTimeout. A failure of the exchange itself leaves the context out
// of step: its owner must discard it. what names the exchange in the error.
Result<std::vector<Reply>> exchange(redisContext* ctx, std::span<const Command> cmds, std::string_view what,
                                    std::chrono::milliseconds readTimeout) {
  for (const Command& cmd : cmds) {
    if (!appendCommand(ctx, cmd)) return Fail(contextError(fmt::format("{} write", what), ctx, errno));
  }
  for (int done = 0; !done;) {
    errno = 0;
    if (redisBufferWrite(ctx, &done) != REDIS_OK) return Fail(contextError(what, ctx, errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + readTimeout;
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  while (replies.size() < cmds.size()) {
    void* raw = nullptr;
    errno = 0;
    if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) return Fail(contextError(what, ctx, errno));
    if (raw) {
      ReplyPtr r(static_cast<redisReply*>(raw));
      replies.push_back(decode(r.get()));
      continue;
    }
    if (!readableBy(ctx->fd, deadline)) return Fail(Error(fmt::format("{}: i/o timeout", what), ErrorKind::Timeout));
    errno = 0;
    if (redisBufferRead(ctx) != REDIS_OK) return Fail(contextError(what, ctx, errno));
  }
  return replies;
}

}  // namespace

void ContextDeleter::operator()(redisContext* c) const {
  if (c) redisFree(c);
}

Error Reply::AsError() const {
  if (str.starts_with("NOSCRIPT")) return Error(str, ErrorKind::NoScript);
  return Error(str);
}

Result<std::pair<std::string, int>> ParseAddr(std::string_view addr) {
  std::string host(addr);
  std::string port = "6379";
  if (auto hp = SplitHostPort(addr)) {
    host = hp->host;
    port = hp->port;
  } else if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') {
    host = std::string(addr.substr(1, addr.size() - 2));
  }
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535)
    return Fail(fmt::format("redis: invalid address {:?}", std::string(addr)));
  if (host.empty()) host = "localhost";
  return std::pair{host, p};
}

// --- Lease ---

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), ctx_(std::move(other.ctx_)), healthy_(other.healthy_) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    ctx_ = std::move(other.ctx_);
    healthy_ = other.healthy_;
  }
  return *this;
}

Pool::Lease::~Lease() { giveBack(); }

void Pool::Lease::giveBack() {
  if (pool_ && ctx_) pool_->release(std::move(ctx_), healthy_);
  pool_ = nullptr;
}

// --- Breaker ---

Breaker::Breaker(BreakerSettings s, Logger log) : s_(std::move(s)), log_(std::move(log)), coolOff_(s_.coolOff) {
  if (!s_.clock) s_.clock = SystemMonoClock();
}

bool Breaker::Admit(bool& probe) {
  probe = false;
  if (s_.threshold <= 0) return true;
  std::lock_guard lk(mu_);
  if (!open_) return true;
  if (probing_ || s_.clock() < retryAt_) return false;
  probing_ = true;
  probe = true;
  return true;
}

void Breaker::Succeeded() {
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    failures_ = 0;
    if (open_) {
      open_ = false;
      probing_ = false;
      coolOff_ = s_.coolOff;
      closed = true;
    }
  }
  if (closed) {
    log_.Info("redis: store available again");
    notify(true);
  }
}

void Breaker::Skipped(bool probe) {
  if (!probe) return;
  std::lock_guard lk(mu_);
  probing_ = false;
}

bool Breaker::Failed(bool probe) {
  if (s_.threshold <= 0) return false;
  bool opened = false;
  std::chrono::milliseconds wait{};
  {
    std::lock_guard lk(mu_);
    if (open_) {
      if (!probe) return false;  // a call admitted before the breaker opened
      probing_ = false;
      coolOff_ = std::min(coolOff_ * 2, std::max(s_.maxCoolOff, s_.coolOff));
      retryAt_ = s_.clock() + coolOff_;
      return false;
    }
    if (++failures_ < s_.threshold) return false;
    open_ = true;
    opened = true;
    coolOff_ = s_.coolOff;
    retryAt_ = s_.clock() + coolOff_;
    wait = coolOff_;
  }
  if (opened) {
    log_.Warn("redis: store unavailable \xE2\x80\x94 failing fast",
              {{"failures", static_cast<int64_t>(s_.threshold)}, Millis("cool_off", wait)});
    notify(false);
  }
  return opened;
}

void Breaker::notify(bool available) {
  available_.store(available);
  if (AvailabilityObserver* o = observer_.load()) o->StoreAvailable(available);
}

// --- Pool ---

Pool::Pool(PoolSettings s) : s_(std::move(s)), breaker_(s_.breaker, s_.log) {
  if (s_.size == 0) s_.size = 1;
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<ContextPtr> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
  // idle's connections close here, outside the lock.
}

Result<ContextPtr> Pool::dial() {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(s_.connectTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((s_.connectTimeout.count() % 1000) * 1000);
  errno = 0;
  ContextPtr ctx(redisConnectWithTimeout(s_.host.c_str(), s_.port, tv));
  int savedErrno = errno;
  std::string where = fmt::format("redis connect {}", JoinHostPort(s_.host, static_cast<uint16_t>(s_.port)));
  if (!ctx || ctx->err) return Fail(contextError(where, ctx.get(), savedErrno));
  if (!setSocketTimeout(ctx->fd, SO_RCVTIMEO, s_.readTimeout) ||
      !setSocketTimeout(ctx->fd, SO_SNDTIMEO, s_.writeTimeout))
    return Fail(Error::FromErrno(where + ": set socket time-outs", errno));

  // Authenticate and pick the database in one round trip. The password is
  // never part of any message.
  std::vector<Command> setup;
  std::vector<std::string_view> what;
  if (!s_.password.empty()) {
    setup.push_back({"AUTH", s_.password});
    what.push_back("redis auth");
  }
  if (s_.db != 0) {
    setup.push_back({"SELECT", std::to_string(s_.db)});
    what.push_back("redis select");
  }
  if (setup.empty()) return ctx;
  auto replies = exchange(ctx.get(), setup, what.front(), s_.readTimeout);
  if (!replies) return Fail(replies.error());
  for (size_t i = 0; i < replies->size(); ++i) {
    const Reply& r = (*replies)[i];
    if (r.IsError()) return Fail(Error(fmt::format("{}: {}", what[i], r.str)));
  }
  return ctx;
}

Result<Pool::Lease> Pool::Acquire() {
  bool dialFailed = false;
  return acquire(dialFailed, false);
}

Result<Pool::Lease> Pool::acquire(bool& dialFailed, bool probe) {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + s_.poolWait;
  for (;;) {
    if (closed_) return Fail("redis: client is closed", ErrorKind::Closed);
    // A call waiting for a connection gives up once the breaker has opened
    // meanwhile, instead of taking a connection to a store that does not answer.
    if (!probe && !breaker_.Available()) return Fail("redis: store unavailable", ErrorKind::Unavailable);
    while (!idle_.empty()) {
      ContextPtr c = std::move(idle_.back());
      idle_.pop_back();
      if (idleHealthy(c->fd)) return leased(std::move(c));
      --open_;  // a stale connection: it closes as c leaves scope; look again
    }
    if (open_ < s_.size) {
      ++open_;
      lk.unlock();
      auto c = dial();
      if (!c) {
        lk.lock();
        --open_;
        lk.unlock();
        cv_.notify_one();
        dialFailed = true;
        return Fail(c.error());
      }
      lk.lock();
      // The breaker may have opened during the dial, too late to cut this one off.
      if (!probe && !breaker_.Available()) {
        --open_;
        lk.unlock();
        cv_.notify_one();
        return Fail("redis: store unavailable", ErrorKind::Unavailable);
      }
      return leased(std::move(*c));
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= s_.size &&
        !closed_)
      return Fail("redis: connection pool timeout", ErrorKind::Timeout);
  }
}

Pool::Lease Pool::leased(ContextPtr c) {
  onLease_.push_back(c->fd);
  return Lease(this, std::move(c));
}

void Pool::release(ContextPtr ctx, bool healthy) {
  {
    std::lock_guard lk(mu_);
    std::erase(onLease_, ctx->fd);
    if (healthy && !closed_) {
      idle_.push_back(std::move(ctx));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  // A discarded connection closes here, outside the lock.
}

Result<std::vector<Reply>> Pool::Do(std::span<const Command> cmds) {
  bool probe = false;
  if (!breaker_.Admit(probe)) return Fail("redis: store unavailable", ErrorKind::Unavailable);
  bool dialFailed = false;
  auto lease = acquire(dialFailed, probe);
  if (!lease) {
    // A closed pool or a wait for a busy one says nothing about the store.
    if (dialFailed)
      breaker_.Failed(probe);
    else
      breaker_.Skipped(probe);
    return Fail(lease.error());
  }
  auto replies = exchange(lease->Context(), cmds, "redis", s_.readTimeout);
  if (!replies) {
    lease->Discard();
    if (breaker_.Failed(probe)) {
      // The store stopped answering: calls still waiting on it fail now
      // (their sockets are shut down; a socket on lease is closed only after
      // it left onLease_ under the lock), and so do calls waiting for a
      // connection, instead of each waiting out its own time-out.
      std::lock_guard lk(mu_);
      for (int fd : onLease_)
        if (fd != lease->Context()->fd) ::shutdown(fd, SHUT_RDWR);
      cv_.notify_all();
    }
  } else {
    breaker_.Succeeded();
  }
  return replies;
}

Status FirstError(const Result<std::vector<Reply>>& r) {
  if (!r) return Fail(r.error());
  for (const Reply& reply : *r)
    if (reply.IsError()) return Fail(reply.AsError());
  return {};
}

Result<Reply> Pool::Call(const Command& cmd) {
  auto r = Do(std::span<const Command>(&cmd, 1));
  if (!r) return Fail(r.error());
  Reply& reply = r->front();
  if (reply.IsError()) return Fail(reply.AsError());
  return std::move(reply);
}

}  // namespace postwick::store
