#include "api/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <prometheus/counter.h>
#include <thread>

#include "support/redis_server.hpp"

namespace postwick::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  httplib::Client Client(const std::string& host = "127.0.0.1") const {
    httplib::Client cli(host, Port());
    cli.set_read_timeout(15s);
    return cli;
  }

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
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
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
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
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
  auto res = srv.Client().Get("/health");
  ::close(lfd);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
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
  constexpr std::string_view kBody = R"({"error":"method not allowed"})";
  ASSERT_EQ(kBody.size(), 30u);
  for (const char* method : {"HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    const bool withBody = std::string_view("POST PUT PATCH DELETE").find(method) != std::string_view::npos;
    // A body on the request must not confuse the next request on the connection.
    std::string raw = std::string(method) + " /health HTTP/1.1\r\nHost: x\r\n" +
                      (withBody ? "Content-Length: 3\r\n\r\nabc" : "\r\n");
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
    EXPECT_EQ(body, std::string(method) == "HEAD" ? "" : std::string(kBody));
  }
  auto res = srv.Client().Post("/health", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "GET");
  EXPECT_EQ(res->body, kBody);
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
    EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(get->body, kBody);
    auto post = cli.Post(path, "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
    EXPECT_EQ(post->body, kBody);
  }
  std::string out = RawExchange(srv.Port(), "DELETE /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), kBody);
}

TEST_F(ServerTest, MetricsServesTheRegistryBeforeAndAfterFirstUse) {
  Running srv("127.0.0.1:0", [] { return Status{}; });
  auto cli = srv.Client();
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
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
  httplib::Client cli("127.0.0.1", server->Port());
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
    auto res = srv.Client(host).Get("/health");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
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

  // An idle keep-alive connection; the read time-out would keep it 10 s.
  auto idle = srv.Client();
  idle.set_keep_alive(true);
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

// One deadline covers the reading of a whole request: a client that
// trickles its headers is cut off, as is one that keeps an idle connection.
TEST(ServerTimeouts, ReadTimeoutBoundsRequestAndIdleWait) {
  ServerOptions opts;
  opts.readTimeout = 500ms;
  Running srv("127.0.0.1:0", [] { return Status{}; }, opts);

  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  auto closedByServer = [](int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };

  // Trickle a header byte every 50 ms: each read is quick, the request never ends.
  int slow = connect();
  std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  ::send(slow, start.data(), start.size(), MSG_NOSIGNAL);
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {  // up to 5 s, ten times the time-out
    std::this_thread::sleep_for(50ms);
    cut = closedByServer(slow) || ::send(slow, "a", 1, MSG_NOSIGNAL) < 0;
  }
  EXPECT_TRUE(cut);
  ::close(slow);

  // After a complete exchange the idle connection is closed by the server.
  int idle = connect();
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(idle, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(idle, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the server did not close the idle connection";
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  ::close(idle);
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
