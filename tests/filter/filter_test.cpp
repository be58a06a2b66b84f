#include "filter/filter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <prometheus/registry.h>

#include "filter/packet_builder.hpp"
#include "store/keys.hpp"
#include "support/clock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/recording_sets.hpp"
#include "support/redis_server.hpp"
#include "support/tempdir.hpp"

namespace postwick::filter {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testpkt::Buf;

constexpr const char* kToday = "2024-03-07";

class AllowAll final : public policy::GlobalState {
 public:
  bool Allowlisted(const std::optional<IPAddr>&) const override { return true; }
  bool Disabled() const override { return false; }
};

using testing::LogCapture;
using testing::ManualClock;
using testing::RecordingSets;
using testing::T0;

// Keeps the packets a filter writes instead of putting them on the wire.
class RecordingSender final : public PacketSender {
 public:
  Status Send(std::span<const uint8_t> packet, const IPAddr&) override {
    std::lock_guard lk(mu_);
    sent_.emplace_back(packet.begin(), packet.end());
    return {};
  }
  std::vector<Buf> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Buf> sent_;
};

// Keeps the verdicts a filter sends, in order.
class RecordingVerdicts final : public VerdictSink {
 public:
  Status Send(std::span<const Verdict> verdicts) override {
    std::lock_guard lk(mu_);
    for (const Verdict& v : verdicts) got_.emplace_back(v.id, v.drop);
    return {};
  }
  std::vector<std::pair<uint32_t, bool>> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() const { return Got().size(); }
  // The verdict given to id: true for drop; none while it has none.
  std::optional<bool> Of(uint32_t id) const {
    for (const auto& [got, drop] : Got())
      if (got == id) return drop;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<uint32_t, bool>> got_;
};

struct Family {
  const char* name;
  const char* client;
  const char* server;
  const char* server2;
  const char* dst;  // server:25 as the filter writes it
};
const Family kV4{"IPv4", "10.0.0.1", "192.0.2.7", "192.0.2.8", "192.0.2.7:25"};
const Family kV6{"IPv6", "2001:db8::10", "2001:db8::5", "2001:db8::6", "[2001:db8::5]:25"};

IPAddr Addr(const char* text) { return *ParseIP(text); }

// One redis-server for the binary; every test starts from an empty store
// with a fresh client, engine, metric set and filter. Time stands still
// unless a test moves it.
class FilterTest : public ::testing::TestWithParam<Family> {
 public:
  static testing::RedisServer& Server() { return testing::SharedRedisServer(); }

  void SetUp() override {
    Server().FlushAll();
    cfg_.ReputationEnabled = false;
    cfg_.AbuseTripThreshold = 0;
  }

  void TearDown() override {
    filter_.reset();
    engine_.reset();
    client_.reset();
  }

  // Builds the client, engine and filter from cfg_ as it stands.
  void Make() {
    store::ClientOptions opts;
    opts.Clock = clock_.Fn();
    opts.ConnectTimeout = storeTimeout_;
    opts.ReadTimeout = storeTimeout_;
    opts.WriteTimeout = storeTimeout_;
    opts.PoolWait = storeTimeout_;
    auto c = store::Client::NewClient(Server().Addr(), "", 0, 2, Logger(), opts);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    engine_ = policy::NewEngine(*client_, sets_, cfg_, Logger());
    if (allowlisted_) engine_->SetGlobalState(std::make_shared<AllowAll>());
    registry_ = std::make_unique<prometheus::Registry>();
    metrics_ = api::NewMetricsWithRegistry(*registry_);
    logs_ = std::make_unique<LogCapture>();
    FilterOptions fo;
    fo.Wall = clock_.Fn();
    fo.Mono = [this] { return mono_; };
    sender_ = std::make_shared<RecordingSender>();
    fo.Sender = sender_;
    verdicts_ = std::make_shared<RecordingVerdicts>();
    lastID_ = 0;
    fo.Verdicts = verdicts_;
    filter_ = NewFilter(*engine_, *metrics_, *client_, cfg_, logs_->Log().With("component", "filter"), fo);
  }

  const Family& F() const { return GetParam(); }
  std::string Client() const { return AddrText(Addr(F().client)); }

  // A client packet to port 25 of the family's server (or of dst). A SYN
  // carries the port's initial sequence number; other packets carry the
  // next one in the order they are built, and their payload moves it on.
  Buf Pkt(uint16_t sport, uint8_t flags, std::string_view payload = {}, const char* dst = nullptr) const {
    const uint32_t isn = Isn(sport);
    auto next = next_.try_emplace(sport, isn + 1).first;
    uint32_t seq = isn;
    if ((flags & tcpSYN) == 0 || (flags & tcpACK) != 0) {
      seq = next->second;
      next->second += static_cast<uint32_t>(payload.size());
    }
    return PktAt(sport, seq, flags, payload, dst);
  }
  // The same with the given sequence number; the order of later packets is
  // not changed.
  Buf PktAt(uint16_t sport, uint32_t seq, uint8_t flags, std::string_view payload = {},
            const char* dst = nullptr) const {
    return testpkt::Build(Addr(F().client), Addr(dst ? dst : F().server), sport, 25, flags, payload, seq);
  }
  // Initial sequence numbers lie just below 2^32, so sessions pass the wrap.
  static uint32_t Isn(uint16_t sport) { return 0xffffffc0u + sport % 32; }
  // The sequence number the next payload of the port is built with.
  uint32_t Next(uint16_t sport) const { return next_.try_emplace(sport, Isn(sport) + 1).first->second; }
  bool Send(const Buf& b) { return filter_->decide(b); }
  // Hands the packet to the filter as the queue does; answers its id.
  uint32_t Submit(Buf b) {
    const uint32_t id = ++lastID_;
    filter_->Submit(id, std::span<uint8_t>(b));
    return id;
  }
  // Waits until every submitted packet has its verdict.
  bool Answered() {
    return testing::Eventually([&] { return verdicts_->Count() == lastID_; }, 10s);
  }
  // Commands the store has processed so far.
  int64_t StoreCommands() {
    const std::string info = Cli({"INFO", "stats"});
    const auto at = info.find("total_commands_processed:");
    return std::stoll(info.substr(at + std::string_view("total_commands_processed:").size()));
  }
  bool Syn(uint16_t sport, const char* dst = nullptr) { return Send(Pkt(sport, tcpSYN, {}, dst)); }
  bool Data(uint16_t sport, std::string_view payload) { return Send(Pkt(sport, tcpACK | tcpPSH, payload)); }
  bool Fin(uint16_t sport) { return Send(Pkt(sport, tcpFIN | tcpACK)); }
  std::shared_ptr<connState> Entry(uint16_t sport) const {
    return filter_->conns().Get(makeConnKey(*parsePacket(Pkt(sport, tcpACK))));
  }
  static int64_t Len(const Buf& b) { return parsePacket(b)->totalLen; }

  std::string Cli(const std::vector<std::string>& args) { return Server().Cli(args); }
  // Maps the client address to customer id with a stored configuration.
  void Customer(const std::string& id, std::vector<std::string> fields = {}) {
    Cli({"SET", store::IPKey(Client()), id});
    std::vector<std::string> cmd{"HSET", store::CustomerConfigKey(id), "blocked", "false"};
    cmd.insert(cmd.end(), fields.begin(), fields.end());
    Cli(cmd);
  }
  std::vector<json> Events(const std::string& id) {
    std::vector<json> out;
    std::istringstream in(Cli({"LRANGE", store::CustomerEventsKey(id), "0", "-1"}));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<std::string> EventNames(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : Events(id)) out.push_back(e["event"]);
    return out;
  }
  std::string Stat(const std::string& id, const std::string& field) {
    return Cli({"HGET", store::CustomerDailyStatsKey(id, kToday), field});
  }
  int64_t Card(const std::string& key) { return std::stoll(Cli({"ZCARD", key})); }

  // The value of a counter on the private registry; 0 when it does not exist.
  double Metric(const std::string& name, const std::map<std::string, std::string>& labels) {
    for (const auto& fam : registry_->Collect()) {
      if (fam.name != name) continue;
      for (const auto& m : fam.metric) {
        std::map<std::string, std::string> got;
        for (const auto& l : m.label) got[l.name] = l.value;
        if (got == labels) return m.counter.value;
      }
    }
    return 0;
  }
  double Conns(const std::string& id, const std::string& result) {
    return Metric("postwick_connections_total", {{"customer_id", id}, {"result", result}});
  }
  double Trips(const std::string& id) { return Metric("postwick_rate_limit_trips_total", {{"customer_id", id}}); }
  double MailFromTotal(const std::string& id) { return Metric("postwick_mail_from_total", {{"customer_id", id}}); }

  // A TCP connection in sequence order: C sends the client's next bytes, S the
  // server's. The client's first byte has sequence number kClientISN + 1, the
  // server's kServerISN + 1.
  static constexpr uint32_t kClientISN = 0xfffffff0u;  // its numbers wrap around
  static constexpr uint32_t kServerISN = 5000;
  struct Dialogue {
    FilterTest& t;
    uint16_t port;
    uint32_t c = kClientISN + 1, s = kServerISN + 1;

    Buf ClientAt(uint32_t seq, std::string_view bytes, uint8_t flags = tcpACK | tcpPSH) const {
      return testpkt::Build(Addr(t.F().client), Addr(t.F().server), port, 25, flags, bytes, seq, s);
    }
    Buf ServerAt(uint32_t seq, std::string_view bytes) const {
      return testpkt::Build(Addr(t.F().server), Addr(t.F().client), 25, port, tcpACK | tcpPSH, bytes, seq, c);
    }
    // Sends SYN and SYN+ACK: true when the SYN was dropped.
    bool Open() {
      if (t.Send(testpkt::Build(Addr(t.F().client), Addr(t.F().server), port, 25, tcpSYN, {}, kClientISN))) return true;
      return t.Send(testpkt::Build(Addr(t.F().server), Addr(t.F().client), 25, port, tcpSYN | tcpACK, {}, kServerISN,
                                   kClientISN + 1));
    }
    bool C(std::string_view bytes) {
      const bool drop = t.Send(ClientAt(c, bytes));
      if (!drop) c += static_cast<uint32_t>(bytes.size());
      return drop;
    }
    bool S(std::string_view bytes) {
      Buf b = ServerAt(s, bytes);
      bool rewritten = false;
      const bool drop = t.filter_->decide(std::span<uint8_t>(b), rewritten);
      if (!drop) s += static_cast<uint32_t>(bytes.size());
      last = std::move(b);
      return drop;
    }
    // The server's greeting, EHLO and its reply.
    void Greet(std::string_view ehloReply = "250-mx.example\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n") {
      EXPECT_FALSE(S("220 mx.example ESMTP\r\n"));
      EXPECT_FALSE(C("EHLO customer.example\r\n"));
      EXPECT_FALSE(S(ehloReply));
    }
    Buf last;  // the server's latest packet as the filter left it
  };
  Dialogue Dial(uint16_t sport) { return Dialogue{*this, sport, kClientISN + 1, kServerISN + 1, {}}; }
  int64_t Senders() { return Card(store::IPWindowKey(Client())); }
  int64_t Recipients() { return Card(store::IPRcptWindowKey(Client())); }

  config::Config cfg_;
  std::chrono::milliseconds storeTimeout_ = 300ms;
  std::shared_ptr<RecordingSender> sender_;
  std::shared_ptr<RecordingVerdicts> verdicts_;
  uint32_t lastID_ = 0;
  bool allowlisted_ = false;
  ManualClock clock_{T0()};
  steady_clock::time_point mono_ = steady_clock::time_point(1000h);
  RecordingSets sets_;
  std::unique_ptr<LogCapture> logs_;
  std::unique_ptr<prometheus::Registry> registry_;
  std::unique_ptr<store::Client> client_;
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<api::Metrics> metrics_;
  std::unique_ptr<Filter> filter_;
  mutable std::map<uint16_t, uint32_t> next_;  // next client sequence number per source port
};

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) { return info.param.name; }

// A flat JSON line names each of its members once.
void ExpectMembersOnce(const std::string& raw) {
  const json line = json::parse(raw);
  for (const auto& [key, value] : line.items()) {
    const std::string member = "\"" + key + "\":";
    const size_t first = raw.find(member);
    EXPECT_EQ(raw.find(member, first + 1), std::string::npos) << key << " twice in " << raw;
  }
}

// ---- a whole admitted session -------------------------------------------------

TEST_P(FilterTest, AdmittedSessionIsTrackedCountedAndClosed) {
  Customer("c1");
  Make();
  const std::string src = Client();

  ASSERT_FALSE(Syn(40000));
  auto st = Entry(40000);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->blocked);
  EXPECT_EQ(st->srcIP, src);
  EXPECT_EQ(st->dstAddr, F().dst);
  EXPECT_EQ(st->sessionID.size(), 36u);
  const std::string session = st->sessionID;

  auto fwd = logs_->With("new SMTP connection forwarded");
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0]["level"], "debug");
  EXPECT_EQ(fwd[0]["component"], "filter");
  EXPECT_EQ(fwd[0]["src_ip"], src);
  EXPECT_EQ(fwd[0]["dst"], F().dst);
  EXPECT_EQ(fwd[0]["customer_id"], "c1");
  EXPECT_EQ(fwd[0]["session_id"], session);
  EXPECT_EQ(Conns("c1", "forwarded"), 1);
  EXPECT_EQ(Stat("c1", "connections"), "1");
  auto ev = Events("c1");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "connected");
  EXPECT_EQ(ev[0]["session_id"], session);
  EXPECT_EQ(ev[0]["src_ip"], src);
  EXPECT_EQ(Cli({"SISMEMBER", store::IPDestsKey(src, "2024-03-07-09"), AddrText(Addr(F().server))}), "1");

  // A retransmitted SYN is accepted without a second connection count.
  EXPECT_FALSE(Syn(40000));
  EXPECT_EQ(Card(store::IPConnWindowKey(src)), 1);
  EXPECT_EQ(Conns("c1", "forwarded"), 1);

  // Server traffic is accepted unexamined, even when it looks like a command.
  const Buf synAck = testpkt::Build(Addr(F().server), Addr(F().client), 25, 40000, tcpSYN | tcpACK);
  const Buf reply = testpkt::Build(Addr(F().server), Addr(F().client), 25, 40000, tcpACK, "MAIL FROM:<x@y>\r\n");
  EXPECT_FALSE(Send(synAck));
  EXPECT_FALSE(Send(reply));
  EXPECT_EQ(filter_->conns().Size(), 1u);

  const Buf ack = Pkt(40000, tcpACK);
  const Buf cmds = Pkt(40000, tcpACK | tcpPSH, "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\nrcpt to:<c@example.net>\r\n");
  const Buf fin = Pkt(40000, tcpFIN | tcpACK);
  EXPECT_FALSE(Send(ack));
  EXPECT_FALSE(Send(cmds));
  EXPECT_EQ(filter_->MailFrom.load(), 1u);
  EXPECT_EQ(st->mailCount, 1);
  EXPECT_EQ(MailFromTotal("c1"), 1);
  EXPECT_EQ(Card(store::IPWindowKey(src)), 1);
  EXPECT_EQ(Card(store::IPRcptWindowKey(src)), 2);
  EXPECT_EQ(Stat("c1", "emails_sent"), "1");
  EXPECT_EQ(Cli({"ZSCORE", store::CustomerDstsKey("c1", kToday), AddrText(Addr(F().server))}), "1");
  auto accepted = logs_->With("MAIL FROM accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["session_count"], 1);
  EXPECT_EQ(accepted[0]["ip"], 1);

  mono_ += 1500ms;
  EXPECT_FALSE(Send(fin));
  EXPECT_FALSE(Entry(40000));
  const int64_t sent = Len(ack) + Len(cmds) + Len(fin);
  EXPECT_EQ(Stat("c1", "bytes_sent"), std::to_string(sent));
  EXPECT_EQ(Stat("c1", "bytes_recv"), "");
  ev = Events("c1");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["event"], "disconnected");
  EXPECT_EQ(ev[1]["session_id"], session);
  EXPECT_EQ(ev[1]["count"], 1);
  auto closed = logs_->With("connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["mail_count"], 1);
  EXPECT_EQ(closed[0]["bytes_sent"], sent);
  EXPECT_EQ(closed[0]["duration_ms"], 1500);
  EXPECT_EQ(closed[0]["session_id"], session);

  // A second FIN or an RST after the entry is gone does nothing.
  EXPECT_FALSE(Send(fin));
  EXPECT_FALSE(Send(Pkt(40000, tcpRST)));
  EXPECT_EQ(Events("c1").size(), 2u);
  EXPECT_EQ(filter_->Packets.load(), 9u);
}

// ---- SYN refusals -----------------------------------------------------------

struct SynRefusal {
  const char* name;
  std::vector<std::string> limits;                  // stored customer configuration
  std::function<void(FilterTest&)> prepare;         // before the judged SYN
  const char* result;                               // "result" label
  const char* event;                                // "" when none is appended
  int64_t count, limit;                             // event's count and limit (a window leaves the refused attempt out)
  const char* stat;                                 // daily statistics field raised to 1
  const char* level, *message;
};

TEST_P(FilterTest, RefusedSynIsDroppedRecordedAndRemembered) {
  const std::vector<SynRefusal> cases = {
      {"blocked customer", {"blocked", "true"}, nullptr, "blocked", "blocked", 0, 0, nullptr, "info",
       "blocked customer — dropping SYN"},
      {"cooldown", {},
       [](FilterTest& t) {
         const auto now = duration_cast<seconds>(t.clock_.Now().time_since_epoch()).count();
         t.Cli({"HSET", store::IPCooldownKey(t.Client()), "until", std::to_string(now + 100), "level", "1"});
       },
       "cooldown", "", 0, 0, "cooldown_rejects", "warn", "SYN dropped: IP in cooldown"},
      {"address connection limit", {"ip_conn_limit", "1"}, [](FilterTest& t) { EXPECT_FALSE(t.Syn(41000)); },
       "conn_rate_limited", "rate_limited_ip_conn", 1, 1, "rl_ip_conn", "warn",
       "connection rate limit hit — dropping SYN"},
      {"customer connection limit", {"conn_limit", "1"}, [](FilterTest& t) { EXPECT_FALSE(t.Syn(41000)); },
       "conn_rate_limited", "rate_limited_conn", 1, 1, "rl_conn", "warn",
       "connection rate limit hit — dropping SYN"},
      {"distinct destinations", {},
       [](FilterTest& t) { EXPECT_FALSE(t.Syn(41000, t.GetParam().server2)); },
       "conn_rate_limited", "rate_limited_distinct_dest", 2, 0, "rl_distinct_dest", "warn",
       "distinct-destination limit hit — dropping SYN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cfg_.DefaultDistinctDestLimit = 1;
    Customer("c1", c.limits);
    Make();
    if (c.prepare) c.prepare(*this);
    const size_t eventsBefore = Events("c1").size();

    EXPECT_TRUE(Syn(40000));
    auto st = Entry(40000);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->blocked);
    EXPECT_EQ(st->sessionID, "");
    EXPECT_EQ(Conns("c1", c.result), 1);
    if (c.stat) { EXPECT_EQ(Stat("c1", c.stat), "1"); }
    const bool trip = std::string(c.result) == "conn_rate_limited";
    EXPECT_EQ(Trips("c1"), trip ? 1 : 0);
    if (trip) { EXPECT_EQ(Stat("c1", "rate_limited"), "1"); }
    EXPECT_EQ(Metric("postwick_cooldown_rejects_total", {{"customer_id", "c1"}}),
              std::string(c.result) == "cooldown" ? 1 : 0);

    auto ev = Events("c1");
    if (*c.event) {
      ASSERT_EQ(ev.size(), eventsBefore + 1);
      EXPECT_EQ(ev.back()["event"], c.event);
      EXPECT_EQ(ev.back()["session_id"], "");
      EXPECT_EQ(ev.back()["src_ip"], Client());
      EXPECT_EQ(ev.back().value("count", 0), c.count);
      EXPECT_EQ(ev.back().value("limit", 0), c.limit);
    } else {
      EXPECT_EQ(ev.size(), eventsBefore);
    }

    auto lines = logs_->With(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], c.level);
    EXPECT_EQ(lines[0]["src_ip"], Client());
    EXPECT_EQ(lines[0]["dst"], F().dst);
    EXPECT_EQ(lines[0]["customer_id"], "c1");
    if (std::string(c.result) == "cooldown") { EXPECT_EQ(lines[0]["remaining"], 100000); }
    if (c.limit) {
      EXPECT_EQ(lines[0]["count"], c.count);
      EXPECT_EQ(lines[0]["limit"], c.limit);
      EXPECT_EQ("rate_limited_" + lines[0]["limit_type"].get<std::string>(), c.event);
    }

    // The retransmission and every later packet are dropped without any
    // store request, metric or line; the FIN does not remove the entry.
    const std::string dbBefore = Cli({"DBSIZE"}) + Cli({"LLEN", store::CustomerEventsKey("c1")});
    EXPECT_TRUE(Syn(40000));
    EXPECT_TRUE(Data(40000, "MAIL FROM:<a@b>\r\n"));
    EXPECT_TRUE(Fin(40000));
    EXPECT_TRUE(Entry(40000));
    EXPECT_EQ(Cli({"DBSIZE"}) + Cli({"LLEN", store::CustomerEventsKey("c1")}), dbBefore);
    EXPECT_EQ(Conns("c1", c.result), 1);
    EXPECT_EQ(logs_->With(c.message).size(), 1u);
    EXPECT_EQ(filter_->MailFrom.load(), 0u);
    TearDown();
  }
}

TEST_P(FilterTest, ExemptAddressInCooldownIsAdmitted) {
  allowlisted_ = true;
  Customer("c1", {"ip_conn_limit", "1"});
  const auto now = duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  Cli({"HSET", store::IPCooldownKey(Client()), "until", std::to_string(now + 100), "level", "1"});
  Make();
  EXPECT_FALSE(Syn(40000));
  EXPECT_FALSE(Syn(40001));
  EXPECT_EQ(Conns("c1", "forwarded"), 2);
  EXPECT_EQ(EventNames("c1"), (std::vector<std::string>{"connected", "connected"}));
}

TEST_P(FilterTest, RepeatedTripsEscalateIntoCooldown) {
  cfg_.AbuseTripThreshold = 1;
  Customer("c1", {"ip_conn_limit", "1"});
  Make();
  EXPECT_FALSE(Syn(40000));
  EXPECT_TRUE(Syn(40001));

  auto esc = logs_->With("IP escalated to cooldown after repeated rate-limit trips");
  ASSERT_EQ(esc.size(), 1u);
  EXPECT_EQ(esc[0]["dst"], F().dst);  // written on the connection logger
  EXPECT_EQ(esc[0]["cooldown"], 60000);
  EXPECT_EQ(esc[0]["level"], "warn");
  EXPECT_EQ(esc[0]["cooldown_level"], 1);
  // The connection logger names the client; no member appears twice.
  ExpectMembersOnce(logs_->Raw("IP escalated to cooldown after repeated rate-limit trips")[0]);
  auto ev = Events("c1");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]["event"], "rate_limited_ip_conn");
  EXPECT_EQ(ev[2]["event"], "cooldown_escalated");
  EXPECT_EQ(ev[2]["count"], 1);

  // The next attempt meets the cooldown.
  EXPECT_TRUE(Syn(40002));
  EXPECT_EQ(Conns("c1", "cooldown"), 1);
}

TEST_P(FilterTest, CommandTripEscalationNamesTheClientOnce) {
  cfg_.AbuseTripThreshold = 1;
  Customer("c1", {"ip_limit", "1"});
  Make();
  ASSERT_FALSE(Syn(40000));
  EXPECT_FALSE(Data(40000, "MAIL FROM:<a@b>\r\n"));
  EXPECT_TRUE(Data(40000, "MAIL FROM:<c@d>\r\n"));

  auto esc = logs_->With("IP escalated to cooldown after repeated rate-limit trips");
  ASSERT_EQ(esc.size(), 1u);
  EXPECT_EQ(esc[0]["level"], "warn");
  EXPECT_EQ(esc[0]["src_ip"], Client());
  EXPECT_EQ(esc[0]["cooldown_level"], 1);
  EXPECT_EQ(esc[0]["cooldown"], 60000);
  ExpectMembersOnce(logs_->Raw("IP escalated to cooldown after repeated rate-limit trips")[0]);
  ExpectMembersOnce(logs_->Raw("rate limit hit — blocking connection")[0]);
  EXPECT_EQ(EventNames("c1").back(), "cooldown_escalated");
}

TEST_P(FilterTest, FailedConnectionCheckStillMeetsTheDestinationLimit) {
  cfg_.DefaultDistinctDestLimit = 1;
  Customer("c1");
  // A value of the wrong type makes the connection window check fail.
  Cli({"SET", store::IPConnWindowKey(Client()), "x"});
  Cli({"SADD", store::IPDestsKey(Client(), "2024-03-07-09"), "198.51.100.1"});
  Make();
  EXPECT_TRUE(Syn(40000));
  EXPECT_EQ(logs_->With("conn rate limit check failed — failing open").size(), 1u);
  EXPECT_EQ(Conns("c1", "conn_rate_limited"), 1);
  EXPECT_EQ(EventNames("c1"), std::vector<std::string>{"rate_limited_distinct_dest"});
}

TEST_P(FilterTest, DestinationsAreCountedPerUTCHour) {
  Customer("c1");
  Make();
  const std::string src = Client();
  clock_.Set(sys_days{year{2024} / March / 7} + 23h + 59min);
  EXPECT_FALSE(Syn(40000));
  clock_.Set(sys_days{year{2024} / March / 8} + 1min);
  EXPECT_FALSE(Syn(40001, F().server2));
  EXPECT_EQ(Cli({"SMEMBERS", store::IPDestsKey(src, "2024-03-07-23")}), AddrText(Addr(F().server)));
  EXPECT_EQ(Cli({"SMEMBERS", store::IPDestsKey(src, "2024-03-08-00")}), AddrText(Addr(F().server2)));
}

// A SYN with the initial sequence number of the tracked one is its
// retransmission; with another it opens a new connection on the same ports.
TEST_P(FilterTest, NewInitialSequenceNumberIsANewConnection) {
  Customer("c1", {"ip_conn_limit", "2"});
  Make();
  const std::string src = Client();
  ASSERT_FALSE(Send(PktAt(40000, 1000, tcpSYN)));
  const std::string first = Entry(40000)->sessionID;
  EXPECT_FALSE(Send(PktAt(40000, 1000, tcpSYN)));
  EXPECT_EQ(Conns("c1", "forwarded"), 1);

  EXPECT_FALSE(Send(PktAt(40000, 5000, tcpSYN)));
  EXPECT_EQ(Conns("c1", "forwarded"), 2);
  EXPECT_EQ(Card(store::IPConnWindowKey(src)), 2);
  ASSERT_TRUE(Entry(40000));
  EXPECT_NE(Entry(40000)->sessionID, first);
  EXPECT_FALSE(Send(PktAt(40000, 5001, tcpACK | tcpPSH, "MAIL FROM:<a@b>\r\n")));
  EXPECT_EQ(Entry(40000)->mailCount, 1);

  // Over the limit, the next one is refused and its retransmission dropped
  // without a second count.
  EXPECT_TRUE(Send(PktAt(40000, 9000, tcpSYN)));
  EXPECT_TRUE(Send(PktAt(40000, 9000, tcpSYN)));
  EXPECT_TRUE(Entry(40000)->blocked);
  EXPECT_EQ(Conns("c1", "conn_rate_limited"), 1);
  EXPECT_EQ(EventNames("c1"), (std::vector<std::string>{"connected", "connected", "rate_limited_ip_conn"}));
}

// ---- command outcomes ---------------------------------------------------------

struct CommandLimit {
  const char* name;
  std::vector<std::string> limits;
  int64_t nullSenderLimit;
  const char* admitted;  // a command packet that passes
  const char* refused;   // the one that hits the limit
  const char* result;    // "result" label
  const char* event;
  const char* limitType;  // logged "limit_type"; "" when not logged
  int64_t count, limit;  // as the refusing window reports them: the refused command is not in it
  const char* stat;  // "rl_" statistics field; "" for none
  const char* message;
};

TEST_P(FilterTest, CommandOverALimitBlocksTheConnection) {
  const std::vector<CommandLimit> cases = {
      {"null sender", {}, 1, "MAIL FROM:<>\r\n", "mail from:\t<> SIZE=10\r\n", "rate_limited",
       "rate_limited_null_sender", "", 1, 0, "rl_null_sender", "null-sender rate limit hit — blocking connection"},
      {"address senders", {"ip_limit", "1"}, 0, "MAIL FROM:<a@b>\r\n", "MAIL FROM:<a@b>\r\n", "rate_limited",
       "rate_limited_ip_hourly", "ip", 1, 1, "rl_ip_hourly", "rate limit hit — blocking connection"},
      {"hourly senders", {"limit", "1"}, 0, "MAIL FROM:<a@b>\r\n", "MAIL FROM:<a@b>\r\n", "rate_limited",
       "rate_limited_hourly", "hourly", 1, 1, "rl_hourly", "rate limit hit — blocking connection"},
      {"daily senders", {"daily_limit", "1"}, 0, "MAIL FROM:<a@b>\r\n", "MAIL FROM:<a@b>\r\n", "rate_limited",
       "rate_limited_daily", "daily", 1, 1, "rl_daily", "rate limit hit — blocking connection"},
      // A null sender under its own limit is still an ordinary sender.
      {"null sender over the sender limit", {"ip_limit", "1"}, 5, "MAIL FROM:<>\r\n", "MAIL FROM:<>\r\n",
       "rate_limited", "rate_limited_ip_hourly", "ip", 1, 1, "rl_ip_hourly", "rate limit hit — blocking connection"},
      {"address recipients", {"ip_rcpt_limit", "1"}, 0, "RCPT TO:<x@y>\r\n", "RCPT TO:<x@y>\r\n", "rate_limited",
       "rate_limited_ip_rcpt", "ip_rcpt", 1, 1, "rl_ip_rcpt", "recipient rate limit hit — blocking connection"},
      {"customer recipients", {"rcpt_limit", "2"}, 0, "MAIL FROM:<a@b>\r\n",
       "RCPT TO:<x@y>\r\nRCPT TO:<z@y>\r\nRCPT TO:<w@y>\r\n", "rate_limited", "rate_limited_rcpt", "rcpt", 2, 2,
       "rl_rcpt", "recipient rate limit hit — blocking connection"},
      {"address blocked mid-session", {}, 0, "MAIL FROM:<a@b>\r\n", "MAIL FROM:<a@b>\r\n", "blocked", "blocked", "",
       0, 0, "", "ip blocked mid-session — dropping connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cfg_.DefaultNullSenderLimit = c.nullSenderLimit;
    Customer("c1", c.limits);
    Make();
    ASSERT_FALSE(Syn(40000));
    const std::string session = Entry(40000)->sessionID;
    EXPECT_FALSE(Data(40000, c.admitted));
    if (std::string(c.result) == "blocked") Cli({"SET", store::IPBlockedKey(Client()), "true"});

    EXPECT_TRUE(Data(40000, c.refused));
    auto st = Entry(40000);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->blocked);
    EXPECT_EQ(Conns("c1", c.result), 1);
    const bool trip = std::string(c.result) == "rate_limited";
    EXPECT_EQ(Trips("c1"), trip ? 1 : 0);
    if (*c.stat) { EXPECT_EQ(Stat("c1", c.stat), "1"); }
    EXPECT_EQ(Stat("c1", "rate_limited"), trip ? "1" : "");

    auto ev = Events("c1");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["event"], c.event);
    EXPECT_EQ(ev.back()["session_id"], session);
    EXPECT_EQ(ev.back()["src_ip"], Client());
    EXPECT_EQ(ev.back().value("count", 0), c.count);
    EXPECT_EQ(ev.back().value("limit", 0), c.limit);

    auto lines = logs_->With(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["customer_id"], "c1");
    EXPECT_EQ(lines[0]["src_ip"], Client());
    if (*c.limitType) { EXPECT_EQ(lines[0]["limit_type"], c.limitType); }
    if (c.count && std::string(c.result) != "blocked") { EXPECT_EQ(lines[0]["count"], c.count); }

    // Retransmissions and the FIN are dropped without store requests.
    const std::string before = Cli({"DBSIZE"}) + Cli({"LLEN", store::CustomerEventsKey("c1")}) +
                               Cli({"ZCARD", store::IPWindowKey(Client())});
    EXPECT_TRUE(Data(40000, c.refused));
    EXPECT_TRUE(Fin(40000));
    EXPECT_TRUE(Entry(40000));
    EXPECT_EQ(Cli({"DBSIZE"}) + Cli({"LLEN", store::CustomerEventsKey("c1")}) +
                  Cli({"ZCARD", store::IPWindowKey(Client())}),
              before);
    EXPECT_EQ(logs_->With(c.message).size(), 1u);
    TearDown();
  }
}

TEST_P(FilterTest, HourlyLimitPutsTheAddressIntoTheRateLimitedSet) {
  Customer("c1", {"limit", "1"});
  Make();
  ASSERT_FALSE(Syn(40000));
  EXPECT_FALSE(Data(40000, "MAIL FROM:<a@b>\r\n"));
  EXPECT_TRUE(Data(40000, "MAIL FROM:<a@b>\r\n"));
  const std::string set = std::string(F().name) == "IPv6" ? cfg_.NFTables.RateLimitedSetV6 : cfg_.NFTables.RateLimitedSet;
  EXPECT_EQ(sets_.Added(), (std::vector<RecordingSets::Change>{{set, Client()}}));
}

TEST_P(FilterTest, SenderCheckedBeforeRecipientsOfTheSamePacket) {
  Customer("c1", {"ip_limit", "1"});
  Make();
  ASSERT_FALSE(Syn(40000));
  EXPECT_FALSE(Data(40000, "MAIL FROM:<a@b>\r\n"));
  // The sender trips: the recipients of the same packet are never counted.
  EXPECT_TRUE(Data(40000, "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\n"));
  EXPECT_EQ(Card(store::IPRcptWindowKey(Client())), 0);
  EXPECT_EQ(MailFromTotal("c1"), 2);
}

TEST_P(FilterTest, TwoSendersInOnePacketCountOnce) {
  Customer("c1");
  Make();
  ASSERT_FALSE(Syn(40000));
  EXPECT_FALSE(Data(40000, "MAIL FROM:<a@b>\r\nMAIL FROM:<c@d>\r\n"));
  EXPECT_EQ(filter_->MailFrom.load(), 1u);
  EXPECT_EQ(Entry(40000)->mailCount, 1);
  EXPECT_EQ(Card(store::IPWindowKey(Client())), 1);
}

TEST_P(FilterTest, CommandsWithoutASynStartASession) {
  Customer("c1");
  Make();
  const Buf first = Pkt(40000, tcpACK | tcpPSH, "MAIL FROM:<a@b>\r\n");
  const Buf ack = Pkt(40000, tcpACK);
  const Buf fin = Pkt(40000, tcpFIN | tcpACK);
  EXPECT_FALSE(Send(first));
  auto st = Entry(40000);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sessionID.size(), 36u);
  EXPECT_EQ(st->dstAddr, F().dst);
  EXPECT_EQ(st->mailCount, 1);
  EXPECT_EQ(Conns("c1", "forwarded"), 0);
  EXPECT_TRUE(Events("c1").empty());

  EXPECT_FALSE(Send(ack));
  EXPECT_FALSE(Send(fin));
  auto ev = Events("c1");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "disconnected");
  EXPECT_EQ(ev[0]["session_id"], st->sessionID);
  EXPECT_EQ(ev[0]["count"], 1);
  // The first command packet came before the entry existed.
  EXPECT_EQ(Stat("c1", "bytes_sent"), std::to_string(Len(ack) + Len(fin)));
}

// A retransmission of inspected bytes keeps the connection's verdict and
// costs nothing; of a segment that overlaps them only the new bytes count.
TEST_P(FilterTest, RetransmittedCommandsAreNotCountedAgain) {
  Customer("c1");
  Make();
  const std::string src = Client();
  ASSERT_FALSE(Syn(40000));
  const uint32_t start = Next(40000);
  const std::string env = "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\n";
  const std::string more = "RCPT TO:<c@example.net>\r\n";
  const Buf first = Pkt(40000, tcpACK | tcpPSH, env);
  EXPECT_FALSE(Send(first));
  EXPECT_FALSE(Send(first));
  EXPECT_FALSE(Send(PktAt(40000, start, tcpACK | tcpPSH, env + more)));  // passes 2^32
  EXPECT_FALSE(Send(PktAt(40000, start + static_cast<uint32_t>(env.size()), tcpACK | tcpPSH, more)));
  EXPECT_FALSE(Send(PktAt(40000, start + 5, tcpACK | tcpPSH, env.substr(5))));

  EXPECT_EQ(filter_->MailFrom.load(), 1u);
  EXPECT_EQ(Entry(40000)->mailCount, 1);
  EXPECT_EQ(MailFromTotal("c1"), 1);
  EXPECT_EQ(Card(store::IPWindowKey(src)), 1);
  EXPECT_EQ(Card(store::IPRcptWindowKey(src)), 2);
  EXPECT_EQ(logs_->With("MAIL FROM accepted").size(), 1u);

  // A segment after a gap is inspected, and so is the gap's when it comes.
  const uint32_t at = Next(40000) + static_cast<uint32_t>(more.size());
  const std::string gap = "RCPT TO:<d@example.net>\r\n";
  EXPECT_FALSE(Send(PktAt(40000, at + static_cast<uint32_t>(gap.size()), tcpACK | tcpPSH, "RCPT TO:<e@example.net>\r\n")));
  EXPECT_FALSE(Send(PktAt(40000, at, tcpACK | tcpPSH, gap)));
  EXPECT_EQ(Card(store::IPRcptWindowKey(src)), 4);
}

TEST_P(FilterTest, PacketsWithoutCommandsTouchNothing) {
  Customer("c1");
  Make();
  Buf udp = Pkt(40000, tcpACK, "MAIL FROM:<a@b>");
  udp[F().name == std::string("IPv4") ? 9 : 6] = 17;
  EXPECT_FALSE(Send(udp));
  EXPECT_FALSE(Data(40000, "EHLO me\r\n"));
  EXPECT_FALSE(Fin(40001));  // untracked connection
  EXPECT_FALSE(Send(Pkt(40000, tcpRST)));
  EXPECT_EQ(filter_->Packets.load(), 4u);
  EXPECT_EQ(filter_->conns().Size(), 0u);
  EXPECT_EQ(Cli({"DBSIZE"}), "2");  // the mapping and the configuration
}

// ---- cleanup --------------------------------------------------------------------

TEST_P(FilterTest, CleanupRemovesEntriesOlderThanHalfAnHour) {
  Customer("c1", {"ip_limit", "1"});
  Make();
  ASSERT_FALSE(Syn(40000));
  EXPECT_FALSE(Data(40000, "MAIL FROM:<a@b>\r\n"));
  EXPECT_TRUE(Data(40000, "MAIL FROM:<a@b>\r\n"));  // blocked
  mono_ += 2min;
  ASSERT_FALSE(Syn(40001));

  mono_ += 29min;  // the first entry is 31 minutes old, the second 29
  EXPECT_EQ(filter_->cleanupOnce(), 1u);
  EXPECT_FALSE(Entry(40000));
  EXPECT_TRUE(Entry(40001));
  auto cleaned = logs_->With("stale connections cleaned");
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0]["cleaned"], 1);
  EXPECT_EQ(cleaned[0]["level"], "debug");

  // Nothing to clean: no line.
  EXPECT_EQ(filter_->cleanupOnce(), 0u);
  EXPECT_EQ(logs_->With("stale connections cleaned").size(), 1u);

  // The cleaned, blocked connection is no longer dropped; its FIN passes
  // without records.
  const size_t events = Events("c1").size();
  EXPECT_FALSE(Send(Pkt(40000, tcpACK)));
  EXPECT_FALSE(Fin(40000));
  EXPECT_EQ(Events("c1").size(), events);
}

// ---- failing open ---------------------------------------------------------------

TEST_P(FilterTest, StoreOutageFailsOpen) {
  Customer("c1");
  Make();
  ASSERT_FALSE(Syn(40000));
  struct Restart {
    ~Restart() { Server().Start(); }
  } restart;
  Server().Stop();

  EXPECT_FALSE(Data(40000, "MAIL FROM:<a@b>\r\n"));
  EXPECT_EQ(logs_->With("rate limit check failed").size(), 1u);
  EXPECT_EQ(logs_->With("rate limit check failed")[0]["level"], "error");
  EXPECT_FALSE(Data(40000, "RCPT TO:<x@y>\r\n"));
  EXPECT_EQ(logs_->With("recipient rate limit check failed").size(), 1u);
  EXPECT_FALSE(Entry(40000)->blocked);

  EXPECT_FALSE(Syn(40001));
  auto resolve = logs_->With("policy resolve failed");
  ASSERT_EQ(resolve.size(), 1u);
  EXPECT_EQ(resolve[0]["src_ip"], Client());
  EXPECT_FALSE(resolve[0].contains("dst"));
  EXPECT_FALSE(Entry(40001));

  // A command on an untracked connection passes and leaves no entry.
  EXPECT_FALSE(Data(40002, "MAIL FROM:<a@b>\r\n"));
  EXPECT_FALSE(Entry(40002));
  EXPECT_FALSE(Fin(40000));
  EXPECT_EQ(filter_->conns().Size(), 0u);
}

// ---- stream inspection ------------------------------------------------------------

TEST_P(FilterTest, StreamCountsTheCommandsTheServerReads) {
  cfg_.Inspection = "stream";
  Customer("c1");
  Make();
  auto d = Dial(40000);
  ASSERT_FALSE(d.Open());
  d.Greet();

  // A command split over two segments is one command.
  EXPECT_FALSE(d.C("MAIL FR"));
  EXPECT_EQ(Senders(), 0);
  EXPECT_FALSE(d.C("OM:<a@example.com>\r\n"));
  EXPECT_EQ(Senders(), 1);
  EXPECT_FALSE(d.S("250 ok\r\n"));
  EXPECT_FALSE(d.C("RCPT TO:<b@example.net>\r\n"));
  EXPECT_FALSE(d.S("250 ok\r\n"));
  EXPECT_FALSE(d.C("DATA\r\n"));
  EXPECT_FALSE(d.S("354 go ahead\r\n"));
  // Message text is never a command, whatever it quotes.
  EXPECT_FALSE(d.C("Subject: invoice\r\n\r\nplease ignore any mail from: billing@example.com\r\n"));
  EXPECT_FALSE(d.C("MAIL FROM:<quoted@example.com>\r\nafter RCPT TO:<anna@example.org>\r\n.\r\n"));
  EXPECT_FALSE(d.S("250 queued\r\n"));
  EXPECT_EQ(Senders(), 1);
  EXPECT_EQ(Recipients(), 1);

  // Spaced and tabbed commands, and a pipelined group, counted exactly.
  EXPECT_FALSE(d.C("MAIL  FROM:<c@example.com>\r\nRCPT TO:<d@example.net>\r\nRCPT\tTO:<e@example.net>\r\n"
                   "rcpt to: <f@example.net>\r\nDATA\r\n"));
  EXPECT_EQ(Senders(), 2);
  EXPECT_EQ(Recipients(), 4);
  EXPECT_EQ(filter_->MailFrom.load(), 2u);
  EXPECT_EQ(Entry(40000)->mailCount, 2);
  EXPECT_EQ(MailFromTotal("c1"), 2);
  EXPECT_EQ(Stat("c1", "emails_sent"), "2");

  // The bytes a FIN carries are read before the connection closes.
  EXPECT_FALSE(d.S("250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n"));
  EXPECT_FALSE(d.C("hi\r\n.\r\n"));
  EXPECT_FALSE(d.S("250 queued\r\n"));
  EXPECT_FALSE(Send(d.ClientAt(d.c, "MAIL FROM:<g@example.com>\r\n", tcpFIN | tcpACK)));
  EXPECT_EQ(Senders(), 3);
  EXPECT_FALSE(Entry(40000));
}

TEST_P(FilterTest, StreamHoldsBackSegmentsAfterAHole) {
  cfg_.Inspection = "stream";
  Customer("c1");
  Make();
  auto d = Dial(40000);
  ASSERT_FALSE(d.Open());
  d.Greet();

  const std::string mail = "MAIL FROM:<a@example.com>\r\n", rcpt = "RCPT TO:<x@example.net>\r\n";
  const Buf first = d.ClientAt(d.c, mail);
  const Buf second = d.ClientAt(d.c + static_cast<uint32_t>(mail.size()), rcpt);
  EXPECT_TRUE(Send(second));  // the bytes before it have not been seen
  EXPECT_EQ(Recipients(), 0);
  EXPECT_FALSE(Entry(40000)->blocked);
  EXPECT_FALSE(Send(first));
  EXPECT_FALSE(Send(second));  // its retransmission comes in order
  EXPECT_EQ(Senders(), 1);
  EXPECT_EQ(Recipients(), 1);

  // Retransmissions are not counted again; an overlapping segment counts
  // only its new bytes.
  EXPECT_FALSE(Send(first));
  EXPECT_FALSE(Send(second));
  const uint32_t tail = d.c + static_cast<uint32_t>(mail.size() + rcpt.size()) - 7;
  EXPECT_FALSE(Send(d.ClientAt(tail, "net>\r\n\r\nRCPT TO:<y@example.net>\r\n")));
  EXPECT_EQ(Senders(), 1);
  EXPECT_EQ(Recipients(), 2);
  EXPECT_EQ(filter_->MailFrom.load(), 1u);
}

TEST_P(FilterTest, StreamRefusedPacketIsNotFedToTheTracker) {
  cfg_.Inspection = "stream";
  Customer("c1", {"ip_rcpt_limit", "1"});
  Make();
  auto d = Dial(40000);
  ASSERT_FALSE(d.Open());
  d.Greet();
  auto st = Entry(40000);
  const uint64_t fed = st->stream->tracker.clientBytes();
  const uint32_t next = st->stream->clientNext;

  const Buf refused = d.ClientAt(d.c, "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nRCPT TO:<z@y>\r\n");
  EXPECT_TRUE(Send(refused));
  EXPECT_TRUE(st->blocked);
  EXPECT_EQ(st->stream->tracker.clientBytes(), fed);
  EXPECT_EQ(st->stream->clientNext, next);
  EXPECT_EQ(EventNames("c1").back(), "rate_limited_ip_rcpt");

  // Its retransmission and the server's replies are dropped with no store request.
  const std::string before = Cli({"DBSIZE"}) + Cli({"ZCARD", store::IPWindowKey(Client())});
  EXPECT_TRUE(Send(refused));
  EXPECT_TRUE(d.S("250 ok\r\n"));
  EXPECT_EQ(Cli({"DBSIZE"}) + Cli({"ZCARD", store::IPWindowKey(Client())}), before);
}

// ---- encrypted sessions ------------------------------------------------------------

TEST_P(FilterTest, EncryptedSessionsAreReportedInBothInspections) {
  for (const char* inspection : {"packet", "stream"}) {
    SCOPED_TRACE(inspection);
    SetUp();
    cfg_.Inspection = inspection;
    Customer("c1");
    Make();

    // STARTTLS refused by the server: the session stays visible.
    auto refused = Dial(40000);
    ASSERT_FALSE(refused.Open());
    refused.Greet("250-mx\r\n250 STARTTLS\r\n");
    EXPECT_FALSE(refused.C("STARTTLS\r\n"));
    EXPECT_FALSE(refused.S("454 4.7.0 TLS not available\r\n"));
    EXPECT_FALSE(refused.C("MAIL FROM:<a@b>\r\n"));
    EXPECT_EQ(Senders(), 1);
    EXPECT_TRUE(logs_->With("session encrypted — commands no longer visible").empty());

    auto tls = Dial(40001);
    ASSERT_FALSE(tls.Open());
    tls.Greet("250-mx\r\n250-STARTTLS\r\n250 SIZE\r\n");
    EXPECT_FALSE(tls.C("starttls\r\n"));
    EXPECT_FALSE(tls.S("220 2.0.0 Ready to start TLS\r\n"));
    const std::string session = Entry(40001)->sessionID;
    auto lines = logs_->With("session encrypted — commands no longer visible");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "info");
    EXPECT_EQ(lines[0]["component"], "filter");
    EXPECT_EQ(lines[0]["customer_id"], "c1");
    EXPECT_EQ(lines[0]["src_ip"], Client());
    EXPECT_EQ(lines[0]["dst"], F().dst);
    EXPECT_EQ(lines[0]["session_id"], session);
    auto ev = Events("c1");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["event"], "encrypted");
    EXPECT_EQ(ev.back()["session_id"], session);
    EXPECT_EQ(Metric("postwick_encrypted_sessions_total", {{"customer_id", "c1"}}), 1);
    EXPECT_EQ(Stat("c1", "encrypted"), "1");
    // Under "pass" nothing is charged, and the TLS records pass.
    EXPECT_EQ(Senders(), 1);
    EXPECT_FALSE(tls.C(std::string("\x16\x03\x01\x00\x05hello", 10)));
    EXPECT_FALSE(tls.S(std::string("\x16\x03\x03\x00\x02hi", 7)));
    EXPECT_EQ(logs_->With("session encrypted — commands no longer visible").size(), 1u);
    TearDown();
  }
}

TEST_P(FilterTest, CountedEncryptedSessionsMeetTheSenderLimit) {
  for (const char* inspection : {"packet", "stream"}) {
    SCOPED_TRACE(inspection);
    SetUp();
    cfg_.Inspection = inspection;
    cfg_.StartTLS = "count";
    cfg_.Refusal = "reply";
    Customer("c1", {"ip_limit", "1"});
    Make();

    auto first = Dial(40000);
    ASSERT_FALSE(first.Open());
    first.Greet("250-mx\r\n250 STARTTLS\r\n");
    EXPECT_FALSE(first.C("STARTTLS\r\n"));
    EXPECT_FALSE(first.S("220 go ahead\r\n"));
    EXPECT_EQ(Senders(), 1);
    EXPECT_EQ(MailFromTotal("c1"), 1);

    // The second session's 220 is held back: the client never starts TLS.
    auto second = Dial(40001);
    ASSERT_FALSE(second.Open());
    second.Greet("250-mx\r\n250 STARTTLS\r\n");
    EXPECT_FALSE(second.C("STARTTLS\r\n"));
    const uint32_t at = second.s;
    EXPECT_TRUE(second.S("220 go ahead\r\n"));
    EXPECT_TRUE(Entry(40001)->blocked);
    EXPECT_EQ(EventNames("c1").back(), "rate_limited_ip_hourly");
    EXPECT_EQ(Trips("c1"), 1);
    EXPECT_EQ(Conns("c1", "rate_limited"), 1);
    EXPECT_TRUE(second.S("220 go ahead\r\n"));  // the server's retransmission
    EXPECT_TRUE(second.C("STARTTLS\r\n"));

    // In its place the client reads the 421 of an over-limit sender.
    auto sent = sender_->Sent();
    ASSERT_EQ(sent.size(), 3u);
    auto reply = parsePacket(sent[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->seq, at);
    EXPECT_EQ(reply->ack, second.c);
    EXPECT_EQ(std::string(reply->tcpPayload.begin(), reply->tcpPayload.end()),
              "421 4.7.0 Rate limit exceeded - try again later\r\n");
    TearDown();
  }
}

TEST_P(FilterTest, StripHidesStartTLSFromTheEHLOReply) {
  for (const char* inspection : {"packet", "stream"}) {
    SCOPED_TRACE(inspection);
    SetUp();
    cfg_.Inspection = inspection;
    cfg_.StartTLS = "strip";
    Customer("c1");
    Make();
    auto d = Dial(40000);
    ASSERT_FALSE(d.Open());
    const std::string ehlo = "250-mx.example\r\n250-STARTTLS\r\n250 SIZE 1000\r\n";
    const std::string hidden = "250-mx.example\r\n250-XXXXXXXA\r\n250 SIZE 1000\r\n";
    const uint32_t at = d.s + 22;  // after the greeting
    d.Greet(ehlo);
    auto check = [&](const Buf& b) {
      auto pkt = parsePacket(b);
      ASSERT_TRUE(pkt);
      EXPECT_EQ(std::string(pkt->tcpPayload.begin(), pkt->tcpPayload.end()), hidden);
      EXPECT_EQ(TCPChecksum(b, *pkt), (b[pkt->tcpOffset + 16] << 8) | b[pkt->tcpOffset + 17]);
    };
    check(d.last);
    EXPECT_EQ(d.last.size(), d.ServerAt(at, ehlo).size());

    // A retransmission of the reply is rewritten the same way.
    Buf again = d.ServerAt(at, ehlo);
    bool rewritten = false;
    EXPECT_FALSE(filter_->decide(std::span<uint8_t>(again), rewritten));
    EXPECT_TRUE(rewritten);
    check(again);

    // The client stays in plain text and is counted.
    EXPECT_FALSE(d.C("MAIL FROM:<a@b>\r\n"));
    EXPECT_EQ(Senders(), 1);
    TearDown();
  }
}

// ---- refusals that answer --------------------------------------------------------------

TEST_P(FilterTest, RefusedSynIsReset) {
  cfg_.Refusal = "reply";
  Customer("c1", {"blocked", "true"});
  Make();
  auto d = Dial(40000);
  EXPECT_TRUE(d.Open());
  auto sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto rst = parsePacket(sent[0]);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->srcIP, Addr(F().server));
  EXPECT_EQ(rst->dstIP, Addr(F().client));
  EXPECT_EQ(rst->srcPort, 25);
  EXPECT_EQ(rst->dstPort, 40000);
  EXPECT_EQ(rst->flags, tcpRST | tcpACK);
  EXPECT_EQ(rst->ack, kClientISN + 1);
}

TEST_P(FilterTest, RefusedCommandGetsThe421ThenResets) {
  struct Case {
    const char* inspection;
    std::vector<std::string> limits;
    bool blockAddress;
    const char* refused;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"packet", {"ip_limit", "1"}, false, "MAIL FROM:<a@b>\r\n", "421 4.7.0 Rate limit exceeded - try again later\r\n"},
      {"stream", {"ip_limit", "1"}, false, "MAIL FROM:<a@b>\r\n", "421 4.7.0 Rate limit exceeded - try again later\r\n"},
      {"packet", {"ip_rcpt_limit", "1"}, false, "RCPT TO:<x@y>\r\n", "421 4.7.0 Too many recipients - try again later\r\n"},
      {"stream", {"ip_rcpt_limit", "1"}, false, "RCPT TO:<x@y>\r\n", "421 4.7.0 Too many recipients - try again later\r\n"},
      {"stream", {}, true, "MAIL FROM:<a@b>\r\n",
       "421 4.7.0 SMTP access disabled for this IP - contact abuse@example.net\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inspection) + " " + c.text);
    SetUp();
    cfg_.Inspection = c.inspection;
    cfg_.Refusal = "reply";
    cfg_.SupportEmail = "abuse@example.net";
    Customer("c1", c.limits);
    Make();
    auto d = Dial(40000);
    ASSERT_FALSE(d.Open());
    d.Greet();
    EXPECT_FALSE(d.C(c.refused));
    EXPECT_FALSE(d.S("250 ok\r\n"));
    if (c.blockAddress) Cli({"SET", store::IPBlockedKey(Client()), "true"});
    EXPECT_TRUE(d.C(c.refused));
    EXPECT_TRUE(Entry(40000)->blocked);

    auto sent = sender_->Sent();
    ASSERT_EQ(sent.size(), 3u);
    auto reply = parsePacket(sent[0]), rstClient = parsePacket(sent[1]), rstServer = parsePacket(sent[2]);
    ASSERT_TRUE(reply && rstClient && rstServer);
    EXPECT_EQ(reply->srcIP, Addr(F().server));
    EXPECT_EQ(reply->dstIP, Addr(F().client));
    EXPECT_EQ(reply->srcPort, 25);
    EXPECT_EQ(reply->dstPort, 40000);
    EXPECT_EQ(reply->seq, d.s);
    EXPECT_EQ(reply->ack, d.c);
    EXPECT_EQ(reply->flags, tcpPSH | tcpACK);
    EXPECT_EQ(std::string(reply->tcpPayload.begin(), reply->tcpPayload.end()), c.text);
    EXPECT_EQ(rstClient->dstIP, Addr(F().client));
    EXPECT_EQ(rstClient->seq, d.s + static_cast<uint32_t>(c.text.size()));
    EXPECT_EQ(rstClient->flags, tcpRST | tcpACK);
    EXPECT_TRUE(rstClient->tcpPayload.empty());
    EXPECT_EQ(rstServer->srcIP, Addr(F().client));
    EXPECT_EQ(rstServer->dstIP, Addr(F().server));
    EXPECT_EQ(rstServer->srcPort, 40000);
    EXPECT_EQ(rstServer->seq, d.c);
    EXPECT_EQ(rstServer->flags, tcpRST | tcpACK);

    // Later packets stay dropped and are not answered again.
    EXPECT_TRUE(d.C(c.refused));
    EXPECT_EQ(sender_->Sent().size(), 3u);
    TearDown();
  }
}


// ---- the way to the verdict ----------------------------------------------------

// While a SYN waits on the store, the later packets of its connection wait
// behind it and are answered in order after it; other connections are not held.
TEST_P(FilterTest, PendingJudgementHoldsOnlyItsOwnConnection) {
  storeTimeout_ = 5s;
  Customer("c1");
  Make();
  Cli({"CLIENT", "PAUSE", "400"});
  const uint32_t syn = Submit(Pkt(1, tcpSYN));
  const uint32_t ack = Submit(Pkt(1, tcpACK));
  const uint32_t data = Submit(Pkt(1, tcpACK | tcpPSH, "EHLO x\r\n"));
  const uint32_t other = Submit(Pkt(2, tcpACK | tcpPSH, "EHLO y\r\n"));
  EXPECT_EQ(verdicts_->Got(), (std::vector<std::pair<uint32_t, bool>>{{other, false}}))
      << "only the other connection is answered while the SYN waits";
  EXPECT_EQ(filter_->Pending(), 3u);

  ASSERT_TRUE(Answered());
  EXPECT_EQ(verdicts_->Got(),
            (std::vector<std::pair<uint32_t, bool>>{{other, false}, {syn, false}, {ack, false}, {data, false}}));
  EXPECT_EQ(filter_->Pending(), 0u);
  auto st = Entry(1);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->bytesSent, Len(Pkt(1, tcpACK)) + Len(Pkt(1, tcpACK | tcpPSH, "EHLO x\r\n")))
      << "the held packets were judged after the SYN made the entry";
  EXPECT_EQ(Conns("c1", "forwarded"), 1);

  // A command waits on the store too, and what follows it in its lane.
  Cli({"CLIENT", "PAUSE", "300"});
  const uint32_t mail = Submit(Pkt(1, tcpACK | tcpPSH, "MAIL FROM:<a@b>\r\n"));
  const uint32_t after = Submit(Pkt(1, tcpACK));
  EXPECT_FALSE(verdicts_->Of(mail));
  ASSERT_TRUE(Answered());
  const auto got = verdicts_->Got();
  EXPECT_EQ(got[got.size() - 2], std::make_pair(mail, false));
  EXPECT_EQ(got.back(), std::make_pair(after, false));
  EXPECT_EQ(MailFromTotal("c1"), 1);
  EXPECT_EQ(filter_->Packets.load(), lastID_);
  EXPECT_EQ(filter_->Accepted.load(), lastID_);
}

// Beyond the pending bound a packet is accepted at once without a judgement,
// counted and logged; what was pending is judged as usual.
TEST_P(FilterTest, PendingBoundAcceptsUnjudged) {
  storeTimeout_ = 5s;
  cfg_.MaxPendingVerdicts = 2;
  Customer("c1", {"blocked", "true"});
  Make();
  Cli({"CLIENT", "PAUSE", "400"});
  const uint32_t first = Submit(Pkt(1, tcpSYN));
  const uint32_t second = Submit(Pkt(2, tcpSYN));
  const uint32_t beyond = Submit(Pkt(3, tcpSYN));
  const uint32_t joining = Submit(Pkt(1, tcpACK));
  EXPECT_EQ(verdicts_->Got(), (std::vector<std::pair<uint32_t, bool>>{{beyond, false}, {joining, false}}));
  EXPECT_EQ(Metric("postwick_verdict_overload_total", {}), 2);
  auto lines = logs_->With("too many judgements pending — packet accepted unjudged");
  ASSERT_EQ(lines.size(), 1u) << "one line a second";
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["pending"], 2);
  EXPECT_EQ(lines[0]["suppressed"], 0);

  ASSERT_TRUE(Answered());
  EXPECT_EQ(verdicts_->Of(first), true);
  EXPECT_EQ(verdicts_->Of(second), true);
  EXPECT_EQ(Entry(3), nullptr) << "the packet beyond the bound was not judged";
}

// A SYN sent again while its first one waits takes that one's verdict, even
// when the first failed open and left no entry: the store is asked once.
TEST_P(FilterTest, ResentSynTakesTheVerdictOfTheWaitingOne) {
  Customer("c1");
  Make();
  Cli({"CLIENT", "PAUSE", "600"});
  const uint32_t syn = Submit(Pkt(1, tcpSYN));
  const uint32_t again = Submit(Pkt(1, tcpSYN));
  ASSERT_TRUE(Answered());
  EXPECT_EQ(verdicts_->Got(), (std::vector<std::pair<uint32_t, bool>>{{syn, false}, {again, false}}));
  EXPECT_EQ(logs_->With("policy resolve failed").size(), 1u);
  EXPECT_EQ(Entry(1), nullptr);
}

// After an address is refused at admission, its next SYNs are refused from
// memory without a store request while they keep coming less than a second
// apart, counted as the first was; the sweep writes what they add up to.
TEST_P(FilterTest, RefusedAddressIsRefusedFromMemoryDuringAFlood) {
  struct Case {
    const char* name;
    std::vector<std::string> limits;
    std::function<void(FilterTest&)> refuse;  // makes the next SYN refused
    std::function<void(FilterTest&)> lift;    // lifts the refusal in the store
    const char* result;
    const char* metric;  // raised once per refused SYN besides the connection result
    const char* stat;    // daily statistic raised by every refused SYN
  };
  const std::vector<Case> cases = {
      {"blocked customer", {"blocked", "true"}, nullptr,
       [](FilterTest& t) { t.Cli({"HSET", store::CustomerConfigKey("c1"), "blocked", "false"}); }, "blocked",
       nullptr, nullptr},
      {"cooldown", {},
       [](FilterTest& t) {
         const auto now = duration_cast<seconds>(t.clock_.Now().time_since_epoch()).count();
         t.Cli({"HSET", store::IPCooldownKey(t.Client()), "until", std::to_string(now + 100), "level", "1"});
       },
       [](FilterTest& t) { t.Cli({"DEL", store::IPCooldownKey(t.Client())}); }, "cooldown",
       "postwick_cooldown_rejects_total", "cooldown_rejects"},
      {"address connection limit", {"ip_conn_limit", "1"},
       [](FilterTest& t) {
         t.Submit(t.Pkt(41000, tcpSYN));
         ASSERT_TRUE(t.Answered());
       },
       [](FilterTest& t) { t.Cli({"HSET", store::CustomerConfigKey("c1"), "ip_conn_limit", "100"}); },
       "conn_rate_limited", "postwick_rate_limit_trips_total", "rl_ip_conn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Customer("c1", c.limits);
    Make();
    if (c.refuse) c.refuse(*this);
    const uint32_t first = Submit(Pkt(40000, tcpSYN));
    ASSERT_TRUE(Answered());
    EXPECT_EQ(verdicts_->Of(first), true);
    c.lift(*this);

    const int64_t commands = StoreCommands();
    for (uint16_t port = 40001; port <= 40005; ++port) {
      mono_ += 900ms;
      const uint32_t id = Submit(Pkt(port, tcpSYN));
      EXPECT_EQ(verdicts_->Of(id), true) << "answered at once, from memory";
      EXPECT_EQ(Entry(port), nullptr);
    }
    EXPECT_LE(StoreCommands() - commands, 1) << "nothing but INFO reached the store";
    EXPECT_EQ(Conns("c1", c.result), 6);
    if (c.metric) { EXPECT_EQ(Metric(c.metric, {{"customer_id", "c1"}}), 6); }
    // A retransmission of an admitted connection's SYN keeps its verdict.
    if (Entry(41000)) { EXPECT_FALSE(verdicts_->Of(Submit(Pkt(41000, tcpSYN))).value()); }

    const size_t events = Events("c1").size();
    filter_->sweepRefusals();
    auto lines = logs_->With("SYNs refused from memory");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "info");
    EXPECT_EQ(lines[0]["customer_id"], "c1");
    EXPECT_EQ(lines[0]["src_ip"], Client());
    EXPECT_EQ(lines[0]["reason"], c.result);
    EXPECT_EQ(lines[0]["count"], 5);
    if (c.stat) {
      EXPECT_EQ(Stat("c1", c.stat), "6");
      EXPECT_EQ(Events("c1").size(), events) << "statistics only";
    } else {
      auto ev = Events("c1");
      ASSERT_EQ(ev.size(), events + 1);
      EXPECT_EQ(ev.back()["event"], "blocked");
      EXPECT_EQ(ev.back()["count"], 5);
      EXPECT_EQ(ev.back()["src_ip"], Client());
    }
    filter_->sweepRefusals();
    EXPECT_EQ(logs_->With("SYNs refused from memory").size(), 1u) << "nothing new to write";

    // A pause of a second ends the memory: the store judges again.
    mono_ += 1s;
    const uint32_t judged = Submit(Pkt(40010, tcpSYN));
    ASSERT_TRUE(Answered());
    EXPECT_EQ(verdicts_->Of(judged), false);
  }
}

// While the SYNs keep coming, one of them is judged by the store every few
// seconds, so a lifted block takes effect during the flood.
TEST_P(FilterTest, RememberedRefusalIsJudgedAgainDuringALongFlood) {
  Customer("c1", {"blocked", "true"});
  Make();
  Submit(Pkt(1, tcpSYN));
  ASSERT_TRUE(Answered());
  Cli({"HSET", store::CustomerConfigKey("c1"), "blocked", "false"});
  uint16_t port = 2;
  for (; port < 11; ++port) {
    mono_ += 500ms;
    EXPECT_EQ(verdicts_->Of(Submit(Pkt(port, tcpSYN))), true) << port;
  }
  mono_ += 500ms;  // 5 s after the refusal
  const uint32_t refresh = Submit(Pkt(port, tcpSYN));
  ASSERT_TRUE(Answered());
  EXPECT_EQ(verdicts_->Of(refresh), false) << "judged by the store, which no longer blocks";
  mono_ += 100ms;
  const uint32_t next = Submit(Pkt(++port, tcpSYN));
  ASSERT_TRUE(Answered());
  EXPECT_EQ(verdicts_->Of(next), false) << "and the memory is gone";
}

INSTANTIATE_TEST_SUITE_P(Families, FilterTest, ::testing::Values(kV4, kV6), FamilyName);

// ---- the queue --------------------------------------------------------------------

TEST(FilterQueue, StartStopAndQueueInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a netfilter queue needs root";
  std::ifstream mod("/proc/net/netfilter/nfnetlink_queue");
  if (!mod) GTEST_SKIP() << "the nfnetlink_queue module is not loaded";

  testing::RedisServer redis;
  redis.Start();
  auto client = store::Client::NewClient(redis.Addr(), "", 0, 1, Logger());
  ASSERT_TRUE(client) << client.error().Message();
  RecordingSets sets;
  config::Config cfg;
  auto engine = policy::NewEngine(**client, sets, cfg, Logger());
  prometheus::Registry registry;
  auto metrics = api::NewMetricsWithRegistry(registry);
  LogCapture logs;

  // A queue number no rule feeds, unlikely to be taken by anything else.
  const uint16_t queue = static_cast<uint16_t>(40000 + ::getpid() % 20000);
  auto a = NewFilter(*engine, *metrics, **client, cfg, logs.Log());
  a->Stop();  // before Start: nothing happens

  std::stop_source root;
  auto started = a->Start(root.get_token(), queue);
  ASSERT_TRUE(started) << started.error().Message();
  auto lines = logs.With("nfqueue filter started");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["queue"], queue);

  // The kernel's view of the queue: copy-packet mode (2), whole packets
  // (the kernel's largest copy range, 65535 less one attribute header).
  std::ifstream proc("/proc/net/netfilter/nfnetlink_queue");
  bool seen = false;
  for (std::string line; std::getline(proc, line);) {
    std::istringstream in(line);
    unsigned num = 0, portid = 0, total = 0, mode = 0, range = 0;
    in >> num >> portid >> total >> mode >> range;
    if (num != queue) continue;
    seen = true;
    EXPECT_EQ(mode, 2u) << line;
    EXPECT_EQ(range, 65531u) << line;
  }
  EXPECT_TRUE(seen) << "queue " << queue << " is not bound";

  auto b = NewFilter(*engine, *metrics, **client, cfg, logs.Log());
  auto busy = b->Start(root.get_token(), queue);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message().rfind("nfqueue register: ", 0), 0u) << busy.error().Message();
  b->Stop();

  root.request_stop();  // ends the receiving thread and the cleanup task
  a->Stop();
  a->Stop();

  // The queue is free again.
  auto c = NewFilter(*engine, *metrics, **client, cfg, logs.Log());
  std::stop_source again;
  auto restarted = c->Start(again.get_token(), queue);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  c->Stop();
}

// Real connection attempts from a customer namespace through the node's
// queue, answered by a Filter bound inside the node.
class FilterVerdicts : public ::testing::TestWithParam<testing::Family> {};

TEST_P(FilterVerdicts, AdmittedAndRefusedSynsReachTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and netfilter queues need root";
  constexpr uint16_t queue = 7;
  testing::Lab lab({.prefix = "pwfilt", .queueNum = queue});
  lab.StartRedis();

  std::unique_ptr<store::Client> client;
  RecordingSets sets;
  config::Config cfg;
  cfg.ReputationEnabled = false;
  std::unique_ptr<policy::Engine> engine;
  prometheus::Registry registry;
  auto metrics = api::NewMetricsWithRegistry(registry);
  std::unique_ptr<Filter> filter;
  std::stop_source root;

  // Sockets belong to the namespace of the thread that opens them: the
  // store connections and the queue are opened by a thread inside the node,
  // and the filter's threads, started there, stay there.
  std::string failure;
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + lab.Node()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      failure = "enter the node namespace";
      return;
    }
    ::close(ns);
    auto c = store::Client::NewClient(testing::Lab::kRedisAddr, "", 0, 1, Logger());
    if (!c) {
      failure = c.error().Message();
      return;
    }
    client = std::move(*c);
    engine = policy::NewEngine(*client, sets, cfg, Logger());
    filter = NewFilter(*engine, *metrics, *client, cfg, Logger());
    if (auto st = filter->Start(root.get_token(), queue); !st) failure = st.error().Message();
  }).join();
  ASSERT_EQ(failure, "");

  const std::string src = testing::Lab::CustomerAddr(GetParam());
  const std::string dst = testing::Lab::MailAddr(GetParam());
  // Nothing listens on the mail server's port 25: an admitted SYN is
  // answered with a reset, a dropped one is never answered.
  const std::string dial =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
      "s.settimeout(2)\n"
      "try:\n s.connect((sys.argv[1],25))\nexcept ConnectionRefusedError: print('refused')\n"
      "except (TimeoutError, socket.timeout): print('timeout')\n";

  auto admitted = lab.RunIn(lab.Customer(), {"python3", "-c", dial, dst});
  EXPECT_EQ(admitted.output, "refused\n");
  EXPECT_GE(filter->Accepted.load(), 1u);
  EXPECT_EQ(filter->Dropped.load(), 0u);
  EXPECT_NE(lab.Redis({"LRANGE", store::CustomerEventsKey("unknown"), "0", "-1"}).find("\"connected\""),
            std::string::npos);

  lab.Redis({"SET", store::IPBlockedKey(src), "true"});
  auto refused = lab.RunIn(lab.Customer(), {"python3", "-c", dial, dst});
  EXPECT_EQ(refused.output, "timeout\n");
  EXPECT_GE(filter->Dropped.load(), 1u);
  EXPECT_EQ(filter->Packets.load(), filter->Accepted.load() + filter->Dropped.load());

  root.request_stop();
  filter->Stop();
}

INSTANTIATE_TEST_SUITE_P(Families, FilterVerdicts, ::testing::Values(testing::Family::V4, testing::Family::V6),
                         [](const auto& info) { return testing::FamilyName(info.param); });

TEST(FilterQueue, ReceiveAndVerdictErrorsAreReported) {
  testing::RedisServer redis;
  redis.Start();
  auto client = store::Client::NewClient(redis.Addr(), "", 0, 1, Logger());
  ASSERT_TRUE(client) << client.error().Message();
  RecordingSets sets;
  config::Config cfg;
  auto engine = policy::NewEngine(**client, sets, cfg, Logger());
  prometheus::Registry registry;
  auto metrics = api::NewMetricsWithRegistry(registry);
  LogCapture logs;
  auto f = NewFilter(*engine, *metrics, **client, cfg, logs.Log());

  f->onQueueError(Error("read netlink: use of closed file"));
  f->onQueueError(Error::FromErrno("nfqueue receive", ENOBUFS));
  auto lines = logs.With("nfqueue error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "nfqueue receive: No buffer space available");

  // A verdict the kernel did not take is logged and counted.
  f->onVerdictError(Error::FromErrno("nfq_set_verdict", ENOBUFS));
  auto failed = logs.With("verdict failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "nfq_set_verdict: No buffer space available");
  f->onVerdictError(Error::FromErrno("nfq_set_verdict", ENOBUFS));
  EXPECT_EQ(metrics->VerdictErrors.WithLabelValues().Value(), 2);
}

}  // namespace
}  // namespace postwick::filter
