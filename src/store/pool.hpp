#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

struct redisContext;

namespace postwick::store {

// A decoded reply. Error replies are kept as replies here (a pipeline's
// commands succeed or fail one by one); Call turns them into errors.
struct Reply {
  enum class Type { Nil, Status, String, Integer, Array, Error };
  Type type = Type::Nil;
  std::string str;  // String, Status, Error
  long long integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }
  // The error reply as an Error (NOSCRIPT replies carry ErrorKind::NoScript).
  postwick::Error AsError() const;
};

// One command: its arguments, binary-safe.
using Command = std::vector<std::string>;

// Settings of the circuit breaker in front of the pool.
struct BreakerSettings {
  int threshold = 5;                          // consecutive failed exchanges that open it; 0: never opens
  std::chrono::milliseconds coolOff{2000};    // first wait before a probe
  std::chrono::milliseconds maxCoolOff{30000};  // the wait doubles up to this while probes fail
  MonoClock clock = SystemMonoClock();
};

struct PoolSettings {
  std::string host;
  int port = 6379;
  std::string password;  // empty: no AUTH
  int64_t db = 0;
  size_t size = 0;                                  // 0: one connection
  std::chrono::milliseconds connectTimeout{5000};   // to establish a connection
  std::chrono::milliseconds readTimeout{3000};      // for each reply
  std::chrono::milliseconds writeTimeout{3000};     // for each request
  std::chrono::milliseconds poolWait{4000};         // for a free connection
  BreakerSettings breaker;
  Logger log;                                       // the breaker's open and close lines
};

// Told when the store becomes unavailable (the breaker opens) and available
// again (it closes). Called on the thread whose call changed the state.
class AvailabilityObserver {
 public:
  virtual ~AvailabilityObserver() = default;
  virtual void StoreAvailable(bool available) = 0;
};

// Fails calls at once while the store keeps failing. Closed: calls pass and
// consecutive exchange failures (time-outs, refused or broken connections)
// are counted; the threshold-th opens it. Open: every call fails with an
// Unavailable error without touching the network until the cool-off has
// passed; then one call passes as a probe while the others still fail. A
// probe that succeeds closes the breaker; one that fails opens it again
// with twice the cool-off, up to maxCoolOff. Safe for any number of threads:
// the state sits under one mutex held only around memory operations.
class Breaker {
 public:
  Breaker(BreakerSettings s, Logger log);

  // Whether a call may go to the store now; probe tells whether it goes as
  // the probe of an open breaker. A true answer must be followed by exactly
  // one Succeeded, Failed or Skipped, given that probe.
  bool Admit(bool& probe);
  void Succeeded();
  // True when this failure opened the breaker.
  bool Failed(bool probe);
  // The call ended without reaching the store (closed or busy pool).
  void Skipped(bool probe);
  bool Available() const { return available_.load(); }
  // Receives every later change; nullptr detaches. Set once at start-up.
  void SetObserver(AvailabilityObserver* o) { observer_.store(o); }

 private:
  void notify(bool available);

  BreakerSettings s_;
  Logger log_;
  std::mutex mu_;
  int failures_ = 0;
  bool open_ = false;
  bool probing_ = false;
  std::chrono::milliseconds coolOff_;
  std::chrono::steady_clock::time_point retryAt_{};
  std::atomic<bool> available_{true};
  std::atomic<AvailabilityObserver*> observer_{nullptr};
};

struct ContextDeleter {
  void operator()(redisContext* c) const;
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// A bounded pool of blocking hiredis connections, made on demand. Any number
// of threads may call Do at once: each call holds one connection exclusively,
// through a Lease, from the first write to the last reply. A connection that
// saw a time-out or any I/O or protocol error is discarded instead of
// returned, since a late reply on it would be taken for the answer to the
// next command.
class Pool {
 public:
  // One connection taken from the pool. Move-only; its destructor gives the
  // connection back, or closes it once Discard was called (or the pool was
  // closed meanwhile). The pool must outlive its leases.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    redisContext* Context() const { return ctx_.get(); }
    // The connection is broken or out of step: close it instead of reusing it.
    void Discard() { healthy_ = false; }

   private:
    friend class Pool;
    Lease(Pool* pool, ContextPtr ctx) : pool_(pool), ctx_(std::move(ctx)) {}
    void giveBack();

    Pool* pool_ = nullptr;
    ContextPtr ctx_;
    bool healthy_ = true;
  };

  explicit Pool(PoolSettings s);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still open, or a new one while fewer than
  // size exist; otherwise waits up to poolWait for one to come back.
  Result<Lease> Acquire();

  // Sends the commands in one round trip and reads their replies in order.
  // Fails only when the exchange itself fails (no connection, I/O, time-out).
  Result<std::vector<Reply>> Do(std::span<const Command> cmds);
  // One command; an error reply becomes the error.
  Result<Reply> Call(const Command& cmd);

  // Frees the idle connections; connections on lease are freed when returned.
  void Close();

  Breaker& StoreBreaker() { return breaker_; }

 private:
  // Acquire; dialFailed tells a failed connect from a closed or busy pool.
  // probe: the call is the open breaker's probe, which waits on even while it is open.
  Result<Lease> acquire(bool& dialFailed, bool probe);
  Result<ContextPtr> dial();
  void release(ContextPtr ctx, bool healthy);
  // A lease of c, counted among the connections on lease; the caller holds mu_.
  Lease leased(ContextPtr c);

  PoolSettings s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ContextPtr> idle_;
  size_t open_ = 0;  // connections that exist, idle or on lease (or being dialled)
  std::vector<int> onLease_;  // sockets of the connections on lease
  bool closed_ = false;
  Breaker breaker_;
};

// The outcome of a pipeline: the failed exchange, or the first error reply.
Status FirstError(const Result<std::vector<Reply>>& r);

// "host:port" or "[v6]:port" into host and port; a missing port means 6379.
Result<std::pair<std::string, int>> ParseAddr(std::string_view addr);

}  // namespace postwick::store
