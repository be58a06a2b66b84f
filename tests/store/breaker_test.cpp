#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/pool.hpp"
#include "store_fixture.hpp"

namespace postwick::store {
namespace {

using namespace testutil;

// A monotonic clock that tests move by hand.
class ManualMonoClock {
 public:
  MonoClock Fn() const {
    auto t = t_;
    return [t] { return steady_clock::time_point(nanoseconds(t->load())); };
  }
  void Advance(nanoseconds d) { t_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> t_ = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
};

struct Transitions : AvailabilityObserver {
  std::mutex mu;
  std::vector<bool> seen;
  void StoreAvailable(bool available) override {
    std::lock_guard lk(mu);
    seen.push_back(available);
  }
  std::vector<bool> Get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// Connections the server has accepted so far, the one redis-cli asks on included.
long acceptedConnections(const testing::RedisServer& server) {
  std::string info = server.Cli({"INFO", "stats"});
  auto at = info.find("total_connections_received:");
  if (at == std::string::npos) return -1;
  return std::stol(info.substr(at + std::string("total_connections_received:").size()));
}

enum class Outage { Killed, Stopped };

struct BreakerCase {
  const char* name;
  Outage outage;
  ErrorKind failure;  // what the calls that open the breaker fail with
};

class BreakerTest : public ::testing::TestWithParam<BreakerCase> {
 protected:
  static constexpr int kThreshold = 3;
  static constexpr auto kCoolOff = 2s;

  void SetUp() override {
    server_.Start();
    auto c = Client::NewClient(server_.Addr(), "", 0, 2, logs_.Log("redis"),
                               {.ConnectTimeout = 200ms, .ReadTimeout = 200ms, .WriteTimeout = 200ms,
                                .PoolWait = 200ms, .BreakerThreshold = kThreshold, .BreakerCoolOff = kCoolOff,
                                .BreakerMaxCoolOff = 5s, .BreakerClock = mono_.Fn()});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    client_->SetObservers(&transitions_, nullptr);
  }

  void TearDown() override {
    if (server_.Pid() > 0) ::kill(server_.Pid(), SIGCONT);
  }

  void breakStore() {
    if (GetParam().outage == Outage::Killed) {
      server_.Stop();
    } else {
      ASSERT_EQ(::kill(server_.Pid(), SIGSTOP), 0);
    }
  }
  void mendStore() {
    if (GetParam().outage == Outage::Killed) {
      server_.Start();
    } else {
      ASSERT_EQ(::kill(server_.Pid(), SIGCONT), 0);
    }
  }

  Result<std::string> lookup() { return client_->LookupIP("192.0.2.1"); }

  testing::RedisServer server_;
  LogCapture logs_;
  ManualMonoClock mono_;
  Transitions transitions_;
  std::unique_ptr<Client> client_;
};

TEST_P(BreakerTest, OpensFailsFastProbesAndCloses) {
  ASSERT_TRUE(lookup());
  EXPECT_TRUE(client_->Available());
  EXPECT_EQ(transitions_.Get(), std::vector<bool>{true});  // the state at attachment
  breakStore();

  for (int i = 0; i < kThreshold; ++i) {
    auto r = lookup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), GetParam().failure) << r.error().Message();
  }
  EXPECT_FALSE(client_->Available());
  EXPECT_EQ(transitions_.Get(), (std::vector<bool>{true, false}));
  EXPECT_NE(logs_.Text().find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(logs_.Text().find("redis: store unavailable \xE2\x80\x94 failing fast"), std::string::npos)
      << logs_.Text();

  // The store is back, but the breaker stays open for its cool-off: calls
  // fail at once without the server seeing a single connection.
  mendStore();
  const long before = acceptedConnections(server_);
  for (int i = 0; i < 5; ++i) {
    auto r = lookup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrorKind::Unavailable);
    EXPECT_EQ(r.error().Message(), "redis: store unavailable");
  }
  EXPECT_FALSE(client_->Ping());
  EXPECT_EQ(acceptedConnections(server_), before + 1);  // only redis-cli's next one

  // After the cool-off one probe goes through; it succeeds and closes the breaker.
  mono_.Advance(kCoolOff);
  auto probed = lookup();
  ASSERT_TRUE(probed) << probed.error().Message();
  EXPECT_TRUE(client_->Available());
  EXPECT_TRUE(client_->Ping());
  EXPECT_EQ(transitions_.Get(), (std::vector<bool>{true, false, true}));
  EXPECT_NE(logs_.Text().find("redis: store available again"), std::string::npos) << logs_.Text();
}

TEST_P(BreakerTest, AFailedProbeDoublesTheCoolOff) {
  ASSERT_TRUE(lookup());
  breakStore();
  for (int i = 0; i < kThreshold; ++i) ASSERT_FALSE(lookup());
  ASSERT_FALSE(client_->Available());

  mono_.Advance(kCoolOff);
  auto probe = lookup();  // the store is still out: the probe fails the slow way
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Kind(), GetParam().failure) << probe.error().Message();

  mendStore();
  mono_.Advance(kCoolOff);  // one cool-off is no longer enough
  auto early = lookup();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Kind(), ErrorKind::Unavailable);

  mono_.Advance(kCoolOff);
  EXPECT_TRUE(lookup());
  EXPECT_TRUE(client_->Available());
  EXPECT_EQ(transitions_.Get(), (std::vector<bool>{true, false, true}));
}

INSTANTIATE_TEST_SUITE_P(Outages, BreakerTest,
                         ::testing::Values(BreakerCase{"Killed", Outage::Killed, ErrorKind::Generic},
                                           BreakerCase{"Stopped", Outage::Stopped, ErrorKind::Timeout}),
                         [](const auto& info) { return std::string(info.param.name); });

// When the breaker opens, the calls still waiting on the hung store fail at
// once instead of waiting out their own time-outs, and so do the calls
// waiting for one of its connections.
TEST(BreakerWaiters, GiveUpWhenTheBreakerOpens) {
  testing::RedisServer server;
  server.Start();
  LogCapture logs;
  auto c = Client::NewClient(server.Addr(), "", 0, 3, logs.Log("redis"),
                             {.ConnectTimeout = 2s, .ReadTimeout = 2s, .WriteTimeout = 2s,
                              .PoolWait = 10s, .BreakerThreshold = 2});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->LookupIP("192.0.2.1"));
  ASSERT_EQ(::kill(server.Pid(), SIGSTOP), 0);

  // Two calls time out and open the breaker; the third, started later on
  // the third connection, is still waiting then; the fourth waits for a
  // connection (or, when the first failure freed one just before the
  // breaker opened, waits on the store with it).
  std::vector<Result<std::string>> got(4, Fail("not run"));
  std::vector<std::thread> calls;
  for (size_t i = 0; i < got.size(); ++i) {
    calls.emplace_back([&, i] { got[i] = (*c)->LookupIP("192.0.2.1"); });
    std::this_thread::sleep_for(i < 1 ? 0ms : 500ms);
  }
  for (auto& t : calls) t.join();
  ::kill(server.Pid(), SIGCONT);

  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(got[i]);
    EXPECT_EQ(got[i].error().Kind(), ErrorKind::Timeout) << got[i].error().Message();
  }
  for (size_t i = 2; i < 4; ++i) {
    ASSERT_FALSE(got[i]);
    EXPECT_NE(got[i].error().Kind(), ErrorKind::Timeout) << "gave up, not timed out: " << got[i].error().Message();
  }
}

}  // namespace
}  // namespace postwick::store
