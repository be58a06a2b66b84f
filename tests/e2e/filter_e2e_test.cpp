// Filter mode end to end: curl on the customer host sends mail through the
// node, whose FORWARD chain queues port-25 packets to the real daemon; the
// daemon counts against a private redis-server in the node; the SMTP sink in
// the mail-server namespace records what arrives.

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <sstream>

#include "e2e/mail.hpp"
#include "support/smtp_sink.hpp"

namespace postwick::e2e {
namespace {

using testing::SmtpSink;

constexpr const char* kCustomer = "lab-customer";
constexpr int kLimit = 3;

class FilterE2ETest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    POSTWICK_REQUIRE_ROOT();
    lab_ = std::make_unique<Lab>(testing::LabOptions{.prefix = "pwe2e"});
    lab_->StartRedis();
    // The provider's tooling maps the host to its customer and sets its limits.
    lab_->Redis({"SET", "postwick:ip:" + Lab::CustomerAddr(GetParam()), kCustomer});
    lab_->Redis({"HSET", std::string("postwick:customer:") + kCustomer + ":config", "label", "lab", "limit",
                 std::to_string(kLimit), "ip_limit", std::to_string(kLimit)});
    sink_ = SmtpSink::Listen("::", 25, lab_->Mail());
    daemon_ = lab_->StartDaemon(POSTWICK_BINARY,
                                "mode: filter\n"
                                "api_listen: \"127.0.0.1:9090\"\n"
                                "nfqueue_num: 0\n"
                                "node_id: e2e-node\n"
                                "log_level: info\n"
                                "redis:\n  addr: \"127.0.0.1:6379\"\n");
    ASSERT_TRUE(daemon_->WaitForOutput("nfqueue filter running", std::chrono::seconds(20)))
        << daemon_->Stdout() << daemon_->Stderr();
  }

  std::string addr() const { return Lab::CustomerAddr(GetParam()); }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines(lab_->Redis({"LRANGE", std::string("postwick:customer:") + kCustomer + ":events", "0",
                                            "-1"})))
      out.push_back(nlohmann::json::parse(l));
    return out;
  }

  // Sends SIGTERM and returns the daemon's log records after a clean exit.
  std::vector<nlohmann::json> stopDaemon() {
    daemon_->Signal(SIGTERM);
    auto exit = daemon_->Wait(std::chrono::seconds(20));
    EXPECT_TRUE(exit && exit->status == 0 && exit->signal == 0) << daemon_->Stdout();
    // A component logger carries its "component" member once.
    for (const auto& l : lines(daemon_->Stdout())) {
      size_t n = 0;
      for (auto p = l.find("\"component\":"); p != std::string::npos; p = l.find("\"component\":", p + 1)) ++n;
      EXPECT_LE(n, 1u) << l;
    }
    return LogRecords(daemon_->Stdout());
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<SmtpSink> sink_;
  std::unique_ptr<testing::Process> daemon_;
};

TEST_P(FilterE2ETest, MessageOverTheLimitIsCutAndRecorded) {
  for (int i = 1; i <= kLimit; ++i) {
    auto r = SendMail(*lab_, GetParam(), "m" + std::to_string(i));
    ASSERT_EQ(r.status, 0) << "message " << i << ": " << r.output << daemon_->Stdout();
  }
  // The refused MAIL FROM packet and its retransmissions are dropped, so the
  // client waits for a reply that never comes.
  auto over = SendMail(*lab_, GetParam(), "over", 3);
  EXPECT_EQ(over.status, kCurlTimedOut) << over.output;

  auto msgs = sink_->Messages();
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kLimit));
  for (const auto& m : msgs) {
    EXPECT_EQ(m.peer, addr());
    EXPECT_EQ(m.from, "sender@customer.lab");
    EXPECT_EQ(m.rcpts, std::vector<std::string>{"rcpt@mail.lab"});
  }
  EXPECT_EQ(sink_->Connections(), static_cast<size_t>(kLimit + 1)) << "the refused connection itself was admitted";

  // Each delivered message: connected, then disconnected at the client's FIN.
  // The refused one: connected, then the trip; its FIN is dropped, so no
  // disconnected event follows.
  ASSERT_TRUE(Eventually([&] { return events().size() >= 2 * kLimit + 2; })) << events().size();
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u * kLimit + 2);
  for (int i = 0; i < kLimit; ++i) {
    const auto& c = ev[2 * i];
    const auto& d = ev[2 * i + 1];
    EXPECT_EQ(c["event"], "connected");
    EXPECT_EQ(d["event"], "disconnected");
    EXPECT_EQ(c["session_id"], d["session_id"]);
    EXPECT_EQ(d["count"], 1);
    EXPECT_EQ(c["src_ip"], addr());
  }
  const auto& c = ev[2 * kLimit];
  const auto& trip = ev[2 * kLimit + 1];
  EXPECT_EQ(c["event"], "connected");
  EXPECT_EQ(trip["event"], "rate_limited_ip_hourly");
  EXPECT_EQ(trip["session_id"], c["session_id"]);
  EXPECT_EQ(trip["src_ip"], addr());
  EXPECT_EQ(trip["count"], kLimit);
  EXPECT_EQ(trip["limit"], kLimit);

  const std::string stats = std::string("postwick:customer:") + kCustomer + ":stats:";
  auto field = [&](const char* name) { return lab_->Redis({"HGET", stats + todayUTC(), name}); };
  EXPECT_EQ(field("connections"), std::to_string(kLimit + 1));
  EXPECT_EQ(field("emails_sent"), std::to_string(kLimit));
  EXPECT_EQ(field("rate_limited"), "1");
  EXPECT_EQ(field("rl_ip_hourly"), "1");
  EXPECT_GT(std::stol("0" + field("bytes_sent")), 0);
  EXPECT_EQ(lab_->Redis({"ZSCORE", stats + "ipsend:" + todayUTC(), addr()}), std::to_string(kLimit));
  EXPECT_EQ(lab_->Redis({"ZSCORE", stats + "dsts:" + todayUTC(), Lab::MailAddr(GetParam())}),
            std::to_string(kLimit));

  auto metrics = lab_->MustRunIn(lab_->Node(), {"curl", "-sS", "http://127.0.0.1:9090/metrics"});
  const std::string cust = std::string("customer_id=\"") + kCustomer + "\"";
  EXPECT_EQ(sample(metrics, "postwick_connections_total{" + cust + ",result=\"forwarded\"}"), kLimit + 1) << metrics;
  EXPECT_EQ(sample(metrics, "postwick_connections_total{" + cust + ",result=\"rate_limited\"}"), 1);
  EXPECT_EQ(sample(metrics, "postwick_mail_from_total{" + cust + "}"), kLimit + 1);
  EXPECT_EQ(sample(metrics, "postwick_rate_limit_trips_total{" + cust + "}"), 1);

  auto recs = stopDaemon();
  auto warn = FindRecord(recs, "rate limit hit — blocking connection");
  ASSERT_TRUE(warn);
  EXPECT_EQ(recs[*warn]["level"], "warn");
  EXPECT_EQ(recs[*warn]["limit_type"], "ip");
  EXPECT_EQ(recs[*warn]["src_ip"], addr());
  auto stats0 = FindRecord(recs, "filter stats at shutdown");
  ASSERT_TRUE(stats0);
  const auto& s = recs[*stats0];
  EXPECT_EQ(s["mail_from"], kLimit + 1);
  EXPECT_GE(s["dropped"].get<int64_t>(), 1);
  EXPECT_EQ(s["packets"].get<int64_t>(), s["accepted"].get<int64_t>() + s["dropped"].get<int64_t>());
}

TEST_P(FilterE2ETest, TrafficFlowsWhileRedisIsDown) {
  auto first = SendMail(*lab_, GetParam(), "before");
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_TRUE(Eventually([&] { return lab_->Redis({"LLEN", std::string("postwick:customer:") + kCustomer +
                                                               ":events"}) == "2"; }));

  lab_->StopRedis();
  // More messages than the limit allows: with the store gone every packet is
  // accepted.
  for (int i = 1; i <= kLimit + 1; ++i) {
    auto r = SendMail(*lab_, GetParam(), "down" + std::to_string(i));
    EXPECT_EQ(r.status, 0) << "message " << i << ": " << r.output;
  }
  EXPECT_EQ(sink_->Messages().size(), static_cast<size_t>(kLimit + 2));

  auto recs = stopDaemon();
  // Each attempt without the store fails to resolve at its SYN and again at
  // its MAIL FROM; neither is tracked, so only the first message's sender
  // command was counted. Repeats within a second are folded into a
  // "suppressed N similar lines" line, written at the latest at the stop.
  size_t resolveFailures = 0;
  for (const auto& r : recs) {
    if (r.value("suppressed_message", "") == "policy resolve failed") {
      resolveFailures += r["suppressed_count"].get<size_t>();
      EXPECT_EQ(r["level"], "error");
      EXPECT_EQ(r["component"], "filter");
      continue;
    }
    if (r.value("message", "") != "policy resolve failed") continue;
    ++resolveFailures;
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["src_ip"], addr());
  }
  EXPECT_EQ(resolveFailures, static_cast<size_t>(kLimit + 1));
  auto stats0 = FindRecord(recs, "filter stats at shutdown");
  ASSERT_TRUE(stats0);
  EXPECT_EQ(recs[*stats0]["dropped"], 0);
  EXPECT_EQ(recs[*stats0]["mail_from"], 1);
  EXPECT_TRUE(FindRecord(recs, "postwick stopped"));
}

// A SYN with IP-level options or extension headers in front of TCP is
// judged like any other: a blocked address is dropped. Scapy builds it in the
// customer host (Debian's python3-scapy, under /usr/bin/python3).
TEST_P(FilterE2ETest, BlockedAddressIsDroppedBehindExtensionHeaders) {
  const std::string syn =
      "import sys\n"
      "from scapy.all import AsyncSniffer, IP, IPv6, IPv6ExtHdrDestOpt, IPOption_Router_Alert, TCP, conf, send\n"
      "conf.verb = 0\n"
      "dst, sport = sys.argv[1], int(sys.argv[2])\n"
      "tcp = TCP(sport=sport, dport=25, flags='S', seq=1000)\n"
      "ip = IPv6(dst=dst) / IPv6ExtHdrDestOpt() if ':' in dst else IP(dst=dst, options=[IPOption_Router_Alert()])\n"
      "sniff = AsyncSniffer(filter=f'tcp src port 25 and tcp dst port {sport}', count=1, timeout=3)\n"
      "sniff.start()\n"
      "import time; time.sleep(0.5)\n"
      "send(ip / tcp)\n"
      "sniff.join()\n"
      "got = [p for p in (sniff.results or []) if int(p[TCP].flags) & 0x12 == 0x12]\n"
      "print('answered' if got else 'silent')\n";
  const std::string dst = Lab::MailAddr(GetParam());
  auto open = lab_->RunIn(lab_->Customer(), {"/usr/bin/python3", "-c", syn, dst, "41001"});
  ASSERT_EQ(open.output, "answered\n") << open.output << daemon_->Stdout();

  lab_->Redis({"SET", "postwick:ip:" + addr() + ":blocked", "true"});
  auto blocked = lab_->RunIn(lab_->Customer(), {"/usr/bin/python3", "-c", syn, dst, "41002"});
  EXPECT_EQ(blocked.output, "silent\n") << blocked.output;

  // The customer host's kernel resets the admitted attempt it did not open.
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front()["event"], "connected");
  EXPECT_EQ(ev.back()["event"], "blocked");
  EXPECT_EQ(ev.back()["src_ip"], addr());
  auto recs = stopDaemon();
  EXPECT_TRUE(FindRecord(recs, "blocked customer — dropping SYN"));
}

INSTANTIATE_TEST_SUITE_P(Families, FilterE2ETest, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return testing::FamilyName(info.param); });

}  // namespace
}  // namespace postwick::e2e
