// Proxy mode end to end: the node hands the customer's port-25 connections
// to the real daemon with TPROXY; the daemon dials the mail server from the
// node's own address, relays both ways and polices the dialogue against a
// private redis-server in the node. Clients speak SMTP byte for byte from
// the customer host; the mail server is the SMTP sink (or, for STARTTLS, a
// real TLS-capable server).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "e2e/mail.hpp"
#include "support/smtp_sink.hpp"
#include "support/tcp_client.hpp"

namespace postwick::e2e {
namespace {

using testing::SmtpSink;
using testing::TcpClient;

// Customer id that the store maps the customer host to; it reappears as the customer_id label of
// every metric series built by series() and in the customer_id member of session log records.
constexpr const char* kCustomer = "lab-customer";
// Port the lab's TPROXY rule hands intercepted port-25 connections to; the daemon's listen address
// in startDaemon must name the same port, and the start-up test's hardcoded ":2525" relies on it
// too.
constexpr int kProxyPort = 2525;
// Written as support_email in the daemon's configuration; the two blocked refusals in the refusal
// table end with "contact " followed by this address.
constexpr const char* kSupport = "abuse@provider.lab";
// Store list the daemon appends one JSON event per line to; events() reads the whole list in
// order.
const std::string kEvents = std::string("postwick:customer:") + kCustomer + ":events";
// Store hash holding the customer's settings; mapCustomer writes it, and FLUSHALL in the
// table-driven tests wipes it, so those tests map the customer again after each flush.
const std::string kConfig = std::string("postwick:customer:") + kCustomer + ":config";

// Each test gets a fresh lab with its own redis-server and the customer mapping in place; the sink
// and the daemon are started by the tests themselves because their options differ (sink extensions
// and refusals, extra daemon settings).
class ProxyE2ETest : public ::testing::TestWithParam<Family> {
 protected:
  // The store must be running before mapCustomer, since mapping is done with store commands; the
  // sink and daemon are left unstarted here.
  void SetUp() override {
    POSTWICK_REQUIRE_ROOT();
    lab_ = std::make_unique<Lab>(testing::LabOptions{.prefix = "pwpx", .tproxyPort = kProxyPort});
    lab_->StartRedis();
    mapCustomer({});
  }

  // Maps the customer host to the customer, with the given settings.
  void mapCustomer(const std::vector<std::string>& settings) {
    // Maps the customer host's address, in the family under test, to the customer id.
    lab_->Redis({"SET", "postwick:ip:" + addr(), kCustomer});
    // The label field is always written; settings are appended as field/value pairs, so
    // {"ip_limit", "1"} yields HSET <config> label lab ip_limit 1. HSET only adds or overwrites
    // fields, so calling this again without a flush keeps earlier settings.
    std::vector<std::string> hset{"HSET", kConfig, "label", "lab"};
    hset.insert(hset.end(), settings.begin(), settings.end());
    lab_->Redis(hset);
  }

  void startSink(std::string refusePrefix = "", std::vector<std::string> extensions = {"8BITMIME"}) {
    SmtpSink::Options o;
    o.port = 25;
    o.netns = lab_->Mail();
    o.refusePrefix = std::move(refusePrefix);
    o.extensions = std::move(extensions);
    sink_ = SmtpSink::Start(std::move(o));
  }

  // extraYaml is appended after the redis block, so it must be whole top-level lines ending in a
  // newline, e.g. "max_connections: 2\n". The listen port and the API port are fixed, so a test
  // that starts the daemon again must stop the running one first, as the looping tests do with
  // stopDaemon.
  void startDaemon(const std::string& extraYaml = "") {
    daemon_ = lab_->StartDaemon(POSTWICK_BINARY, "mode: Proxy\n"
                                                 "listen: \":" + std::to_string(kProxyPort) + "\"\n"
                                                 "api_listen: \"127.0.0.1:9090\"\n"
                                                 "node_id: e2e-proxy\n"
                                                 "log_level: debug\n"
                                                 "reputation_enabled: false\n"
                                                 "support_email: " + kSupport + "\n"
                                                 "redis:\n  addr: \"127.0.0.1:6379\"\n" + extraYaml);
    // Start-up counts as done only once this listening message is on the output; a failure shows
    // both output streams.
    ASSERT_TRUE(daemon_->WaitForOutput("SMTP proxy listening (legacy proxy mode)", std::chrono::seconds(20)))
        << daemon_->Stdout() << daemon_->Stderr();
  }

  std::string addr() const { return Lab::CustomerAddr(GetParam()); }
  std::string mailAddr() const { return Lab::MailAddr(GetParam()); }

  // A client on the customer host that dialled the mail server's port 25.
  std::unique_ptr<TcpClient> dial() { return TcpClient::Connect(lab_->Customer(), mailAddr(), 25); }

  // Sends one command and returns the reply.
  static std::string say(TcpClient& c, const std::string& line) {
    // A failed send is recorded but the read is still attempted, so the test goes on to its own
    // expectations.
    EXPECT_TRUE(c.Send(line)) << line;
    // A missing reply becomes a placeholder string, which can never equal an SMTP reply, so
    // comparisons fail readably instead of reading an empty optional.
    return c.ReadReply().value_or("<no reply>");
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    // Each list entry is parsed strictly; nlohmann::json::parse throws on an entry that is not
    // JSON.
    for (const auto& l : lines(lab_->Redis({"LRANGE", kEvents, "0", "-1"}))) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    // The event names alone, in store order, for comparing whole sequences.
    for (const auto& e : events()) out.push_back(e["event"]);
    return out;
  }
  std::string stat(const char* field) const {
    // Reads one field of the customer's daily statistics hash, keyed by today's UTC date as
    // todayUTC() gives it.
    return lab_->Redis({"HGET", std::string("postwick:customer:") + kCustomer + ":stats:" + todayUTC(), field});
  }
  std::string metrics() const {
    return lab_->MustRunIn(lab_->Node(), {"curl", "-sS", "http://127.0.0.1:9090/metrics"});
  }
  std::string series(const std::string& name, const std::string& result = "") const {
    // sample() matches the series text exactly, so the label order here must match the daemon's
    // exposition: customer_id first, then result. series("postwick_connections_total", "proxied")
    // gives postwick_connections_total{customer_id="lab-customer",result="proxied"}.
    std::string s = name + "{customer_id=\"" + kCustomer + "\"";
    if (!result.empty()) s += ",result=\"" + result + "\"";
    return s + "}";
  }
  // Waits until the daemon has logged a record with the message.
  bool logged(const std::string& message) {
    // A plain text match on the JSON output, so it expects the message member written with no
    // space after the colon; it waits up to ten seconds.
    return daemon_->WaitForOutput("\"message\":\"" + message + "\"", std::chrono::seconds(10));
  }

  // Sends SIGTERM and returns the daemon's log records after a clean exit.
  std::vector<nlohmann::json> stopDaemon() {
    daemon_->Signal(SIGTERM);
    auto exit = daemon_->Wait(std::chrono::seconds(20));
    // A clean exit means status 0 and no terminating signal.
    EXPECT_TRUE(exit && exit->status == 0 && exit->signal == 0) << daemon_->Stdout();
    for (const auto& l : lines(daemon_->Stdout())) {
      // Each log line may carry each of these members at most once, which catches context members
      // added twice by layered loggers.
      for (const char* key : {"\"component\":", "\"src_ip\":", "\"customer_id\":"}) {
        size_t n = 0;
        for (auto p = l.find(key); p != std::string::npos; p = l.find(key, p + 1)) ++n;
        EXPECT_LE(n, 1u) << l;
      }
    }
    return LogRecords(daemon_->Stdout());
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<SmtpSink> sink_;
  std::unique_ptr<testing::Process> daemon_;
};

// One whole SMTP session relayed through the proxy, checked at the sink, in the store, in the
// metrics, in the mail server's packet counter and in the session's closing log record.
TEST_P(ProxyE2ETest, RelaysASessionAndRecordsIt) {
  startSink();
  // The mail server counts SYNs that arrive marked AF11 (DSCP 10, TOS 0x28).
  const char* fw = GetParam() == Family::V4 ? "iptables" : "ip6tables";
  // The rule has no target, so it only counts SYNs to port 25 whose DSCP is 10; it is read back
  // after the session.
  lab_->MustRunIn(lab_->Mail(), {fw, "-A", "INPUT", "-p", "tcp", "--dport", "25", "--syn", "-m", "dscp", "--dscp",
                                 "10"});
  startDaemon();

  auto c = dial();
  auto greeting = c->ReadReply();
  ASSERT_EQ(greeting, "220 sink.lab ESMTP ready\r\n") << daemon_->Stdout();
  // Bare LF and CR LF endings both leave as CR LF; each line counts its length + 2.
  const std::vector<std::string> dialogue{
      "EHLO customer.lab\n",         "MAIL FROM:<sender@customer.lab>\r\n", "RCPT TO:<rcpt@mail.lab>\r\n",
      "DATA\r\n",                    "Subject: proxied\n",                  "\r\n",
      "body with a \r inside\r\n",  ".\r\n",                               "QUIT\r\n"};
  // The greeting is part of the server-to-client bytes, so the received total starts with it.
  std::string received = *greeting;
  int64_t sent = 0;
  for (const auto& l : dialogue) {
    ASSERT_TRUE(c->Send(l));
    // Each line counts its text without its ending, plus 2 for the CR LF it leaves with: "EHLO
    // customer.lab\n" is 18 bytes, 17 without the LF, counted 19; "QUIT\r\n" is 6 bytes, 4 without
    // CR LF, counted 6; the lone "\r\n" counts 2.
    sent += static_cast<int64_t>(l.size() - (l.size() >= 2 && l[l.size() - 2] == '\r' ? 2 : 1)) + 2;
    // Header and body lines get no reply of their own; reading one here would wait for a reply
    // that never comes.
    if (l == "Subject: proxied\n" || l == "\r\n" || l.rfind("body", 0) == 0) continue;  // message lines
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply) << l << daemon_->Stdout();
    received += *reply;
  }
  // The session ends once the client closes too.
  c->ShutdownWrite();
  // The QUIT reply was already read, so whatever else the server sends before the close is
  // appended; an empty optional means the connection did not end.
  auto rest = c->ReadToEnd();
  ASSERT_TRUE(rest) << "the session ends after both sides closed";
  received += *rest;
  // Releasing the client closes its socket before the checks that wait on the session's end.
  c.reset();

  ASSERT_TRUE(sink_->WaitForMessages(1, std::chrono::seconds(10)));
  auto msg = sink_->Messages().at(0);
  // The upstream connection leaves from the node's own address.
  EXPECT_EQ(msg.peer, GetParam() == Family::V4 ? "10.231.2.1" : "fd00:231:2::1");
  EXPECT_EQ(msg.helo, "customer.lab");
  EXPECT_EQ(msg.from, "sender@customer.lab");
  // The bare LF of the Subject line arrives as CR LF, the lone CR inside the body line is kept,
  // and the terminating dot line is not part of the data.
  EXPECT_EQ(msg.data, "Subject: proxied\r\n\r\nbody with a \r inside\r\n");

  // The session's events and statistics are checked only after its close has been logged.
  ASSERT_TRUE(logged("connection closed"));
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"connected", "disconnected"}));
  auto ev = events();
  // The count member of the disconnected event is this session's MAIL FROM count, 1 here.
  EXPECT_EQ(ev[1]["count"], 1);
  EXPECT_EQ(ev[0]["session_id"], ev[1]["session_id"]);
  EXPECT_EQ(ev[0]["src_ip"], addr());
  EXPECT_EQ(stat("connections"), "1");
  EXPECT_EQ(stat("emails_sent"), "1");
  // Equals the per-line total summed in the send loop.
  EXPECT_EQ(stat("bytes_sent"), std::to_string(sent));
  EXPECT_EQ(stat("bytes_recv"), std::to_string(received.size()));

  auto m = metrics();
  EXPECT_EQ(sample(m, series("postwick_connections_total", "proxied")), 1) << m;
  EXPECT_EQ(sample(m, series("postwick_mail_from_total")), 1);
  // The active-connections gauge carries no labels, so the bare name is the whole series.
  EXPECT_EQ(sample(m, "postwick_connections_active"), 0);
  // The byte counter is global rather than per customer and must match the store's bytes_sent.
  EXPECT_EQ(sample(m, "postwick_proxy_bytes_total{direction=\"client_to_server\"}"), sent);
  EXPECT_EQ(sample(m, "postwick_proxy_bytes_total{direction=\"server_to_client\"}"), received.size());

  // -v adds packet counters, -x prints them as exact numbers and -n skips name lookups, so the
  // first column of the matching row is a plain packet count.
  auto counted = lab_->MustRunIn(lab_->Mail(), {fw, "-L", "INPUT", "-v", "-x", "-n"});
  auto dscpLine = counted.find("DSCP match 0x0a");
  ASSERT_NE(dscpLine, std::string::npos) << counted;
  // The row starts after the last newline before the DSCP match text; its first field is the
  // packet count.
  std::istringstream row(counted.substr(counted.rfind('\n', dscpLine) + 1));
  int64_t packets = 0;
  row >> packets;
  // Exactly one marked SYN also means the relay dialled the mail server only once.
  EXPECT_EQ(packets, 1) << "the SYN to the mail server carries TOS 0x28\n" << counted;

  auto recs = stopDaemon();
  auto closed = FindRecord(recs, "connection closed");
  ASSERT_TRUE(closed);
  const auto& r = recs[*closed];
  EXPECT_EQ(r["component"], "session");
  EXPECT_EQ(r["src_ip"], addr());
  // The destination member is host:port, with the host in URL form for IPv6.
  EXPECT_EQ(r["dst"], Lab::URLHost(mailAddr()) + ":25");
  EXPECT_EQ(r["customer_id"], kCustomer);
  EXPECT_EQ(r["session_id"], ev[0]["session_id"]);
  // The log's byte count must equal the store's, computed the same way.
  EXPECT_EQ(r["bytes_sent"], sent);
  EXPECT_EQ(r["mail_from_count"], 1);
  EXPECT_TRUE(r["duration_ms"].is_number_integer());
}

// Every refusal case runs against one daemon, in table order, so the metric totals at the end add
// up over all six cases.
TEST_P(ProxyE2ETest, RefusalsAnswer421WithTheirTexts) {
  startSink();
  startDaemon();
  // admitted commands must not get a 4xx reply; an empty refused means the refusal arrives in
  // place of the greeting; event is the store event the refusal writes.
  struct Case {
    const char* name;
    std::vector<std::string> settings;            // customer configuration
    std::vector<std::vector<std::string>> store;  // extra store commands before the session
    std::vector<std::string> admitted;            // commands answered by the server
    std::string refused;                          // the command refused ("" : refused on connect)
    std::string reply;
    std::string event;
  } cases[] = {
      {"sender_limit", {"ip_limit", "1"}, {}, {"EHLO c\r\n", "MAIL FROM:<a@c>\r\n", "RSET\r\n"},
       "MAIL FROM:<a@c>\r\n", "421 4.7.0 Rate limit exceeded - try again later\r\n", "rate_limited_ip_hourly"},
      {"recipient_limit", {"ip_rcpt_limit", "1"}, {}, {"EHLO c\r\n", "MAIL FROM:<a@c>\r\n", "RCPT TO:<r1@m>\r\n"},
       "rcpt to:<r2@m>\r\n", "421 4.7.0 Too many recipients - try again later\r\n", "rate_limited_ip_rcpt"},
      {"address_blocked_mid_session", {}, {}, {"EHLO c\r\n"}, "MAIL FROM:<a@c>\r\n",
       std::string("421 4.7.0 SMTP access disabled for this IP - contact ") + kSupport + "\r\n", "blocked"},
      {"blocked_customer", {"blocked", "true"}, {}, {}, "",
       std::string("421 4.7.0 SMTP access disabled for this account - contact ") + kSupport + "\r\n", "blocked"},
      {"cooldown", {}, {{"HSET", "postwick:ip:" + addr() + ":cooldown", "until", "9999999999", "level", "1"}}, {}, "",
       "421 4.7.0 Temporarily rate limited\r\n", "cooldown_reject"},
      {"connection_limit", {"ip_conn_limit", "1"}, {}, {}, "",
       "421 4.7.0 Too many connections - try again later\r\n", "rate_limited_ip_conn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FLUSHALL clears the mapping, settings and counters left by the previous case, so the
    // customer is mapped again right after; the daemon's own metrics are kept in its process and
    // survive the flush.
    lab_->Redis({"FLUSHALL"});
    mapCustomer(c.settings);
    // Extra store entries are written after the mapping, e.g. a cooldown hash whose until lies far
    // ahead.
    for (const auto& cmd : c.store) lab_->Redis(cmd);
    // Sink connections so far, for checking that an on-connect refusal never dials the mail
    // server.
    const size_t delivered = sink_->Connections();

    std::unique_ptr<TcpClient> first;
    // This case first takes the one allowed connection and holds it; first is declared per
    // iteration, so it is closed when the iteration ends.
    if (std::string(c.name) == "connection_limit") {
      first = dial();  // takes the one connection allowed
      ASSERT_EQ(first->ReadReply(), "220 sink.lab ESMTP ready\r\n");
    }
    auto cl = dial();
    if (!c.refused.empty()) {
      ASSERT_EQ(cl->ReadReply(), "220 sink.lab ESMTP ready\r\n");
      for (const auto& a : c.admitted) EXPECT_NE(say(*cl, a).substr(0, 1), "4") << a;
      // The block is set only after the admitted commands, so it is found at the next command
      // rather than on connect.
      if (std::string(c.name) == "address_blocked_mid_session") lab_->Redis({"SET", "postwick:ip:" + addr() + ":blocked", "true"});
      // The refused command is sent after the block is set; the refusal reply must then be the
      // last bytes before the close.
      ASSERT_TRUE(cl->Send(c.refused));
    }
    // The refusal is the whole remaining output: the daemon closes right after it.
    EXPECT_EQ(cl->ReadToEnd(), c.reply) << daemon_->Stdout();
    // A refusal on connect is the session's last event; one mid-session is
    // followed by the session's "disconnected".
    EXPECT_TRUE(Eventually([&] {
      auto n = eventNames();
      if (c.refused.empty()) return !n.empty() && n.back() == c.event;
      // A refusal mid-session must be the second-to-last event, followed by the session's
      // disconnected event.
      return n.size() >= 2 && n[n.size() - 2] == c.event && n.back() == "disconnected";
    })) << ::testing::PrintToString(eventNames());
    if (c.refused.empty()) {
      // An on-connect refusal leaves the sink's count unchanged; only the held first connection of
      // the connection-limit case adds one.
      EXPECT_EQ(sink_->Connections(), delivered + (first ? 1 : 0)) << "a refused connection is never dialled";
    }
  }
  auto m = metrics();
  // Two refusals count as rate_limited (sender and recipient limits) and two as blocked
  // (mid-session and blocked customer); the cooldown and connection-limit cases have results of
  // their own.
  EXPECT_EQ(sample(m, series("postwick_connections_total", "rate_limited")), 2) << m;
  EXPECT_EQ(sample(m, series("postwick_connections_total", "blocked")), 2);
  EXPECT_EQ(sample(m, series("postwick_connections_total", "cooldown")), 1);
  EXPECT_EQ(sample(m, series("postwick_connections_total", "conn_rate_limited")), 1);
  EXPECT_EQ(sample(m, series("postwick_cooldown_rejects_total")), 1);
  // Three of the six cases count as limit trips, per the totals asserted here.
  EXPECT_EQ(sample(m, series("postwick_rate_limit_trips_total")), 3);

  auto recs = stopDaemon();
  // The first trip record comes from the sender case with ip_limit 1, so its count and limit are
  // both 1.
  auto trip = FindRecord(recs, "rate limit tripped");
  ASSERT_TRUE(trip);
  EXPECT_EQ(recs[*trip]["level"], "warn");
  EXPECT_EQ(recs[*trip]["limit_type"], "ip");
  EXPECT_EQ(recs[*trip]["count"], 1);
  EXPECT_EQ(recs[*trip]["limit"], 1);
  EXPECT_TRUE(FindRecord(recs, "recipient rate limit tripped"));
  EXPECT_TRUE(FindRecord(recs, "ip blocked mid-session — refusing"));
  EXPECT_TRUE(FindRecord(recs, "blocked customer connection"));
  EXPECT_TRUE(FindRecord(recs, "connection rejected: IP in cooldown"));
  EXPECT_TRUE(FindRecord(recs, "connection rate limit hit — rejecting"));
}

TEST_P(ProxyE2ETest, ThreeRejectionsEscalateIntoACooldown) {
  // Recipients starting with "nobody" are refused by the sink with 550, the upstream rejection
  // that escalates.
  startSink("nobody");
  startDaemon();
  auto c = dial();
  ASSERT_EQ(c->ReadReply(), "220 sink.lab ESMTP ready\r\n");
  say(*c, "EHLO c\r\n");
  say(*c, "MAIL FROM:<a@customer.lab>\r\n");
  // Three 550 rejections within one session are enough to put the address into a cooldown.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(say(*c, "RCPT TO:<nobody@mail.lab>\r\n"), "550 5.1.1 no such user\r\n");
  EXPECT_EQ(say(*c, "QUIT\r\n").substr(0, 3), "221");
  c.reset();

  // The next dial waits until the first session has ended, so its escalation is recorded first.
  ASSERT_TRUE(logged("connection closed"));
  auto again = dial();
  // The escalated cooldown refuses the next connection outright, before any greeting.
  EXPECT_EQ(again->ReadToEnd(), "421 4.7.0 Temporarily rate limited\r\n");
  ASSERT_TRUE(Eventually([&] { return eventNames().size() == 4; })) << ::testing::PrintToString(eventNames());
  EXPECT_EQ(eventNames(),
            (std::vector<std::string>{"connected", "cooldown_escalated", "disconnected", "cooldown_reject"}));
  // The count of the escalation event is its escalation level, 1 after the first escalation.
  EXPECT_EQ(events()[1]["count"], 1);
  EXPECT_EQ(stat("rejections"), "3");
  EXPECT_EQ(sample(metrics(), series("postwick_upstream_rejections_total")), 3);

  auto recs = stopDaemon();
  auto esc = FindRecord(recs, "cooldown escalated due to upstream rejections");
  ASSERT_TRUE(esc);
  EXPECT_EQ(recs[*esc]["code"], 550);
  EXPECT_EQ(recs[*esc]["level"], "warn");  // the line's own member; the escalation level is the event's count
}

TEST_P(ProxyE2ETest, UnreachableDestinationIsAnswered) {
  // Nothing listens on the mail server: the dial is refused.
  startDaemon();
  auto c = dial();
  EXPECT_EQ(c->ReadToEnd(), "421 4.7.0 Unable to reach destination mail server\r\n");
  ASSERT_TRUE(Eventually([&] { return stat("dial_failures") == "1"; }));
  // The failed dial still counts as a connection in the daily statistics.
  EXPECT_EQ(stat("connections"), "1");
  auto m = metrics();
  // The connection is counted as proxied and again as dial_failed.
  EXPECT_EQ(sample(m, series("postwick_connections_total", "proxied")), 1) << m;
  EXPECT_EQ(sample(m, series("postwick_connections_total", "dial_failed")), 1);
  EXPECT_EQ(sample(m, "postwick_connections_active"), 0);

  auto recs = stopDaemon();
  auto failed = FindRecord(recs, "failed to dial original destination");
  ASSERT_TRUE(failed);
  EXPECT_EQ(recs[*failed]["level"], "error");
  EXPECT_NE(recs[*failed]["error"].get<std::string>().find("Connection refused"), std::string::npos);
}

TEST_P(ProxyE2ETest, FullSlotsCloseTheNextConnectionUnanswered) {
  startSink();
  // Two slots; reading both greetings below ensures both sessions hold a slot before the third
  // dial.
  startDaemon("max_connections: 2\n");
  auto a = dial();
  auto b = dial();
  ASSERT_TRUE(a->ReadReply());
  ASSERT_TRUE(b->ReadReply());
  auto third = dial();
  // An empty result means the connection was closed before the greeting.
  EXPECT_EQ(third->ReadToEnd(), "") << "closed without a byte";
  ASSERT_TRUE(logged("max connections reached, rejecting"));
  EXPECT_EQ(sample(metrics(), "postwick_connections_active"), 2);

  // A freed slot admits the next connection.
  EXPECT_EQ(say(*a, "QUIT\r\n").substr(0, 3), "221");
  a->ShutdownWrite();
  ASSERT_TRUE(a->ReadToEnd());
  a.reset();
  // The gauge drops to 1 only once the session has ended; a dial before that could still find both
  // slots taken.
  ASSERT_TRUE(Eventually([&] { return sample(metrics(), "postwick_connections_active") == 1; }));
  auto fourth = dial();
  EXPECT_EQ(fourth->ReadReply(), "220 sink.lab ESMTP ready\r\n");

  auto recs = stopDaemon();
  auto warn = FindRecord(recs, "max connections reached, rejecting");
  ASSERT_TRUE(warn);
  EXPECT_EQ(recs[*warn]["level"], "warn");
  // src is host:port; everything before the last colon is the host, compared in URL form so IPv6
  // hosts match too.
  const std::string src = recs[*warn]["src"];
  EXPECT_EQ(src.substr(0, src.rfind(':')), Lab::URLHost(addr()));
}

TEST_P(ProxyE2ETest, AcceptLoopPausesWhileDescriptorsRunOut) {
  startSink();
  startDaemon();
  // After one whole session the store connections the sessions use are already open, so they are
  // included in the descriptor count below.
  auto warm = dial();  // opens the store connections the sessions use
  ASSERT_EQ(warm->ReadReply(), "220 sink.lab ESMTP ready\r\n");
  EXPECT_EQ(say(*warm, "QUIT\r\n").substr(0, 3), "221");
  warm->ShutdownWrite();
  ASSERT_TRUE(warm->ReadToEnd());
  ASSERT_TRUE(logged("connection closed"));

  // A session held open keeps its descriptors in use while the limit is lowered.
  auto held = dial();
  ASSERT_EQ(held->ReadReply(), "220 sink.lab ESMTP ready\r\n");
  // No descriptor left for the next accept.
  size_t open = 0;
  // Counts the daemon's open descriptors; the soft limit is then set to that count, so the next
  // accept cannot get a descriptor.
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_->Pid()) + "/fd"))
    ++open;
  // "--nofile=N:" sets only the soft limit, so raising it again later needs no extra privilege.
  testing::MustRun({"prlimit", "--pid", std::to_string(daemon_->Pid()),
                    "--nofile=" + std::to_string(open) + ":"});  // the soft limit only
  // The kernel completes this handshake from the listen backlog; the daemon's accept then fails
  // for want of a descriptor.
  auto waiting = dial();  // completed by the kernel, not yet accepted
  std::this_thread::sleep_for(std::chrono::seconds(2));
  size_t failures = 0;
  for (const auto& r : LogRecords(daemon_->Stdout())) {
    if (r.value("message", "") != "accept failed") continue;
    ++failures;
    EXPECT_EQ(r["level"], "error");
  }
  // Pauses of 50 ms doubling to 1 s allow a handful of attempts in two
  // seconds; retrying at once would have logged thousands.
  EXPECT_GE(failures, 1u);
  // Pauses of 50 ms doubling to 1 s give about six attempts in two seconds (50+100+200+400+800 ms,
  // then 1 s waits), well within the bound.
  EXPECT_LE(failures, 10u);

  // Once descriptors are to be had again the loop accepts again. The waiting
  // connection may have been taken while a descriptor was briefly free and
  // then found none for its dial, which it is told.
  testing::MustRun({"prlimit", "--pid", std::to_string(daemon_->Pid()), "--nofile=4096:"});
  auto first = waiting->ReadReply();
  EXPECT_TRUE(first == "220 sink.lab ESMTP ready\r\n" ||
              first == "421 4.7.0 Unable to reach destination mail server\r\n")
      << first.value_or("<nothing>") << daemon_->Stdout();
  auto next = dial();
  // A fresh connection after recovery must be served normally.
  EXPECT_EQ(next->ReadReply(), "220 sink.lab ESMTP ready\r\n") << daemon_->Stdout();
}

TEST_P(ProxyE2ETest, IdleSessionEndsAtItsTimeOut) {
  startSink();
  // A one-second idle time-out ends the session well within the ten seconds the read below waits.
  startDaemon("idle_timeout_secs: 1\n");
  auto c = dial();
  ASSERT_EQ(c->ReadReply(), "220 sink.lab ESMTP ready\r\n");
  EXPECT_EQ(say(*c, "EHLO c\r\n"), "250-sink.lab\r\n250 8BITMIME\r\n");
  // Silence on both sides: the session ends without a reply.
  EXPECT_EQ(c->ReadToEnd(std::chrono::seconds(10)), "");
  ASSERT_TRUE(Eventually([&] { return eventNames().size() == 2; }));
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"connected", "disconnected"}));
  // Only "EHLO c\r\n" was sent: 6 bytes plus CR LF is 8.
  EXPECT_EQ(stat("bytes_sent"), "8");
  EXPECT_EQ(sample(metrics(), "postwick_connections_active"), 0);
  auto recs = stopDaemon();
  EXPECT_TRUE(FindRecord(recs, "connection closed"));
}

TEST_P(ProxyE2ETest, ShutdownWithSessionsRunning) {
  startSink();
  startDaemon();
  auto c = dial();
  ASSERT_EQ(c->ReadReply(), "220 sink.lab ESMTP ready\r\n");
  auto recs = stopDaemon();
  auto sig = FindRecord(recs, "shutdown signal received");
  auto stopped = FindRecord(recs, "postwick stopped");
  ASSERT_TRUE(sig && stopped);
  // The received signal is logged by its name, "terminated" for SIGTERM, and before the final stop
  // record.
  EXPECT_EQ(recs[*sig]["signal"], "terminated");
  EXPECT_LT(*sig, *stopped);
  // The session ends with the process.
  EXPECT_TRUE(c->ReadToEnd(std::chrono::seconds(5)));
  // The session never sent a message, so the sink holds none.
  EXPECT_EQ(sink_->Messages().size(), 0u);
}

// The mail server offering STARTTLS on port 25; null when aiosmtpd is missing.
std::unique_ptr<testing::Process> startTLSServer(Lab& lab) {
  // Probes for aiosmtpd with the system interpreter; a null server tells callers to skip.
  if (testing::Run({"/usr/bin/python3", "-c", "import aiosmtpd"}).status != 0) return nullptr;
  const auto& dir = lab.Dir();
  // A self-signed certificate for CN mail.lab, valid one day, written with its key into the lab's
  // directory.
  testing::MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=mail.lab",
                    "-keyout", (dir.Path() / "key.pem").string(), "-out", (dir.Path() / "cert.pem").string()});
  // Starts the TLS-capable server in the mail namespace on port 25, with the certificate and key
  // just made; it prints "ready" once listening.
  auto server = lab.SpawnIn(lab.Mail(), {"/usr/bin/python3", POSTWICK_SOURCE_DIR "/tests/support/tls_smtp_server.py",
                                         "", "25", (dir.Path() / "cert.pem").string(),
                                         (dir.Path() / "key.pem").string()});
  EXPECT_TRUE(server->WaitForOutput("ready", std::chrono::seconds(20))) << server->Stderr();
  return server;
}

TEST_P(ProxyE2ETest, StartTLSSessionDeliversItsMessage) {
  auto server = startTLSServer(*lab_);
  if (!server) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  startDaemon();

  // More than one read buffer of TLS records in each direction.
  std::string body;
  // 100 lines of 76 letters and a LF, 7700 bytes in all.
  for (int i = 0; i < 100; ++i) body += std::string(76, static_cast<char>('a' + i % 26)) + "\n";
  auto sent = lab_->RunIn(lab_->Customer(), {"swaks", "--server", Lab::URLHost(mailAddr()) + ":25", "--tls", "--from",
                                             "sender@customer.lab", "--to", "rcpt@mail.lab", "--body", body,
                                             "--timeout", "20"},
                          std::chrono::seconds(40));
  EXPECT_EQ(sent.status, 0) << sent.output << daemon_->Stdout();
  // The server prints a JSON record per message, with "tls": true when it arrived encrypted.
  ASSERT_TRUE(server->WaitForOutput("\"tls\": true", std::chrono::seconds(10))) << server->Stdout();
  auto got = LogRecords(server->Stdout());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"], "sender@customer.lab");
  std::string lines30;
  // The first 30 body lines, 78 bytes each with CR LF, must appear unchanged in what the server
  // received.
  for (int i = 0; i < 30; ++i) lines30 += std::string(76, static_cast<char>('a' + i % 26)) + "\r\n";
  EXPECT_NE(got[0]["data"].get<std::string>().find(lines30), std::string::npos) << got[0]["data"];

  ASSERT_TRUE(logged("connection closed")) << daemon_->Stdout();
  // After STARTTLS the session writes an encrypted event between connected and disconnected.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"connected", "encrypted", "disconnected"}));
  EXPECT_EQ(stat("encrypted"), "1");
  // More bytes went from client to server than the body alone holds.
  EXPECT_GT(std::stol("0" + stat("bytes_sent")), static_cast<long>(body.size()));
  EXPECT_EQ(sample(metrics(), series("postwick_encrypted_sessions_total")), 1);
  auto recs = stopDaemon();
  auto enc = FindRecord(recs, "session encrypted — commands no longer visible");
  ASSERT_TRUE(enc);
  EXPECT_EQ(recs[*enc]["level"], "info");
  EXPECT_EQ(recs[*enc]["customer_id"], kCustomer);
  server->Signal(SIGTERM);
}

TEST_P(ProxyE2ETest, StripHidesStartTLSFromTheEhloReply) {
  // The daemon runs once; each case below starts a new sink offering other EHLO extensions.
  startDaemon("starttls: Strip\n");
  struct Case {
    std::vector<std::string> extensions;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{"SIZE 1000", "STARTTLS", "8BITMIME"}, "250-sink.lab\r\n250-SIZE 1000\r\n250 8BITMIME\r\n"},
      {{"8BITMIME", "starttls"}, "250-sink.lab\r\n250 8BITMIME\r\n"},
      {{"STARTTLS"}, "250 sink.lab\r\n"},
      {{"8BITMIME"}, "250-sink.lab\r\n250 8BITMIME\r\n"},
  };
  for (const auto& tc : cases) {
    // The old sink is destroyed before the new one listens on the same port 25.
    sink_.reset();
    startSink("", tc.extensions);
    auto c = dial();
    ASSERT_EQ(c->ReadReply(), "220 sink.lab ESMTP ready\r\n");
    EXPECT_EQ(say(*c, "EHLO c\r\n"), tc.reply) << daemon_->Stdout();
    // Only the reply to EHLO is edited; the session goes on as usual.
    EXPECT_EQ(say(*c, "MAIL FROM:<a@customer.lab>\r\n"), "250 sender ok\r\n");
    EXPECT_EQ(say(*c, "QUIT\r\n"), "221 bye\r\n");
  }
  ASSERT_TRUE(logged("connection closed"));
  // One MAIL FROM per case, four in all.
  EXPECT_EQ(sample(metrics(), series("postwick_mail_from_total")), static_cast<double>(cases.size()));
  // -1 means the series is absent: no session was encrypted.
  EXPECT_EQ(sample(metrics(), series("postwick_encrypted_sessions_total")), -1);
}

TEST_P(ProxyE2ETest, CountChargesEachEncryptedSessionAsOneSender) {
  auto server = startTLSServer(*lab_);
  if (!server) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  // Adds ip_limit 3 to the settings SetUp already wrote.
  mapCustomer({"ip_limit", "3"});
  startDaemon("starttls: count\n");
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto c = dial();
    // value_or("") keeps the comparison from reading an empty optional when no reply came.
    ASSERT_EQ(c->ReadReply().value_or("").substr(0, 4), "220 ");
    ASSERT_EQ(say(*c, "EHLO c\r\n").substr(0, 4), "250-");
    ASSERT_TRUE(c->Send("STARTTLS\r\n"));
    if (i <= 3) {
      // The first three sessions get the server's 220 for STARTTLS; the client then abandons the
      // handshake.
      EXPECT_EQ(c->ReadReply().value_or("").substr(0, 4), "220 ");
    } else {
      // The server's 220 never reaches the client: the session ends as an over-limit sender's does.
      EXPECT_EQ(c->ReadToEnd(), "421 4.7.0 Rate limit exceeded - try again later\r\n") << daemon_->Stdout();
    }
  }
  // The refused session ends at once; the others wait on the server's TLS
  // handshake, which the client abandoned, and may end in any order.
  EXPECT_TRUE(Eventually([&] {
    auto n = eventNames();
    const auto trip = std::find(n.begin(), n.end(), "rate_limited_ip_hourly");
    // All four sessions are counted as encrypted, including the refused one, and a disconnected
    // event follows the trip.
    return std::count(n.begin(), n.end(), "encrypted") == 4 && trip != n.end() &&
           std::find(trip, n.end(), "disconnected") != n.end();
  })) << ::testing::PrintToString(eventNames());
  auto m = metrics();
  EXPECT_EQ(sample(m, series("postwick_encrypted_sessions_total")), 4) << m;
  EXPECT_EQ(sample(m, series("postwick_rate_limit_trips_total")), 1);
  EXPECT_EQ(sample(m, series("postwick_connections_total", "rate_limited")), 1);
  auto recs = stopDaemon();
  EXPECT_TRUE(FindRecord(recs, "rate limit tripped"));
  server->Signal(SIGTERM);
}

TEST_P(ProxyE2ETest, StreamInspectionSkipsMessageBodies) {
  startSink();
  struct Case {
    const char* inspection;
    // In packet mode the MAIL FROM line inside the message body is counted as a sender too, giving
    // 2; stream mode counts only the real one.
    double senders;  // MAIL FROM counted
  } cases[] = {{"packet", 2}, {"Stream", 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.inspection);
    // The sink keeps running across both cases, so it ends with two messages.
    lab_->Redis({"FLUSHALL"});
    mapCustomer({});
    startDaemon(std::string("inspection: ") + tc.inspection + "\n");
    auto c = dial();
    ASSERT_EQ(c->ReadReply(), "220 sink.lab ESMTP ready\r\n");
    EXPECT_EQ(say(*c, "EHLO c\r\n").substr(0, 4), "250-");
    EXPECT_EQ(say(*c, "MAIL FROM:<a@customer.lab>\r\n"), "250 sender ok\r\n");
    EXPECT_EQ(say(*c, "RCPT TO:<r@mail.lab>\r\n"), "250 recipient ok\r\n");
    EXPECT_EQ(say(*c, "DATA\r\n").substr(0, 4), "354 ");
    // Body and terminating dot go in one write and get the single queued reply.
    EXPECT_EQ(say(*c, "Subject: s\r\n\r\nMAIL FROM:<x@y>\r\nRCPT TO:<z@y>\r\n.\r\n"), "250 queued\r\n");
    EXPECT_EQ(say(*c, "QUIT\r\n"), "221 bye\r\n");
    c.reset();
    ASSERT_TRUE(logged("connection closed"));
    EXPECT_EQ(sample(metrics(), series("postwick_mail_from_total")), tc.senders);
    // The next case starts the daemon again on the same fixed ports.
    stopDaemon();
  }
  auto got = sink_->Messages();
  ASSERT_EQ(got.size(), 2u);
  // The second message, sent under stream inspection, still carries its command-like body line
  // unchanged.
  EXPECT_NE(got[1].data.find("MAIL FROM:<x@y>\r\n"), std::string::npos) << got[1].data;
}

TEST_P(ProxyE2ETest, PipelinedDialogueInOneWriteIsRelayedExactly) {
  startSink();
  // A message of some 240 kB with both line endings, sent with every command
  // in one write: the relay reads it in many lines a read, with lines split
  // across reads.
  std::string body, relayedBody;
  int64_t bodyCounted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(60 + i % 17, 'x');
    // Every seventh line holds a lone CR, which is relayed as it is.
    if (i % 7 == 0) line += "\r inside";
    // Every third line ends in a bare LF; the relayed body has CR LF everywhere.
    body += line + (i % 3 == 0 ? "\n" : "\r\n");
    relayedBody += line + "\r\n";
    bodyCounted += static_cast<int64_t>(line.size()) + 2;
  }
  const std::string commands = "EHLO c\nMAIL FROM:<a@customer.lab>\r\nRCPT TO:<r@mail.lab>\r\nDATA\r\n";
  const std::string ending = ".\r\nQUIT\r\n";
  const int64_t sent = (6 + 2) + (26 + 2) + (20 + 2) + (4 + 2) + bodyCounted + (1 + 2) + (4 + 2);
  const std::string replies = "220 sink.lab ESMTP ready\r\n250-sink.lab\r\n250 8BITMIME\r\n250 sender ok\r\n"
                              "250 recipient ok\r\n354 end data with <CR><LF>.<CR><LF>\r\n250 queued\r\n221 bye\r\n";
  for (const char* inspection : {"packet", "stream"}) {
    SCOPED_TRACE(inspection);
    lab_->Redis({"FLUSHALL"});
    mapCustomer({});
    startDaemon(std::string("inspection: ") + inspection + "\n");
    // The sink persists across both cases, so the new message is the one after those counted
    // before.
    const size_t before = sink_->Messages().size();
    auto c = dial();
    ASSERT_EQ(c->ReadReply(), "220 sink.lab ESMTP ready\r\n");
    // The whole dialogue in a single write, then the client's half-close.
    ASSERT_TRUE(c->Send(commands + body + ending));
    c->ShutdownWrite();
    // The greeting was read separately, so it is put back in front to compare against every reply;
    // replies.size() is also the expected bytes_recv.
    EXPECT_EQ("220 sink.lab ESMTP ready\r\n" + c->ReadToEnd().value_or("<no end>"), replies);
    c.reset();

    ASSERT_TRUE(sink_->WaitForMessages(before + 1, std::chrono::seconds(10)));
    // Compared with == so a mismatch reports one line rather than the whole 240 kB body.
    EXPECT_TRUE(sink_->Messages().back().data == relayedBody) << "the message differs from the lines sent";
    ASSERT_TRUE(logged("connection closed"));
    EXPECT_EQ(stat("bytes_sent"), std::to_string(sent));
    EXPECT_EQ(stat("bytes_recv"), std::to_string(replies.size()));
    auto m = metrics();
    EXPECT_EQ(sample(m, series("postwick_mail_from_total")), 1);
    EXPECT_EQ(sample(m, "postwick_proxy_bytes_total{direction=\"client_to_server\"}"), sent);
    stopDaemon();
  }
}

TEST_P(ProxyE2ETest, StreamInspectionPassesBdatChunksAsTheyAre) {
  // CHUNKING makes the sink accept BDAT; PIPELINING lets the client send everything at once.
  startSink("", {"PIPELINING", "CHUNKING"});
  // Chunks hold bare LFs, a lone CR, command-like lines, a chunk of 100 kB
  // and a chunk that ends inside a line; the whole dialogue goes in one write.
  std::string big;
  // Command-like lines with alternating endings until the chunk passes 100000 bytes.
  for (int i = 0; big.size() < 100000; ++i) big += "MAIL FROM:<l" + std::to_string(i) + "@y>" + (i % 2 ? "\n" : "\r\n");
  // The first chunk ends inside a line that the third chunk finishes, so a line spans the big
  // chunk between them.
  const std::vector<std::string> chunks{"Subject: b\r\n\r\nMAIL FROM:<x@y>\nRCPT TO:<z@y>\r\nhalf a li", big,
                                        "ne\rRCPT TO:<q@y>\r\nend\n"};
  std::string dialogue = "EHLO c\r\nMAIL FROM:<a@customer.lab>\r\nRCPT TO:<r@mail.lab>\r\n";
  std::string expected = "250-sink.lab\r\n250-PIPELINING\r\n250 CHUNKING\r\n250 sender ok\r\n250 recipient ok\r\n";
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    // Each BDAT carries its chunk's byte count; only the last is marked LAST.
    dialogue += "BDAT " + std::to_string(chunks[i].size()) + (last ? " LAST" : "") + "\r\n" + chunks[i];
    // The sink answers each non-final chunk with its octet count and the last with queued.
    expected += last ? "250 queued\r\n" : "250 " + std::to_string(chunks[i].size()) + " octets received\r\n";
  }
  // A second message, empty, after the chunks: its commands are judged again.
  dialogue += "MAIL FROM:<b@customer.lab>\r\nRCPT TO:<r@mail.lab>\r\nBDAT 0 LAST\r\nQUIT\r\n";
  expected += "250 sender ok\r\n250 recipient ok\r\n250 queued\r\n221 bye\r\n";
  // Command lines count their length and CR LF as sent; chunks count their bytes.
  const int64_t sent = static_cast<int64_t>(dialogue.size());

  lab_->Redis({"FLUSHALL"});
  mapCustomer({});
  startDaemon("inspection: stream\n");
  auto c = dial();
  ASSERT_EQ(c->ReadReply(), "220 sink.lab ESMTP ready\r\n");
  ASSERT_TRUE(c->Send(dialogue));
  c->ShutdownWrite();
  EXPECT_EQ(c->ReadToEnd().value_or("<no end>"), expected);
  c.reset();

  ASSERT_TRUE(sink_->WaitForMessages(2, std::chrono::seconds(10)));
  auto got = sink_->Messages();
  // The chunks arrive byte for byte, bare LFs and lone CR included, with no rewriting of endings.
  EXPECT_TRUE(got[0].data == chunks[0] + chunks[1] + chunks[2]) << "the chunks differ from those sent";
  EXPECT_EQ(got[1].from, "b@customer.lab");
  EXPECT_EQ(got[1].data, "");
  ASSERT_TRUE(logged("connection closed"));
  EXPECT_EQ(stat("bytes_sent"), std::to_string(sent));
  auto m = metrics();
  // Only the two real MAIL FROM commands count; none of the command-like lines inside the chunks
  // do.
  EXPECT_EQ(sample(m, series("postwick_mail_from_total")), 2);
  EXPECT_EQ(sample(m, "postwick_proxy_bytes_total{direction=\"client_to_server\"}"), sent);
}

TEST_P(ProxyE2ETest, StoreFailuresFailClosed) {
  startSink();
  startDaemon();
  auto admitted = dial();
  ASSERT_EQ(admitted->ReadReply(), "220 sink.lab ESMTP ready\r\n");
  // The store goes away after this session was admitted and dialled.
  lab_->StopRedis();
  // A sender that cannot be counted ends the session; a client that cannot
  // be resolved is not admitted.
  ASSERT_TRUE(admitted->Send("MAIL FROM:<a@customer.lab>\r\n"));
  EXPECT_EQ(admitted->ReadToEnd(), "421 4.7.0 Service temporarily unavailable\r\n");
  auto refused = dial();
  EXPECT_EQ(refused->ReadToEnd(), "421 4.7.0 Service temporarily unavailable\r\n");
  // Only the admitted session ever reached the sink.
  EXPECT_EQ(sink_->Connections(), 1u);

  auto m = metrics();
  // The client that could not be resolved has no customer, so it is counted under an empty
  // customer_id as blocked.
  EXPECT_EQ(sample(m, "postwick_connections_total{customer_id=\"\",result=\"blocked\"}"), 1) << m;
  EXPECT_EQ(sample(m, "postwick_connections_active"), 0);
  auto recs = stopDaemon();
  EXPECT_TRUE(FindRecord(recs, "rate limit check failed"));
  auto resolve = FindRecord(recs, "policy resolve failed");
  ASSERT_TRUE(resolve);
  EXPECT_EQ(recs[*resolve]["level"], "error");
  EXPECT_EQ(recs[*resolve]["src_ip"], addr());
}

INSTANTIATE_TEST_SUITE_P(Families, ProxyE2ETest, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return testing::FamilyName(info.param); });

}  // namespace
}  // namespace postwick::e2e

namespace postwick::e2e {
namespace {

// Without the right to accept foreign destinations the listener cannot be
// made, and start-up ends.
TEST(ProxyStartTest, ListenerWithoutTransparencyIsFatal) {
  // The start-up check needs no sink and no running daemon, only the lab and its store.
  POSTWICK_REQUIRE_ROOT();
  // kProxyPort is 2525, the port the configuration below names directly.
  Lab lab(testing::LabOptions{.prefix = "pwpx", .tproxyPort = kProxyPort});
  lab.StartRedis();
  const std::string cfg = lab.Dir().Write("proxy.yaml", "mode: proxy\n"
                                                        "listen: \":2525\"\n"
                                                        "api_listen: \"127.0.0.1:9090\"\n"
                                                        "redis:\n  addr: \"127.0.0.1:6379\"\n");
  // setpriv removes NET_ADMIN and NET_RAW from the bounding and inheritable sets before the daemon
  // runs, so setting IP_TRANSPARENT is denied.
  auto d = lab.SpawnIn(lab.Node(), {"setpriv", "--bounding-set", "-net_admin,-net_raw", "--inh-caps",
                                    "-net_admin,-net_raw", "--", POSTWICK_BINARY, "-config", cfg});
  auto exit = d->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit) << d->Stdout();
  // Start-up ends with exit status 1 rather than a signal.
  EXPECT_EQ(exit->status, 1);
  auto recs = LogRecords(d->Stdout());
  ASSERT_FALSE(recs.empty()) << d->Stdout() << d->Stderr();
  // The fatal record is the last one the daemon writes before exiting.
  const auto& fatal = recs.back();
  EXPECT_EQ(fatal["level"], "fatal");
  EXPECT_EQ(fatal["message"], "failed to create transparent listener");
  EXPECT_EQ(fatal["addr"], ":2525");
  // The error text names the listen address and the system's "Operation not permitted" from
  // setsockopt.
  EXPECT_EQ(fatal["error"], "transparent listen :2525: setsockopt IP_TRANSPARENT: Operation not permitted");
}

}  // namespace
}  // namespace postwick::e2e
