#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/metrics.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "policy/engine.hpp"

namespace postwick::proxy {

// Settings of the proxy data path, defaults next to them.
struct Options {
  int64_t MaxConnections = 5000;                 // sessions at once; more are closed unanswered
  std::string SupportEmail = "postmaster@localhost";  // quoted in the refusals of blocked clients
  std::chrono::seconds IdleTimeout{300};         // no byte either way for this long ends a session
  std::chrono::seconds DialTimeout{30};          // bound of the upstream connect
  std::chrono::seconds ReplyTimeout{5};          // write deadline of a refusal reply
  std::size_t IOThreads = 2;                     // threads running the sockets
  std::size_t Workers = 20;                      // threads for store and engine calls; <= the store pool
  std::size_t WorkQueue = 5000;                  // calls that may wait for a worker; more fail as store errors
  std::string Inspection = "packet";             // "packet" or "stream", any letter case
  std::string StartTLS = "pass";                 // "pass", "count" or "strip", any letter case
};

// The transparent proxy: the listener, the accept loop and the sessions.
// Sessions are coroutines on one io_context run by IOThreads threads, each
// session on a strand of its own; their blocking store and engine calls run
// on a bounded worker pool. Start, Close and Port may be called from any
// thread; the engine and the metric set must outlive the proxy.
class Proxy {
 public:
  // Opens the transparent listener on listen (Part of start-up in proxy
  // mode). log is the daemon's main logger; sessions log through a child
  // with "component" = "session". Error: "transparent listen <listen>: <cause>".
  static Result<std::unique_ptr<Proxy>> New(const std::string& listen, policy::Engine& engine, api::Metrics& metrics,
                                            Logger log, Options opts);
  // Stops the io threads and the workers; sessions still running are dropped.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Starts the io threads and the accept loop.
  void Start();
  // Closes the listener, which ends the accept loop; sessions go on. A
  // second call has no effect.
  void Close();

  // The listener's port (useful after listening on port 0).
  uint16_t Port() const { return port_; }
  // Sessions holding a connection slot.
  int64_t Active() const { return active_.load(); }

  struct Impl;

 private:
  Proxy() = default;

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int64_t> active_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace postwick::proxy
