/*
 * Tests the store client against a Redis server and against servers that fail. It covers script
 * loading at construction with one log line per script, authentication and database selection, the
 * replacement of a timed-out or reset connection instead of its reuse, the bound on the wait for a
 * pooled connection, and that every operation returns an error or logs an error record when the
 * store is stopped or never answers. A loopback relay that resets a connection while a request is
 * being written checks SIGPIPE handling and reconnection, and the last test checks calls after
 * Close.
 */
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "store_fixture.hpp"

namespace postwick::store {
namespace {

using namespace testutil;

// Reads captured log text as one JSON object per line and skips empty lines. A line that isn't
// valid JSON makes nlohmann::json::parse throw, which fails the test.
std::vector<nlohmann::json> lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

class ClientTest : public StoreTest {};

TEST_F(ClientTest, NewClientLoadsTheFiveScriptsInOrder) {
  auto logs = lines(logs_.Text());
  const char* want[] = {"loaded rate-limit lua script", "loaded check-cooldown lua script",
                        "loaded record-rejection lua script", "loaded impose-cooldown lua script",
                        "loaded reputation lua script"};
  // The fixture's client is built before the test body runs, so the capture must hold exactly
  // these five load lines.
  ASSERT_EQ(logs.size(), std::size(want)) << logs_.Text();
  for (size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i]["level"], "info");
    EXPECT_EQ(logs[i]["component"], "redis");
    EXPECT_EQ(logs[i]["message"], want[i]);
    std::string sha = logs[i]["sha"];
    // A hex SHA-1 is 40 characters long, and SCRIPT EXISTS answering 1 shows that the server holds
    // a script under that hash.
    EXPECT_EQ(sha.size(), 40u);
    EXPECT_EQ(Cli({"SCRIPT", "EXISTS", sha}), "1");
  }
  EXPECT_TRUE(client_->Ping());
}

TEST_F(ClientTest, AuthenticatesAndSelectsTheDatabase) {
  const std::string password = "s3cret-pw";
  // The password is set on the shared server. The Reset guard below clears it, authenticating with
  // the password, even when an assertion returns early, so later tests are not locked out.
  Cli({"CONFIG", "SET", "requirepass", password});
  struct Reset {
    testing::RedisServer& s;
    std::string pw;
    ~Reset() { s.Cli({"-a", pw, "--no-auth-warning", "CONFIG", "SET", "requirepass", ""}); }
  } reset{Server(), password};

  // The key is written straight into database 3, so the lookup succeeds only if the client
  // selected that database.
  Server().Cli({"-a", password, "--no-auth-warning", "-n", "3", "SET", IPKey("192.0.2.10"), "cust-db3"});
  LogCapture logs;
  auto wrong = Client::NewClient(Server().Addr(), "not-it", 3, 2, logs.Log("redis"));
  ASSERT_FALSE(wrong);
  // A wrong password fails at construction and is reported as the ping step, and the error text
  // must not contain the password that was given.
  EXPECT_TRUE(wrong.error().Message().starts_with("redis ping: ")) << wrong.error().Message();
  EXPECT_EQ(wrong.error().Message().find("not-it"), std::string::npos);

  auto c = Client::NewClient(Server().Addr(), password, 3, 2, logs.Log("redis"));
  ASSERT_TRUE(c) << c.error().Message();
  auto id = (*c)->LookupIP("192.0.2.10");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "cust-db3");
  EXPECT_EQ(logs.Text().find(password), std::string::npos);
}

TEST_F(ClientTest, TimedOutConnectionIsNotReused) {
  auto c = MakeClient({.ReadTimeout = 300ms});
  ASSERT_TRUE(c);
  Cli({"SET", IPKey("192.0.2.1"), "cust-a"});
  Cli({"SET", IPKey("192.0.2.2"), "cust-b"});
  ASSERT_TRUE(c->LookupIP("192.0.2.1"));  // the pool now holds a connection

  // The server holds every command for a while, so the next reply comes late.
  Cli({"CLIENT", "PAUSE", "1000", "ALL"});
  // The pause outlasts the 300 ms read timeout, so this call fails while its reply is still on its
  // way over that connection.
  auto late = c->LookupIP("192.0.2.1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::Timeout)) << late.error().Message();
  // redis-cli blocks until the pause is over, so by then the late cust-a reply has been sent on
  // the old connection.
  Cli({"PING"});  // returns once the pause is over and the late reply is out

  // A client that kept the old connection would read the stale cust-a reply here. Three correct
  // cust-b answers show that the connection was dropped.
  for (int i = 0; i < 3; ++i) {
    auto b = c->LookupIP("192.0.2.2");
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(*b, "cust-b");
  }
}

TEST_F(ClientTest, WaitForAFreeConnectionIsBounded) {
  auto c = Client::NewClient(Server().Addr(), "", 0, 1, Logger(),
                             {.ReadTimeout = 2000ms, .PoolWait = 100ms, .Clock = clock_.Fn()});
  ASSERT_TRUE(c);
  // The pause stays under the 2000 ms read timeout but is well over the 100 ms pool wait.
  Cli({"CLIENT", "PAUSE", "500", "ALL"});
  // Two calls at once on a pool of one: one holds the connection until the
  // pause ends, the other gives up after the pool's wait limit.
  Result<std::string> results[2];
  {
    // Both jthreads join at the end of this block, so both results are set before they are
    // counted.
    std::jthread a([&] { results[0] = (*c)->LookupIP("192.0.2.1"); });
    std::jthread b([&] { results[1] = (*c)->LookupIP("192.0.2.1"); });
  }
  int ok = 0, timedOut = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else if (r.error().Is(ErrorKind::Timeout) && r.error().Message() == "redis: connection pool timeout") {
      ++timedOut;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(timedOut, 1);
  // This returns only after the pause, so the final Ping meets a responsive server.
  Cli({"PING"});
  EXPECT_TRUE((*c)->Ping());
}

// Every operation against an unreachable store: an error (or, for the
// statistics recorders, an error record) instead of a hang.
void expectEveryOperationFails(Client& c, const LogCapture& logs) {
  // Each entry returns true when its call reported a failure, and the name labels the expectation
  // that fails.
  const struct {
    const char* name;
    std::function<bool(Client&)> failed;
  } ops[] = {
      {"Ping", [](Client& c) { return !c.Ping(); }},
      {"CheckWindowLimit", [](Client& c) { return !c.CheckWindowLimit("k", 60, 1, "s", "u"); }},
      {"CheckIPRateLimit", [](Client& c) { return !c.CheckIPRateLimit("192.0.2.1", 60, 1, "s", "u"); }},
      {"CheckRateLimit", [](Client& c) { return !c.CheckRateLimit("c1", 60, 1, "s", "u"); }},
      {"CheckDailyLimit", [](Client& c) { return !c.CheckDailyLimit("c1", 1, "s", "u"); }},
      {"CheckCooldown", [](Client& c) { return !c.CheckCooldown("192.0.2.1"); }},
      {"RecordRejection", [](Client& c) { return !c.RecordRejection("192.0.2.1"); }},
      {"ImposeCooldown", [](Client& c) { return !c.ImposeCooldown("192.0.2.1"); }},
      {"TouchReputation", [](Client& c) { return !c.TouchReputation("k", 1); }},
      {"GetReputationScore", [](Client& c) { return !c.GetReputationScore("k"); }},
      {"LookupIP", [](Client& c) { return !c.LookupIP("192.0.2.1"); }},
      {"IsIPBlocked", [](Client& c) { return !c.IsIPBlocked("192.0.2.1"); }},
      {"IsGloballyDisabled", [](Client& c) { return !c.IsGloballyDisabled(); }},
      {"GetAllowlist", [](Client& c) { return !c.GetAllowlist(); }},
      {"GetBlockedIPs", [](Client& c) { return !c.GetBlockedIPs(); }},
      {"GetCustomerConfig", [](Client& c) { return !c.GetCustomerConfig("c1"); }},
      {"EnsureCustomerConfig", [](Client& c) { return !c.EnsureCustomerConfig("c1", {}); }},
      {"GetSharedDefaults", [](Client& c) { return !c.GetSharedDefaults(); }},
      {"PublishNode", [](Client& c) { return !c.PublishNode("n", {{"mode", std::string("filter")}}, 30s); }},
      {"AppendEvent", [](Client& c) { struct Event ev{.Event = "connected"}; return !c.AppendEvent("c1", ev); }},
      {"AddDestination", [](Client& c) { return !c.AddDestination("192.0.2.1", "2024-03-07-09", "192.0.2.25"); }},
      {"IncrAbuseTrips", [](Client& c) { return !c.IncrAbuseTrips("192.0.2.1"); }},
      {"ResetAbuseTrips", [](Client& c) { return !c.ResetAbuseTrips("192.0.2.1"); }},
  };
  for (const auto& op : ops) EXPECT_TRUE(op.failed(c)) << op.name;

  // The Record* calls return nothing. Their failure shows only as an error log line carrying the
  // customer id, so the newest line is checked after each call.
  const struct {
    const char* message;
    std::function<void(Client&)> record;
  } recorders[] = {
      {"RecordConnection failed", [](Client& c) { c.RecordConnection("c1"); }},
      {"RecordEmailSent failed", [](Client& c) { c.RecordEmailSent("c1", "192.0.2.1", "192.0.2.25:25"); }},
      {"RecordUpstreamRejection failed", [](Client& c) { c.RecordUpstreamRejection("c1"); }},
      {"RecordDialFailure failed", [](Client& c) { c.RecordDialFailure("c1"); }},
      {"RecordRateLimitTrip failed", [](Client& c) { c.RecordRateLimitTrip("c1", "daily"); }},
      {"RecordCooldownReject failed", [](Client& c) { c.RecordCooldownReject("c1"); }},
      {"RecordSessionBytes failed", [](Client& c) { c.RecordSessionBytes("c1", 1, 1); }},
  };
  for (const auto& r : recorders) {
    r.record(c);
    auto all = lines(logs.Text());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["message"], r.message);
    EXPECT_EQ(all.back()["level"], "error");
    EXPECT_EQ(all.back()["customer_id"], "c1");
  }
}

TEST(ClientFailure, StoppedServer) {
  testing::RedisServer server;
  server.Start();
  LogCapture logs;
  ClientOptions opts{.ConnectTimeout = 300ms, .ReadTimeout = 300ms, .WriteTimeout = 300ms, .PoolWait = 300ms};
  auto c = Client::NewClient(server.Addr(), "", 0, 2, logs.Log("redis"), opts);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Ping());  // leaves an idle connection that the stop breaks
  server.Stop();
  expectEveryOperationFails(**c, logs);
  // Among the failures logged above, the IP rate-limit script failure must carry the IP as its own
  // field.
  auto logged = lines(logs.Text());
  bool sawScriptFailure = false;
  for (const auto& l : logged)
    if (l["message"] == "redis lua script failed" && l["operation"] == "EVALSHA ip_rate_limit") {
      sawScriptFailure = true;
      EXPECT_EQ(l["ip"], "192.0.2.1");
    }
  EXPECT_TRUE(sawScriptFailure) << logs.Text();

  // A new client against the stopped server fails at its ping step.
  auto again = Client::NewClient(server.Addr(), "", 0, 2, Logger(), opts);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("redis ping: ")) << again.error().Message();

  // Once the server is back, the same client works again.
  server.Start();
  // The client built before the outage serves calls again once the server is back, including a
  // script call.
  EXPECT_TRUE((*c)->Ping());
  auto w = (*c)->CheckWindowLimit("k", 60, 1, "s", "u");
  EXPECT_TRUE(w) << w.error().Message();
}

TEST(ClientFailure, ServerThatNeverAnswers) {
  // A listening socket that is never accepted: connects succeed, replies never come.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Port 0 lets the kernel choose a free port, and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto c = Client::NewClient(addr, "", 0, 2, Logger(),
                             {.ConnectTimeout = 200ms, .ReadTimeout = 200ms, .WriteTimeout = 200ms, .PoolWait = 200ms});
  ::close(fd);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrorKind::Timeout)) << c.error().Message();
  EXPECT_TRUE(c.error().Message().starts_with("redis ping: ")) << c.error().Message();
}

// A TCP relay on a free loopback port in front of the store. Armed, it takes
// the first bytes of the next request any connection sends and drops that
// connection as a server going away does: a FIN, then a reset for the data
// still arriving. The client's write of a large request then fails part-way
// with EPIPE, which raises SIGPIPE unless it is ignored. Otherwise the relay
// passes everything on both ways.
class ResettingRelay {
 public:
  // Binds to a kernel-chosen loopback port, reads it back, and then starts the accept loop on its
  // own jthread.
  explicit ResettingRelay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  // Shutting down the listening socket makes a blocked accept4 fail, so acceptLoop returns. The
  // acceptor is joined before the relay threads are cleared, and clearing destroys each jthread,
  // which requests its stop and joins it.
  ~ResettingRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.request_stop();
    acceptor_.join();
    std::lock_guard lk(mu_);
    conns_.clear();  // each relay ends within one poll interval of its stop
    ::close(listen_);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Arms a single reset. The next client-side read on any connection takes the flag through
  // exchange, so only one request is cut.
  void ResetNextRequest() { armed_ = true; }
  int Accepted() const { return accepted_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
  }

  // Each accepted connection gets its own relay thread, added under mu_. A failed accept, as after
  // the destructor's shutdown, ends the loop.
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, client](std::stop_token cst) { relay(cst, client); });
    }
  }

  // Opens a fresh connection to the target for each client connection. If that fails, the client
  // connection is simply closed.
  void relay(std::stop_token st, int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    char buf[65536];
    bool open = true;
    while (open && !st.stop_requested()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // The 100 ms poll timeout bounds how long a stop request waits to be seen.
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of file or a read error on either side ends the relay for both sides.
        if (n <= 0) {
          open = false;
        } else if (i == 0 && armed_.exchange(false)) {
          ::shutdown(client, SHUT_WR);
          // The shutdown has already sent a FIN. Linger on with a zero timeout makes the close
          // below send a reset for data still arriving, and the bytes just read are never
          // forwarded.
          linger reset{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          open = false;
        } else if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          // A short or failed send also ends the relay, and MSG_NOSIGNAL keeps a failed send from
          // raising SIGPIPE in the test process.
          open = false;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  // Set by the test thread and consumed by a relay thread, hence atomic.
  std::atomic<bool> armed_{false};
  // Incremented by the acceptor thread and read by the test thread.
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  // One jthread per accepted connection, kept until destruction and guarded by mu_.
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// The store's connection is reset while a request is being written. With
// SIGPIPE ignored (as the daemon does) that is a logged store error, and the
// next call runs on a fresh connection.
TEST(ClientFailure, ConnectionResetMidWrite) {
  struct sigaction ign {}, old{};
  ign.sa_handler = SIG_IGN;
  // SIGPIPE is ignored for this test only, and Restore puts back the previous action when the test
  // returns, on failure too.
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  struct Restore {
    struct sigaction act;
    ~Restore() { ::sigaction(SIGPIPE, &act, nullptr); }
  } restore{old};

  ResettingRelay relay(testing::SharedRedisServer().Port());
  LogCapture logs;
  auto c = Client::NewClient(relay.Addr(), "", 0, 1, logs.Log("redis"));
  ASSERT_TRUE(c) << c.error().Message();
  // Construction opens one connection through the relay, and with a pool of one every later call
  // uses it or its replacement.
  ASSERT_EQ(relay.Accepted(), 1);
  std::string key = IPConnWindowKey("192.0.2.10");
  // The key is cleared directly on the server, so the window starts empty.
  testing::SharedRedisServer().Cli({"DEL", key});

  // Far more than the socket buffers hold: the write is still going on when
  // the reset arrives.
  relay.ResetNextRequest();
  // 32 << 20 bytes, that is 32 MiB, sent as a script argument.
  std::string huge(32 << 20, 's');
  auto failed = (*c)->CheckWindowLimit(key, 60, 5, huge, "u");
  ASSERT_FALSE(failed);
  auto logged = lines(logs.Text());
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["level"], "error");
  EXPECT_EQ(logged.back()["message"], "redis lua script failed");
  // The logged error text equals the message the call returned.
  EXPECT_EQ(logged.back()["error"], failed.error().Message());

  for (int i = 1; i <= 3; ++i) {
    auto ok = (*c)->CheckWindowLimit(key, 60, 5, "s", "u" + std::to_string(i));
    ASSERT_TRUE(ok) << ok.error().Message();
    // Starting from the emptied key with a limit of 5, the three calls must pair true with 1, 2
    // and 3.
    EXPECT_EQ(*ok, (RateLimitResult{true, i})) << "the reset request never reached the store";
  }
  EXPECT_EQ(relay.Accepted(), 2) << "one fresh connection replaced the reset one";
}

TEST_F(ClientTest, ClosedClientFails) {
  // After Close, calls fail with ErrorKind::Closed.
  ASSERT_TRUE(client_->Close());
  auto r = client_->LookupIP("192.0.2.1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Closed));
}

}  // namespace
}  // namespace postwick::store
