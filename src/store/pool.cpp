#include "store/pool.hpp"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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

struct ContextDeleter {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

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

}  // namespace

Error Reply::AsError() const {
  if (str.starts_with("NOSCRIPT")) return Error(str, ErrorKind::NoScript);
  return Error(str);
}

struct Pool::Conn {
  ContextPtr ctx;
};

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

Pool::Pool(PoolSettings s) : s_(std::move(s)) {
  if (s_.size == 0) s_.size = 1;
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<Conn*> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
  for (Conn* c : idle) delete c;
}

Result<Pool::Conn*> Pool::dial() {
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

  auto conn = std::make_unique<Conn>();
  conn->ctx = std::move(ctx);
  // Authenticate and pick the database in one round trip. The password is
  // never part of any message.
  std::vector<Command> setup;
  std::vector<std::string> what;
  if (!s_.password.empty()) {
    setup.push_back({"AUTH", s_.password});
    what.push_back("redis auth");
  }
  if (s_.db != 0) {
    setup.push_back({"SELECT", std::to_string(s_.db)});
    what.push_back("redis select");
  }
  if (setup.empty()) return conn.release();
  for (const Command& cmd : setup) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(conn->ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data());
  }
  for (size_t i = 0; i < setup.size(); ++i) {
    void* raw = nullptr;
    errno = 0;
    int rc = redisGetReply(conn->ctx.get(), &raw);
    savedErrno = errno;
    ReplyPtr r(static_cast<redisReply*>(raw));
    if (rc != REDIS_OK || !r) return Fail(contextError(what[i], conn->ctx.get(), savedErrno));
    if (r->type == REDIS_REPLY_ERROR)
      return Fail(Error(fmt::format("{}: {}", what[i], std::string_view(r->str, r->len))));
  }
  return conn.release();
}

Result<Pool::Conn*> Pool::acquire() {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + s_.poolWait;
  for (;;) {
    if (closed_) return Fail("redis: client is closed", ErrorKind::Closed);
    while (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      if (idleHealthy(c->ctx->fd)) return c;
      --open_;
      delete c;  // a stale connection: drop it and look again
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
      }
      return c;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= s_.size &&
        !closed_)
      return Fail("redis: connection pool timeout", ErrorKind::Timeout);
  }
}

void Pool::release(Conn* c, bool healthy) {
  {
    std::lock_guard lk(mu_);
    if (healthy && !closed_) {
      idle_.push_back(c);
      c = nullptr;
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  delete c;
}

Result<std::vector<Reply>> Pool::Do(std::span<const Command> cmds) {
  auto acquired = acquire();
  if (!acquired) return Fail(acquired.error());
  Conn* c = *acquired;
  redisContext* ctx = c->ctx.get();

  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Command& cmd : cmds) {
    argv.clear();
    lens.clear();
    for (const std::string& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      Error err = contextError("redis write", ctx, errno);
      release(c, false);
      return Fail(std::move(err));
    }
  }
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    errno = 0;
    int rc = redisGetReply(ctx, &raw);
    int savedErrno = errno;
    ReplyPtr r(static_cast<redisReply*>(raw));
    if (rc != REDIS_OK || !r) {
      Error err = contextError("redis", ctx, savedErrno);
      release(c, false);
      return Fail(std::move(err));
    }
    replies.push_back(decode(r.get()));
  }
  release(c, true);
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
