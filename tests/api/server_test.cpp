#include "api/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <prometheus/counter.h>
#include <thread>

#include "support/redis_server.hpp"

namespace postwick::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A response as the test client read it.
struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;

  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// A small HTTP/1.1 client on an event loop of its own. By default every
// request goes on a connection of its own that the server is asked to
// close; with KeepAlive one connection carries the requests while it stays
// open. Each step (connect, write, read) gives up after the limit.
class HTTPClient {
 public:
  HTTPClient(std::string host, int port, Clock::duration limit = 15s)
      : host_(std::move(host)), port_(port), limit_(limit) {}

  void KeepAlive(bool on) { keepAlive_ = on; }
  std::optional<Reply> Get(std::string target) { return Send("GET", std::move(target)); }
  std::optional<Reply> Post(std::string target, std::string body, std::string contentType) {
    return Send("POST", std::move(target), std::move(body), std::move(contentType));
  }

  std::optional<Reply> Send(std::string_view method, std::string target, std::string body = "",
                            std::string contentType = "") {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, host_);
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    req.body() = std::move(body);
    req.keep_alive(keepAlive_);
    req.prepare_payload();
    error_.clear();
    std::optional<Reply> reply;
    asio::co_spawn(ioc_, exchange(std::move(req)), [&](std::exception_ptr e, std::optional<Reply> r) {
      if (e) error_ = "exchange ended by an exception";
      reply = std::move(r);
    });
    ioc_.restart();
    ioc_.run();
    return reply;
  }

  // Why the last request got no reply.
  const std::string& LastError() const { return error_; }

 private:
  asio::awaitable<std::optional<Reply>> exchange(http::request<http::string_body> req) {
    if (!stream_) {
      stream_.emplace(ioc_);
      buf_.clear();
      stream_->expires_after(limit_);
      const tcp::endpoint server(asio::ip::make_address(host_), static_cast<uint16_t>(port_));
      auto [ec] = co_await stream_->async_connect(server, kAsTuple);
      if (ec) co_return fail("connect", ec);
    }
    stream_->expires_after(limit_);
    auto [wec, wn] = co_await http::async_write(*stream_, req, kAsTuple);
    if (wec) co_return fail("write", wec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    if (req.method() == http::verb::head) parser.skip(true);
    stream_->expires_after(limit_);
    auto [rec, rn] = co_await http::async_read(*stream_, buf_, parser, kAsTuple);
    if (rec) co_return fail("read", rec);
    auto res = parser.release();
    if (!res.keep_alive()) stream_.reset();
    co_return Reply{static_cast<int>(res.result_int()), static_cast<const http::fields&>(res), std::move(res.body())};
  }

  std::optional<Reply> fail(std::string_view step, const beast::error_code& ec) {
    error_ = std::string(step) + ": " + ec.message();
    stream_.reset();
    return std::nullopt;
  }

  std::string host_;
  int port_;
  Clock::duration limit_;
  bool keepAlive_ = false;
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buf_;
  std::string error_;
};

// A real PING over a fresh hiredis connection, with the store client's
// 3-second connect, read and write time-outs.
Status RedisPing(const std::string& host, int port) {
  timeval tv{3, 0};
  std::unique_ptr<redisContext, decltype(&redisFree)> ctx(redisConnectWithTimeout(host.c_str(), port, tv), redisFree);
  if (!ctx) return Fail("redis connect: out of memory");
  if (ctx->err) return Fail(std::string("redis connect: ") + ctx->errstr);
  redisSetTimeout(ctx.get(), tv);
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
      static_cast<redisReply*>(redisCommand(ctx.get(), "PING")), freeReplyObject);
  if (!reply) return Fail(std::string("redis ping: ") + ctx->errstr);
  if (reply->type != REDIS_REPLY_STATUS || std::string(reply->str, reply->len) != "PONG") {
    return Fail("redis ping: unexpected reply");
  }
  return {};
}

// A monotonic clock the test moves by hand.
struct FakeClock {
  Clock::time_point base = Clock::now();
  std::shared_ptr<std::atomic<int64_t>> offsetNs = std::make_shared<std::atomic<int64_t>>(0);
  MonoClock Source() const {
    return [base = base, off = offsetNs] { return base + std::chrono::nanoseconds(off->load()); };
  }
  void Advance(Clock::duration d) { offsetNs->fetch_add(std::chrono::nanoseconds(d).count()); }
};

// A server listening on a free port, serving on a thread of its own until
// the end of the test, when it is shut down and must report "closed".
class Running {
 public:
  Running(std::string addr, PingFunc ping, ServerOptions opts = {}, Logger log = Logger())
      : registry_(opts.registry ? opts.registry
                                : std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)),
        metrics_(NewMetricsWithRegistry(*registry_)) {
    opts.registry = registry_;
    server_ = NewServer(std::move(addr), std::move(ping), metrics_.get(), std::move(log), std::move(opts));
    Status st = server_->Listen();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    served_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
  }
  ~Running() {
    if (!stopped_) Stop();
  }
  void Stop() {
    stopped_ = true;
    Status st = server_->Shutdown(Clock::now() + 20s);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    Status served = served_.get();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(IsServerClosed(served.error())) << served.error().Message();
  }

  Server& server() { return *server_; }
  Metrics& metrics() { return *metrics_; }
  int Port() const { return server_->Port(); }
  HTTPClient Client(const std::string& host = "127.0.0.1") const { return HTTPClient(host, Port()); }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<Server> server_;
  std::future<Status> served_;
  bool stopped_ = false;
};

// Sends raw bytes and reads until the server closes the connection.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new testing::RedisServer();
    redis_->Start();
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    if (!redisUp_) {
      redis_->Start();
      redisUp_ = true;
    }
  }
  static PingFunc StorePing() {
    int port = redis_->Port();
    return [port] { return RedisPing("127.0.0.1", port); };
  }
  static void StopRedis() {
    redis_->Stop();
    redisUp_ = false;
  }

  static testing::RedisServer* redis_;
  static bool redisUp_;
};
testing::RedisServer* ServerTest::redis_ = nullptr;
bool ServerTest::redisUp_ = true;

TEST_F(ServerTest, HealthWithStoreUpCountsWholeSecondsOfUptime) {
  FakeClock clock;
  ServerOptions opts;
  opts.clock = clock.Source();
  Running srv("127.0.0.1:0", StorePing(), opts);
  auto cli = srv.Client();

  auto res = cli.Get("/health");
  ASSERT_TRUE(res) << cli.LastError();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({"status":"healthy","uptime_s":0,"redis_ok":true})");

  clock.Advance(15900ms);
  res = cli.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"status":"healthy","uptime_s":15,"redis_ok":true})");

  clock.Advance(100ms);
  res = cli.Get("/health?verbose=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"status":"healthy","uptime_s":16,"redis_ok":true})");
}

TEST_F(ServerTest, HealthWithStoreDownAnswers503AndRecovers) {
  Running srv("127.0.0.1:0", StorePing());
  auto cli = srv.Client();
  StopRedis();
  auto res = cli.Get("/health");
  ASSERT_TRUE(res) << cli.LastError();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  auto doc = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(doc.dump(), res->body);  // compact
  EXPECT_EQ(doc["status"], "unhealthy");
  EXPECT_EQ(doc["redis_ok"], false);
  EXPECT_TRUE(doc["uptime_s"].is_number_integer());

  redis_->Start();
  redisUp_ = true;
  res = cli.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A store that accepts connections but never answers: the health request
// still gets its answer once the ping's own read time-out has passed.
TEST_F(ServerTest, HealthWithSilentStoreAnswersAfterPingTimeouts) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int silentPort = ntohs(sa.sin_port);

  Running srv("127.0.0.1:0", [silentPort] { return RedisPing("127.0.0.1", silentPort); });
  auto cli = srv.Client();
  auto res = cli.Get("/health");
  ::close(lfd);
  ASSERT_TRUE(res) << cli.LastError();
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find(R"("status":"unhealthy")"), std::string::npos);
  EXPECT_NE(res->body.find(R"("redis_ok":false})"), std::string::npos);
}

TEST_F(ServerTest, HealthTreatsAThrowingPingAsDown) {
  Running srv("127.0.0.1:0", []() -> Status { throw std::runtime_error("boom"); });
  auto res = srv.Client().Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find(R"("redis_ok":false)"), std::string::npos);
}

// Every method but GET is refused on "/health" without asking the store.
TEST_F(ServerTest, HealthRefusesEveryMethodButGet) {
  std::atomic<int> pings{0};
  Running srv("127.0.0.1:0", [&pings] {
    ++pings;
    return Status{};
  });
  constexpr std::string_view kRefusal = R"({"error":"method not allowed"})";
  ASSERT_EQ(kRefusal.size(), 30u);
  struct Case {
    std::string method;
    std::string rest;  // the headers after Host, the blank line and the body
  };
  const std::string kNoBody = "\r\n";
  const std::string kWithBody = "Content-Length: 3\r\n\r\nabc";
  for (const Case& c :
       {Case{"HEAD", kNoBody}, Case{"POST", kWithBody}, Case{"PUT", kWithBody}, Case{"PATCH", kWithBody},
        Case{"DELETE", kWithBody}, Case{"OPTIONS", kNoBody}, Case{"TRACE", kNoBody},
        // No body and no Content-Length: a request without a body.
        Case{"POST", kNoBody}, Case{"POST", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        Case{"FOO", kNoBody}}) {
    const std::string& method = c.method;
    SCOPED_TRACE(method + " " + c.rest);
    // A body on the request must not confuse the next request on the connection.
    std::string raw = method + " /health HTTP/1.1\r\nHost: x\r\n" + c.rest;
    std::string out = RawExchange(srv.Port(), raw + "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(out.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << out;
    auto head = out.substr(0, out.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nAllow: GET"), std::string::npos) << out;
    EXPECT_NE(head.find("\r\nContent-Type: application/json"), std::string::npos) << out;
    EXPECT_NE(head.find("\r\nContent-Length: 30"), std::string::npos) << out;
    auto second = out.find("HTTP/1.1 404 Not Found\r\n");
    ASSERT_NE(second, std::string::npos) << out;
    std::string first = out.substr(0, second);
    std::string body = first.substr(first.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, method == "HEAD" ? "" : std::string(kRefusal));
  }
  auto res = srv.Client().Post("/health", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->Header("Allow"), "GET");
  EXPECT_EQ(res->body, kRefusal);
  EXPECT_EQ(pings.load(), 0);
}

TEST_F(ServerTest, EveryOtherPathIsNotFound) {
  Running srv("127.0.0.1:0", [] { return Status{}; });
  auto cli = srv.Client();
  constexpr std::string_view kBody = R"({"error":"not found"})";
  ASSERT_EQ(kBody.size(), 21u);
  for (const char* path : {"/", "/health/", "/metrics/", "/healthz", "/Health", "/x/health", "/nope?a=b"}) {
    SCOPED_TRACE(path);
    auto get = cli.Get(path);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
    EXPECT_EQ(get->Header("Content-Type"), "application/json");
    EXPECT_EQ(get->body, kBody);
    auto post = cli.Post(path, "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
    EXPECT_EQ(post->body, kBody);
  }
  for (const std::string method : {"DELETE", "FOO"}) {
    std::string out = RawExchange(srv.Port(), method + " /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), kBody);
  }
}

TEST_F(ServerTest, MetricsServesTheRegistryBeforeAndAfterFirstUse) {
  Running srv("127.0.0.1:0", [] { return Status{}; });
  auto cli = srv.Client();
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  EXPECT_EQ(res->body,
            "# HELP postwick_connections_active Currently active proxy connections\n"
            "# TYPE postwick_connections_active gauge\n"
            "postwick_connections_active 0\n");

  srv.metrics().ConnectionsTotal.WithLabelValues("cust-1", kResultCooldown).Increment();
  srv.metrics().ConnectionsActive.Increment();
  res = cli.Post("/metrics", "", "text/plain");  // any method
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            "# HELP postwick_connections_total Total SMTP connections by customer and result\n"
            "# TYPE postwick_connections_total counter\n"
            "postwick_connections_total{customer_id=\"cust-1\",result=\"cooldown\"} 1\n"
            "# HELP postwick_connections_active Currently active proxy connections\n"
            "# TYPE postwick_connections_active gauge\n"
            "postwick_connections_active 1\n");
}

TEST_F(ServerTest, MetricsDefaultsToTheProcessWideRegistry) {
  auto& family =
      prometheus::BuildCounter().Name("api_test_default_total").Help("served from the default registry").Register(
          *DefaultRegistry());
  family.Add({}).Increment(3);
  auto server = NewServer("127.0.0.1:0", [] { return Status{}; }, nullptr, Logger());
  ASSERT_TRUE(server->Listen());
  auto served = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  HTTPClient cli("127.0.0.1", server->Port());
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("api_test_default_total 3\n"), std::string::npos) << res->body;
  ASSERT_TRUE(server->Shutdown(Clock::now() + 20s));
  EXPECT_TRUE(IsServerClosed(served.get().error()));
}

// The same requests over IPv4, IPv6 and the every-address form.
class ServerAddressTest : public ::testing::TestWithParam<std::pair<std::string, std::vector<std::string>>> {};

TEST_P(ServerAddressTest, ServesOnTheGivenAddress) {
  const auto& [addr, clientHosts] = GetParam();
  Running srv(addr, [] { return Status{}; });
  EXPECT_GT(srv.Port(), 0);
  for (const auto& host : clientHosts) {
    SCOPED_TRACE(host);
    auto cli = srv.Client(host);
    auto res = cli.Get("/health");
    ASSERT_TRUE(res) << cli.LastError();
    EXPECT_EQ(res->status, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ServerAddressTest,
                         ::testing::Values(std::make_pair(std::string("127.0.0.1:0"),
                                                          std::vector<std::string>{"127.0.0.1"}),
                                           std::make_pair(std::string("[::1]:0"), std::vector<std::string>{"::1"}),
                                           std::make_pair(std::string(":0"),
                                                          std::vector<std::string>{"127.0.0.1", "::1"})));

TEST_F(ServerTest, ListenAndServeLogsTheAddress) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Logger root(fds[1], LogLevel::Info);
    Running srv("127.0.0.1:0", [] { return Status{}; }, {}, root.With("component", "api"));
    // The record is written before the accept loop starts; a request proves that it has.
    ASSERT_TRUE(srv.Client().Get("/health"));
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  auto line = nlohmann::ordered_json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["component"], "api");
  EXPECT_EQ(line["addr"], "127.0.0.1:0");
  EXPECT_EQ(line["message"], "API server listening");
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // nothing else is logged
}

// A listen failure comes back from ListenAndServe at once as an error that
// is not the "closed" result.
TEST(ServerListen, FailuresAreReturned) {
  // Held the way a second copy of a server with shared-port options would hold it.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string addr;
    std::string message;
  };
  for (const Case& c : {Case{"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: Address already in use"},
                        Case{":" + port, "listen tcp :" + port + ": bind: Address already in use"},
                        Case{"9090", "listen tcp 9090: missing port in address"},
                        Case{"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
                        Case{"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port \"70000\""},
                        Case{"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"}}) {
    SCOPED_TRACE(c.addr);
    auto server = NewServer(c.addr, [] { return Status{}; }, nullptr, Logger());
    auto served = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
    if (served.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "serving on an address that should have failed";
      server->Shutdown(Clock::now() + 5s);
    }
    Status st = served.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(IsServerClosed(st.error()));
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(server->Port(), 0);
  }
  ::close(taken);
}

TEST(ServerLifecycle, ShutdownBeforeServingMakesListenAndServeReturnClosed) {
  auto server = NewServer("127.0.0.1:0", [] { return Status{}; }, nullptr, Logger());
  ASSERT_TRUE(server->Listen());
  ASSERT_TRUE(server->Shutdown(Clock::now() + 1s));
  Status st = server->ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsServerClosed(st.error()));
  EXPECT_EQ(st.error().Message(), "http: Server closed");
  EXPECT_FALSE(server->Listen().has_value());

  auto never = NewServer("127.0.0.1:0", [] { return Status{}; }, nullptr, Logger());
  ASSERT_TRUE(never->Shutdown(Clock::now() + 1s));
  st = never->ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsServerClosed(st.error()));
}

// An idle kept-alive connection does not hold the shutdown up: it is closed
// at once, while a request in progress is waited for.
TEST(ServerLifecycle, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> block{false};
  Running srv("127.0.0.1:0", [&]() -> Status {
    if (block.load()) {
      entered.count_down();
      released.wait();
    }
    return {};
  });

  // An idle keep-alive connection; the idle time-out would keep it 10 s.
  auto idle = srv.Client();
  idle.KeepAlive(true);
  ASSERT_TRUE(idle.Get("/health"));

  block = true;
  auto inProgress = std::async(std::launch::async, [&] { return srv.Client().Get("/health"); });
  entered.wait();

  // The request in progress outlives a short deadline...
  Status st = srv.server().Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::Timeout)) << st.error().Message();
  // ...and is answered once it completes; the server then stops serving.
  release.set_value();
  auto res = inProgress.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Well within the 10-second keep-alive wait of the idle connection.
  EXPECT_TRUE(srv.server().Shutdown(Clock::now() + 5s).has_value());
  EXPECT_FALSE(srv.Client().Get("/health"));
  srv.Stop();
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

bool ClosedByServer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads until the server closes the connection; false when the receive
// time-out passed first.
bool ReadUntilClosed(int fd, std::string& got) {
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  return n == 0;
}

// One deadline covers the reading of a whole request: a client that
// trickles its headers is cut off although every single read is quick.
TEST(ServerTimeouts, ReadTimeoutBoundsTheWholeRequest) {
  ServerOptions opts;
  opts.readTimeout = 500ms;
  Running srv("127.0.0.1:0", [] { return Status{}; }, opts);

  // Trickle a header byte every 50 ms: each read is quick, the request never ends.
  int slow = ConnectLoopback(srv.Port());
  std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  ::send(slow, start.data(), start.size(), MSG_NOSIGNAL);
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {  // up to 5 s, ten times the time-out
    std::this_thread::sleep_for(50ms);
    cut = ClosedByServer(slow) || ::send(slow, "a", 1, MSG_NOSIGNAL) < 0;
  }
  EXPECT_TRUE(cut);
  ::close(slow);
}

// A connection that sends nothing, before its first request or after an
// answered one, is closed once the idle time-out passes.
TEST(ServerTimeouts, IdleTimeoutClosesIdleConnections) {
  ServerOptions opts;
  opts.idleTimeout = 500ms;
  Running srv("127.0.0.1:0", [] { return Status{}; }, opts);

  int silent = ConnectLoopback(srv.Port());
  std::string got;
  EXPECT_TRUE(ReadUntilClosed(silent, got)) << "the server did not close the silent connection";
  EXPECT_EQ(got, "");
  ::close(silent);

  int idle = ConnectLoopback(srv.Port());
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(idle, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadUntilClosed(idle, got)) << "the server did not close the idle connection";
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  ::close(idle);
}

// Connections on an event loop of the test's own, opened and then left
// idle: every other one first gets an answer to a kept-alive health
// request, the rest never send a byte. Each step gives up after the limit.
class IdleConnections {
 public:
  IdleConnections(int port, int count, Clock::duration limit) : limit_(limit) {
    for (int i = 0; i < count; ++i) {
      streams_.push_back(std::make_unique<beast::tcp_stream>(ioc_));
      asio::co_spawn(ioc_, open(*streams_.back(), port, i % 2 == 1), [this](std::exception_ptr e, bool ok) {
        if (!e && ok) ++open_;
      });
    }
    ioc_.run();
  }

  // How many were set up as meant.
  int Open() const { return open_; }

  // Waits for the server to close each one; how many it closed.
  int ClosedByServer() {
    int closed = 0;
    for (auto& s : streams_) {
      asio::co_spawn(ioc_, seesEOF(*s), [&closed](std::exception_ptr e, bool eof) {
        if (!e && eof) ++closed;
      });
    }
    ioc_.restart();
    ioc_.run();
    return closed;
  }

 private:
  asio::awaitable<bool> open(beast::tcp_stream& s, int port, bool request) {
    s.expires_after(limit_);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kAsTuple);
    if (ec || !request) co_return !ec;
    http::request<http::empty_body> req(http::verb::get, "/health", 11);
    req.set(http::field::host, "x");
    req.keep_alive(true);
    s.expires_after(limit_);
    auto [wec, wn] = co_await http::async_write(s, req, kAsTuple);
    if (wec) co_return false;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    s.expires_after(limit_);
    auto [rec, rn] = co_await http::async_read(s, buf, res, kAsTuple);
    co_return !rec && res.result_int() == 200 && res.keep_alive();
  }

  asio::awaitable<bool> seesEOF(beast::tcp_stream& s) {
    char c;
    s.expires_after(limit_);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kAsTuple);
    co_return ec == asio::error::eof;
  }

  Clock::duration limit_;
  asio::io_context ioc_;
  std::vector<std::unique_ptr<beast::tcp_stream>> streams_;
  int open_ = 0;
};

// Idle connections hold nothing that other requests need: with 200 of them
// open, a health request is answered, and a shutdown closes them all
// rather than waiting out their idle time-out.
TEST(ServerConnections, ManyIdleConnectionsStallNeitherHealthNorShutdown) {
  constexpr int kIdle = 200;
  ServerOptions opts;
  opts.idleTimeout = 60s;  // longer than the shutdown deadline below
  Running srv("127.0.0.1:0", [] { return Status{}; }, opts);

  IdleConnections idle(srv.Port(), kIdle, 5s);
  ASSERT_EQ(idle.Open(), kIdle);

  HTTPClient cli("127.0.0.1", srv.Port(), 5s);
  auto res = cli.Get("/health");
  ASSERT_TRUE(res) << cli.LastError();
  EXPECT_EQ(res->status, 200);

  srv.Stop();  // a 20-second deadline
  EXPECT_EQ(idle.ClosedByServer(), kIdle);
}

// A request over the header or body bound is refused with its status and
// the connection closed.
TEST(ServerLimits, OversizedRequestsAreRefused) {
  Running srv("127.0.0.1:0", [] { return Status{}; });
  struct Case {
    std::string request;
    std::string status;
  };
  for (const Case& c :
       {Case{"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(32 * 1024, 'a') + "\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        Case{"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'b'),
             "HTTP/1.1 413 Payload Too Large\r\n"}}) {
    SCOPED_TRACE(c.status);
    std::string out = RawExchange(srv.Port(), c.request);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
  }
}

TEST(ServerKeepAlive, ServesSeveralRequestsOnOneConnection) {
  Running srv("127.0.0.1:0", [] { return Status{}; });
  std::string raw;
  for (int i = 0; i < 3; ++i) raw += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  raw += "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = RawExchange(srv.Port(), raw);
  size_t oks = 0;
  for (size_t pos = 0; (pos = out.find("HTTP/1.1 200 OK\r\n", pos)) != std::string::npos; ++pos) ++oks;
  EXPECT_EQ(oks, 4u) << out;
  EXPECT_NE(out.find("postwick_connections_active 0\n"), std::string::npos);
}

}  // namespace
}  // namespace postwick::api
