#include "api/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "common/addr.hpp"

namespace postwick::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJSONType = "application/json";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kMethodNotAllowedBody = R"({"error":"method not allowed"})";
constexpr std::string_view kNotFoundBody = R"({"error":"not found"})";

// Waits until fd is ready for events or the deadline passes. True when
// ready; a hang-up or socket error also counts, the next read or write
// reports it.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void socketAddr(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    port = ntohs(sa->sin6_port);
  }
  ip = buf;
}

// One accepted connection as the request parser reads and writes it.
// Reads are buffered; every read of a request shares one deadline, set when
// the request begins, and every write of a response shares one deadline, set
// by its first write. Used by one thread at a time.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, Clock::duration writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

  void BeginRequest(Clock::time_point readDeadline) {
    readDeadline_ = readDeadline;
    writeDeadline_.reset();
  }
  bool HasBuffered() const { return pos_ < len_; }

  bool is_readable() const override { return HasBuffered() || waitReady(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!HasBuffered()) {
      ssize_t n = recvUntilDeadline(buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + writeTimeout_;
    for (;;) {
      if (!waitReady(fd_, POLLOUT, *writeDeadline_)) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socketAddr(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddr(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point writeDeadline() const { return writeDeadline_.value_or(Clock::now() + writeTimeout_); }

  ssize_t recvUntilDeadline(char* dst, size_t size) {
    for (;;) {
      if (!waitReady(fd_, POLLIN, readDeadline_)) return -1;
      ssize_t n = ::recv(fd_, dst, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  int fd_;
  Clock::duration writeTimeout_;
  Clock::time_point readDeadline_{};
  std::optional<Clock::time_point> writeDeadline_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

bool ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

bool IsServerClosed(const Error& err) { return err.Is(ErrorKind::Shutdown) && err.Message() == kServerClosed; }

class HTTPServer;

struct Server::Impl {
  std::unique_ptr<HTTPServer> httpServer;
  PingFunc redis;
  Metrics* metrics;
  std::function<void(const httplib::Request&, httplib::Response&)> metricsHandler;
  Clock::time_point startTime;
  Logger log;

  std::string addr;
  MonoClock clock;
  std::shared_ptr<prometheus::Registry> registry;
  std::atomic<int> port{0};
  Clock::duration readTimeout;
  Clock::duration writeTimeout;

  // Lifecycle and the open connections, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  bool closed = false;   // Shutdown (or destruction) has begun
  bool serving = false;  // the accept loop is running
  std::unordered_map<int, bool> conns;  // fd -> a request is in progress

  void handleHealth(const httplib::Request& req, httplib::Response& res) const;
  void route(const httplib::Request& req, httplib::Response& res) const;
  static void notFound(httplib::Response& res);

  // Shuts the sockets of idle connections (all with all=true) so that
  // their threads wake and close them. Called under mu.
  void shutConnections(bool all);
};

// httplib's request parser and router with a connection loop of our own:
// it keeps track of every connection so that shutdown can close the idle
// ones at once instead of waiting out their keep-alive time.
class HTTPServer final : public httplib::Server {
 public:
  explicit HTTPServer(api::Server::Impl& owner) : owner_(owner) {}
  ~HTTPServer() override { CloseListener(); }

  // Closes the listening socket; the accept loop then ends after its
  // workers are done. Safe from any thread, before or while serving.
  void CloseListener() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override;

  // Marks the connection busy; false once shutdown has begun.
  bool beginRequest(int fd) {
    std::lock_guard lock(owner_.mu);
    if (owner_.closed) return false;
    owner_.conns[fd] = true;
    return true;
  }
  // Marks the connection idle; false once shutdown has begun.
  bool endRequest(int fd) {
    std::lock_guard lock(owner_.mu);
    owner_.conns[fd] = false;
    return !owner_.closed;
  }

  api::Server::Impl& owner_;
};

bool HTTPServer::process_and_close_socket(socket_t sock) {
  const auto accepted = Clock::now();
  bool ret = false;
  bool tracked = false;
  {
    std::lock_guard lock(owner_.mu);
    if (!owner_.closed) {
      owner_.conns.emplace(sock, false);
      tracked = true;
    }
  }
  if (tracked) {
    ConnStream strm(sock, owner_.writeTimeout);
    for (bool first = true;; first = false) {
      // The idle wait; a shutdown wakes it by shutting the socket.
      if (!strm.HasBuffered() && !waitReady(sock, POLLIN, Clock::now() + owner_.readTimeout)) break;
      if (!beginRequest(sock)) break;
      strm.BeginRequest((first ? accepted : Clock::now()) + owner_.readTimeout);
      bool connectionClosed = false;
      ret = process_request(strm, false, connectionClosed, nullptr);
      if (!endRequest(sock) || !ret || connectionClosed) break;
    }
    std::lock_guard lock(owner_.mu);
    owner_.conns.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

void Server::Impl::shutConnections(bool all) {
  for (auto& [fd, active] : conns) {
    if (all || !active) ::shutdown(fd, SHUT_RDWR);
  }
}

void Server::Impl::notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content(kNotFoundBody.data(), kNotFoundBody.size(), kJSONType);
}

void Server::Impl::handleHealth(const httplib::Request& req, httplib::Response& res) const {
  if (req.method != "GET") {
    res.status = 405;
    res.set_header("Allow", "GET");
    res.set_content(kMethodNotAllowedBody.data(), kMethodNotAllowedBody.size(), kJSONType);
    return;
  }
  Status ping = Fail("no store");
  if (redis) {
    try {
      ping = redis();
    } catch (const std::exception& e) {
      ping = Fail(e.what());
    }
  }
  const bool ok = ping.has_value();
  auto uptime = std::chrono::floor<std::chrono::seconds>(clock() - startTime).count();
  nlohmann::ordered_json doc;
  doc["status"] = ok ? "healthy" : "unhealthy";
  doc["uptime_s"] = std::max<decltype(uptime)>(uptime, 0);
  doc["redis_ok"] = ok;
  res.status = ok ? 200 : 503;
  res.set_content(doc.dump(), kJSONType);
}

void Server::Impl::route(const httplib::Request& req, httplib::Response& res) const {
  if (req.path == "/health") {
    handleHealth(req, res);
  } else if (req.path == "/metrics") {
    metricsHandler(req, res);
  } else {
    notFound(res);
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.closed = true;
  s.httpServer->CloseListener();
  s.shutConnections(true);
  s.cv.wait(lock, [&] { return !s.serving; });
}

int Server::Port() const { return impl_->port.load(); }
const std::string& Server::Addr() const { return impl_->addr; }

Status Server::Listen() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return Fail(std::string(kServerClosed), ErrorKind::Shutdown);
  if (s.bound) return {};

  const std::string ctx = "listen tcp " + s.addr;
  auto hp = SplitHostPort(s.addr);
  if (!hp) return Fail(ctx + ": missing port in address");
  auto port = parsePort(hp->port);
  if (!port) return Fail(ctx + ": invalid port \"" + hp->port + "\"");

  // An empty host means every address: the IPv6 wildcard takes IPv4 too
  // when the kernel has IPv6 at all.
  const bool wildcard = hp->host.empty();
  std::string host = hp->host;
  if (wildcard) host = ipv6Available() ? "::" : "0.0.0.0";
  s.httpServer->set_socket_options([wildcard](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int domain = 0;
    socklen_t len = sizeof domain;
    if (wildcard && ::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
      int no = 0;
      ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
  });

  errno = 0;
  int bound = *port == 0 ? s.httpServer->bind_to_any_port(host)
                         : (s.httpServer->bind_to_port(host, *port) ? *port : -1);
  if (bound < 0) {
    int err = errno;
    return Fail(Wrap(ctx, err != 0 ? Error::FromErrno("bind", err) : Error("no address to bind")));
  }
  s.bound = true;
  s.port.store(bound);
  return {};
}

Status Server::ListenAndServe() {
  Impl& s = *impl_;
  s.log.Info("API server listening", {{"addr", s.addr}});
  if (Status st = Listen(); !st) return st;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Fail(std::string(kServerClosed), ErrorKind::Shutdown);
    s.serving = true;
  }
  errno = 0;
  const bool clean = s.httpServer->listen_after_bind();
  const int err = errno;
  std::lock_guard lock(s.mu);
  s.serving = false;
  Status result;
  if (s.closed) {
    result = Fail(std::string(kServerClosed), ErrorKind::Shutdown);
  } else if (!clean && err != 0) {
    result = Fail(Wrap("serve " + s.addr, Error::FromErrno("accept", err)));
  } else {
    result = Fail("serve " + s.addr + ": listener closed");
  }
  s.cv.notify_all();
  return result;
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.closed = true;
  s.httpServer->CloseListener();
  s.shutConnections(false);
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
  s.metricsHandler = [registry = s.registry](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(prometheus::TextSerializer().Serialize(registry->Collect()), kExpositionType);
  };
  s.readTimeout = opts.readTimeout;
  s.writeTimeout = opts.writeTimeout;
  s.startTime = s.clock();

  s.httpServer = std::make_unique<HTTPServer>(s);
  HTTPServer& http = *s.httpServer;
  // The connection loop above enforces both time-outs; these also bound a
  // blocking socket call, and the keep-alive values are only advertised.
  http.set_read_timeout(opts.readTimeout);
  http.set_write_timeout(opts.writeTimeout);
  http.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(opts.readTimeout).count()));
  http.set_keep_alive_max_count(1000000);

  // Exact paths, every method: the routes are plain patterns with no
  // special characters, matched against the whole decoded path.
  const Server::Impl* self = &s;
  auto health = [self](const httplib::Request& req, httplib::Response& res) { self->handleHealth(req, res); };
  auto metricsRoute = [self](const httplib::Request& req, httplib::Response& res) { self->metricsHandler(req, res); };
  http.Get("/health", health).Get("/metrics", metricsRoute);
  http.Post("/health", health).Post("/metrics", metricsRoute);
  http.Put("/health", health).Put("/metrics", metricsRoute);
  http.Patch("/health", health).Patch("/metrics", metricsRoute);
  http.Delete("/health", health).Delete("/metrics", metricsRoute);
  http.Options("/health", health).Options("/metrics", metricsRoute);
  // Methods the router has no table for (CONNECT, TRACE, PRI) are routed here.
  httplib::Server::HandlerWithResponse preRouting = [self](const httplib::Request& req, httplib::Response& res) {
    static constexpr std::string_view kRouted[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (std::find(std::begin(kRouted), std::end(kRouted), req.method) != std::end(kRouted)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    self->route(req, res);
    return httplib::Server::HandlerResponse::Handled;
  };
  http.set_pre_routing_handler(std::move(preRouting));
  // Every path without a route ends here with the router's 404.
  httplib::Server::HandlerWithResponse onError = [](const httplib::Request&, httplib::Response& res) {
    if (res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
    Server::Impl::notFound(res);
    return httplib::Server::HandlerResponse::Handled;
  };
  http.set_error_handler(std::move(onError));

  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace postwick::api
