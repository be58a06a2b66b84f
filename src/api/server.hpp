#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/metrics.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace postwick::api {

// The store as the health check sees it: Ping succeeds while the store
// answers. The entry passes [&client] { return client->Ping(); }.
using PingFunc = std::function<Status()>;

// Settings a test or a special deployment may change.
struct ServerOptions {
  MonoClock clock = SystemMonoClock();                       // source of the uptime
  std::shared_ptr<prometheus::Registry> registry = nullptr;  // served at "/metrics"; null: DefaultRegistry()
  // Reading one whole request, from its first byte to the end of its body.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(10);
  // Writing one response.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // Waiting for the first byte of a request on a new or kept-alive connection.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
};

// The message of the error ListenAndServe returns after Shutdown (kind Shutdown).
inline constexpr std::string_view kServerClosed = "http: Server closed";

// True when err is what ListenAndServe returns after a Shutdown.
bool IsServerClosed(const Error& err);

// The health and metrics HTTP server: "/health", "/metrics" and a JSON
// "not found" for every other path. Every connection is a coroutine on the
// server's own event loop, which the thread calling ListenAndServe runs, so
// idle connections cost no thread; the store ping runs on a small pool of
// its own. Listen, ListenAndServe and Shutdown may be called from different
// threads; the handlers share only the ping function and the start time.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address (Go-style host:port: ":9090" is every address,
  // "[::1]:0" a free IPv6 loopback port). ListenAndServe calls it when it
  // has not been called yet; calling it first lets a caller learn Port().
  Status Listen();

  // Writes "API server listening" with "addr", binds unless Listen did, and
  // serves until Shutdown; then it returns the kServerClosed error. A bind
  // or accept failure is returned at once.
  Status ListenAndServe();

  // Stops listening, closes idle connections and waits until the requests in
  // progress are done and ListenAndServe has returned, or the deadline passes
  // (a Timeout error; the requests still end on their own time-outs).
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port; 0 before a successful Listen.
  int Port() const;
  const std::string& Addr() const;

  struct Impl;

 private:
  friend std::unique_ptr<Server> NewServer(std::string, PingFunc, Metrics*, Logger, ServerOptions);
  explicit Server(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// Builds the server for listenAddr; listens on nothing yet. metrics is held
// for the server's lifetime and may be null; log is the "api" logger.
std::unique_ptr<Server> NewServer(std::string listenAddr, PingFunc ping, Metrics* metrics, Logger log,
                                  ServerOptions opts = {});

}  // namespace postwick::api
