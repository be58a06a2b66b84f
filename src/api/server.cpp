#include "api/server.hpp"

#include <prometheus/text_serializer.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/addr.hpp"

namespace postwick::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kJSONType = "application/json";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kMethodNotAllowedBody = R"({"error":"method not allowed"})";
constexpr std::string_view kNotFoundBody = R"({"error":"not found"})";

// Bounds on one request. Neither route reads a body, so a small one will
// do; a request over either bound is refused and its connection closed.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// How much one read of a connection waiting for its next request asks for.
constexpr std::size_t kReadChunk = 4096;
// Threads that run store pings; each ping may block up to the store
// client's own time-outs.
constexpr int kPingThreads = 2;
// How long a connection refused for a bad or oversized request is read
// (and what comes discarded) before it is closed.
constexpr auto kRefusalLinger = std::chrono::seconds(1);
// Pause before accepting again when the process is out of descriptors or memory.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

Error systemError(std::string_view op, const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::FromErrno(op, ec.value());
  return Error(std::string(op) + ": " + ec.message());
}

Error closedError() { return Error(std::string(kServerClosed), ErrorKind::Shutdown); }

// The completion of a spawned coroutine: logs an exception that escaped it.
auto logEscaped(const Logger& log, std::string_view task) {
  return [log, message = "API " + std::string(task) + " ended by an exception"](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.Error(message, {Err(ex.what())});
    } catch (...) {
      log.Error(message, {Err("unknown exception")});
    }
  };
}

bool ipv6Available(asio::io_context& ioc) {
  tcp::socket probe(ioc);
  beast::error_code ec;
  probe.open(tcp::v6(), ec);
  return !ec;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target without its query, %XX escapes decoded (an
// escape that is not two hex digits stays as it is).
std::string requestPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int hi = -1;
    int lo = -1;
    if (target[i] == '%' && i + 2 < target.size() && (hi = hexValue(target[i + 1])) >= 0 &&
        (lo = hexValue(target[i + 2])) >= 0) {
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(target[i]);
    }
  }
  return path;
}

Response jsonResponse(http::status status, std::string body) {
  Response res(status, 11);
  res.set(http::field::content_type, kJSONType);
  res.body() = std::move(body);
  return res;
}

Response notFound() { return jsonResponse(http::status::not_found, std::string(kNotFoundBody)); }

// The answer to a request that could not be read whole, or nullopt when
// the connection just ends (the peer went away, or the read deadline passed).
std::optional<http::status> refusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() == beast::error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message && ec != http::error::need_more) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

}  // namespace

bool IsServerClosed(const Error& err) { return err.Is(ErrorKind::Shutdown) && err.Message() == kServerClosed; }

struct Server::Impl {
  // The HTTP server itself: the event loop that runs the listener and every
  // connection, and the listening socket.
  asio::io_context httpServer;
  tcp::acceptor acceptor{httpServer};
  PingFunc redis;
  Metrics* metrics = nullptr;
  std::function<Response()> metricsHandler;
  Clock::time_point startTime;
  Logger log;

  std::string addr;
  MonoClock clock;
  std::shared_ptr<prometheus::Registry> registry;
  std::atomic<int> port{0};
  Clock::duration readTimeout;
  Clock::duration writeTimeout;
  Clock::duration idleTimeout;
  // The store ping blocks for as long as the store client's time-outs
  // allow, so it runs here while the asking connection's coroutine awaits
  // the result: the event loop goes on serving every other connection.
  asio::thread_pool pingPool{kPingThreads};

  // Lifecycle, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  bool closed = false;   // Shutdown (or destruction) has begun
  bool serving = false;  // ListenAndServe is running the event loop

  // One open connection. busy runs from the first byte of a request until
  // its response is written.
  struct Conn {
    beast::tcp_stream stream;
    bool busy = false;
  };
  // Touched only on the event loop's thread.
  std::unordered_set<Conn*> conns;
  bool stopping = false;  // no new connections or requests are taken
  std::optional<Error> acceptError;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConn(tcp::socket socket);
  asio::awaitable<Response> route(const Request& req);
  asio::awaitable<Response> handleHealth(const Request& req);
  asio::awaitable<Status> ping();
  Status pingNow() const;

  // On the event loop: stops accepting and closes the idle connections
  // (every connection with all); a connection with a request in progress
  // closes once its response is written.
  void stopServing(bool all);
};

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (stopping) co_return;
    if (!ec) {
      asio::co_spawn(httpServer, serveConn(std::move(socket)), logEscaped(log, "connection"));
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      asio::steady_timer pause(httpServer, kAcceptRetryPause);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    acceptError = Wrap("serve " + addr, systemError("accept", ec));
    stopServing(false);
    co_return;
  }
}

asio::awaitable<void> Server::Impl::serveConn(tcp::socket socket) {
  Conn conn{beast::tcp_stream(std::move(socket))};
  conns.insert(&conn);
  struct Untrack {
    Impl& s;
    Conn* c;
    ~Untrack() { s.conns.erase(c); }
  } untrack{*this, &conn};

  beast::flat_buffer buf;
  beast::error_code ec;
  while (!stopping) {
    // Wait for the first byte of the next request, unless it came already.
    if (buf.size() == 0) {
      conn.stream.expires_after(idleTimeout);
      auto [rec, n] = co_await conn.stream.async_read_some(buf.prepare(kReadChunk), kAsTuple);
      if (rec || stopping) co_return;
      buf.commit(n);
    }
    conn.busy = true;

    // One deadline for the whole request, headers and body.
    conn.stream.expires_after(readTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    std::tie(ec, std::ignore) = co_await http::async_read_header(conn.stream, buf, parser, kAsTuple);
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed(http::status::continue_, 11);
        std::tie(ec, std::ignore) = co_await http::async_write(conn.stream, proceed, kAsTuple);
      }
      if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(conn.stream, buf, parser, kAsTuple);
    }

    Response res;
    bool head = false;
    bool refused = false;
    if (ec) {
      auto refusal = refusalFor(ec);
      if (!refusal) co_return;
      refused = true;
      res = Response(*refusal, 11);
      res.keep_alive(false);
    } else {
      Request req = parser.release();
      head = req.method() == http::verb::head;
      res = co_await route(req);
      res.version(req.version());
      res.keep_alive(req.keep_alive() && !stopping);
    }
    res.prepare_payload();

    conn.stream.expires_after(writeTimeout);
    http::response_serializer<http::string_body> sr(res);
    if (head) {
      std::tie(ec, std::ignore) = co_await http::async_write_header(conn.stream, sr, kAsTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(conn.stream, sr, kAsTuple);
    }
    conn.busy = false;
    if (ec) co_return;
    if (refused) {
      // The rest of the request is read and dropped for a while: closing
      // with it unread would reset the connection under the refusal.
      conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      conn.stream.expires_after(kRefusalLinger);
      while (!ec) std::tie(ec, std::ignore) = co_await conn.stream.async_read_some(buf.prepare(kReadChunk), kAsTuple);
      co_return;
    }
    if (!res.keep_alive()) break;
  }
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<Response> Server::Impl::route(const Request& req) {
  const std::string path = requestPath(req.target());
  if (path == "/health") co_return co_await handleHealth(req);
  if (path == "/metrics") co_return metricsHandler();
  co_return notFound();
}

asio::awaitable<Response> Server::Impl::handleHealth(const Request& req) {
  if (req.method_string() != "GET") {
    Response res = jsonResponse(http::status::method_not_allowed, std::string(kMethodNotAllowedBody));
    res.set(http::field::allow, "GET");
    co_return res;
  }
  const bool ok = (co_await ping()).has_value();
  auto uptime = std::chrono::floor<std::chrono::seconds>(clock() - startTime).count();
  nlohmann::ordered_json doc;
  doc["status"] = ok ? "healthy" : "unhealthy";
  doc["uptime_s"] = std::max<decltype(uptime)>(uptime, 0);
  doc["redis_ok"] = ok;
  co_return jsonResponse(ok ? http::status::ok : http::status::service_unavailable, doc.dump());
}

asio::awaitable<Status> Server::Impl::ping() {
  co_return co_await asio::co_spawn(
      pingPool, [this]() -> asio::awaitable<Status> { co_return pingNow(); }, asio::use_awaitable);
}

Status Server::Impl::pingNow() const {
  if (!redis) return Fail("no store");
  try {
    return redis();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

void Server::Impl::stopServing(bool all) {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  for (Conn* c : conns) {
    if (all || !c->busy) c->stream.close();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.closed = true;
  if (s.serving) {
    asio::post(s.httpServer, [&s] { s.stopServing(true); });
    s.cv.wait(lock, [&] { return !s.serving; });
  }
}

int Server::Port() const { return impl_->port.load(); }
const std::string& Server::Addr() const { return impl_->addr; }

Status Server::Listen() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return Fail(closedError());
  if (s.bound) return {};

  const std::string ctx = "listen tcp " + s.addr;
  auto hp = SplitHostPort(s.addr);
  if (!hp) return Fail(ctx + ": missing port in address");
  auto port = parsePort(hp->port);
  if (!port) return Fail(ctx + ": invalid port \"" + hp->port + "\"");

  // An empty host means every address: the IPv6 wildcard takes IPv4 too
  // when the kernel has IPv6 at all. A name is bound at its first address
  // that takes the port.
  const bool wildcard = hp->host.empty();
  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  if (wildcard) {
    endpoints.emplace_back(ipv6Available(s.httpServer) ? tcp::v6() : tcp::v4(), *port);
  } else if (auto ip = asio::ip::make_address(hp->host, ec); !ec) {
    endpoints.emplace_back(ip, *port);
  } else {
    tcp::resolver resolver(s.httpServer);
    auto found = resolver.resolve(hp->host, hp->port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail(Wrap(ctx, Error("lookup " + hp->host + ": " + ec.message())));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }

  Error last("no address to bind");
  for (const tcp::endpoint& ep : endpoints) {
    tcp::acceptor& a = s.acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
      last = systemError("socket", ec);
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (wildcard && ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last = systemError("bind", ec);
      a.close(ec);
      continue;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = systemError("listen", ec);
      a.close(ec);
      continue;
    }
    s.bound = true;
    s.port.store(a.local_endpoint(ec).port());
    return {};
  }
  return Fail(Wrap(ctx, last));
}

Status Server::ListenAndServe() {
  Impl& s = *impl_;
  s.log.Info("API server listening", {{"addr", s.addr}});
  if (Status st = Listen(); !st) return st;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Fail(closedError());
    s.serving = true;
  }
  asio::co_spawn(s.httpServer, s.acceptLoop(), logEscaped(s.log, "accept loop"));
  // Runs until the listener and every connection have ended. A handler
  // that throws leaves the loop able to go on, so it does.
  for (;;) {
    try {
      s.httpServer.run();
      break;
    } catch (const std::exception& e) {
      s.log.Error("API event loop handler ended by an exception", {Err(e.what())});
    }
  }

  std::lock_guard lock(s.mu);
  s.serving = false;
  s.cv.notify_all();
  if (s.closed) return Fail(closedError());
  if (s.acceptError) return Fail(*s.acceptError);
  return Fail("serve " + s.addr + ": listener closed");
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.closed = true;
  if (!s.serving) {
    // No event loop runs: the listener, if any, is this thread's to close.
    beast::error_code ec;
    s.acceptor.close(ec);
    return {};
  }
  asio::post(s.httpServer, [&s] { s.stopServing(false); });
  if (!s.cv.wait_until(lock, deadline, [&] { return !s.serving; })) {
    return Fail("api server shutdown: deadline passed with requests in progress", ErrorKind::Timeout);
  }
  return {};
}

std::unique_ptr<Server> NewServer(std::string listenAddr, PingFunc ping, Metrics* metrics, Logger log,
                                  ServerOptions opts) {
  auto impl = std::make_unique<Server::Impl>();
  Server::Impl& s = *impl;
  s.addr = std::move(listenAddr);
  s.clock = opts.clock ? std::move(opts.clock) : SystemMonoClock();
  s.registry = opts.registry ? std::move(opts.registry) : DefaultRegistry();
  s.redis = std::move(ping);
  s.metrics = metrics;
  s.log = std::move(log);
  // The exposition of everything registered, whatever the request's method.
  s.metricsHandler = [registry = s.registry] {
    Response res(http::status::ok, 11);
    res.set(http::field::content_type, kExpositionType);
    res.body() = prometheus::TextSerializer().Serialize(registry->Collect());
    return res;
  };
  s.readTimeout = opts.readTimeout;
  s.writeTimeout = opts.writeTimeout;
  s.idleTimeout = opts.idleTimeout;
  s.startTime = s.clock();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace postwick::api
