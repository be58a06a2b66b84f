// Filter mode with stream inspection, STARTTLS handling and answered
// refusals, end to end: a real SMTP server that offers STARTTLS (aiosmtpd
// with a certificate made for the run) in the mail-server namespace, real
// clients (Python's smtplib, and a socket client that splits and pipelines
// commands) on the customer host, the real daemon in the node.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "e2e/mail.hpp"

namespace postwick::e2e {
namespace {

constexpr const char* kCustomer = "lab-customer";
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has aiosmtpd

// An SMTP server on port 25 of both families with STARTTLS, accepting every
// message. argv: certificate, key.
constexpr const char* kServer = R"PY(
import asyncio, ssl, sys
from aiosmtpd.smtp import SMTP

class Accept:
    async def handle_DATA(self, server, session, envelope):
        return "250 queued"

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])

async def main():
    loop = asyncio.get_running_loop()
    srv = await loop.create_server(lambda: SMTP(Accept(), tls_context=ctx, require_starttls=False,
                                                hostname="mail.lab"), port=25)
    print("ready", flush=True)
    await srv.serve_forever()

asyncio.run(main())
)PY";

// The customer's clients; argv: action, server address. Each prints one
// line: what the session came to. Every wait is bounded by 10 s, so a
// silently dropped packet shows as "timeout".
constexpr const char* kClient = R"PY(
import smtplib, socket, ssl, sys, time
action, host = sys.argv[1], sys.argv[2]
msg = "From: s@customer.lab\r\nTo: r@mail.lab\r\nSubject: lab\r\n\r\nhello\r\n"

def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx

def raw():
    s = socket.create_connection((host, 25), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    def reply():
        while True:
            line = f.readline()
            if not line:
                raise EOFError("connection closed")
            if line[3:4] != b"-":
                return int(line[:3])
    reply()
    s.sendall(b"EHLO customer.lab\r\n"); reply()
    s.sendall(b"MAIL FR"); time.sleep(0.3); s.sendall(b"OM:<a@customer.lab>\r\n"); reply()
    s.sendall(b"RCPT TO:<r1@mail.lab>\r\n"); reply()
    s.sendall(b"DATA\r\n"); reply()
    s.sendall(b"Subject: bounce\r\n\r\nplease ignore any mail from: billing@customer.lab\r\n"
              b"MAIL FROM:<quoted@customer.lab>\r\nafter RCPT TO:<anna@mail.lab>\r\n.\r\n"); reply()
    s.sendall(b"MAIL  FROM:<b@customer.lab>\r\nRCPT TO:<r2@mail.lab>\r\nRCPT\tTO:<r3@mail.lab>\r\n")
    reply(); reply(); reply()
    s.sendall(b"DATA\r\n"); reply()
    s.sendall(b"Subject: two\r\n\r\nhi\r\n.\r\n"); reply()
    s.sendall(b"QUIT\r\n"); reply()
    return "done"

try:
    if action == "connect":
        socket.create_connection((host, 25), timeout=10).close()
        print("connected")
    elif action == "raw":
        print(raw())
    else:
        s = smtplib.SMTP(host, 25, timeout=10)
        s.ehlo("customer.lab")
        if action == "tls":
            s.starttls(context=tls_context())
            s.ehlo("customer.lab")
        elif action == "plain":
            print("offered" if s.has_extn("starttls") else "hidden", end=" ")
        s.sendmail("s@customer.lab", ["r@mail.lab"], msg)
        s.quit()
        print("sent")
except smtplib.SMTPResponseException as e:
    print(e.smtp_code, e.smtp_error.decode())
except ConnectionRefusedError:
    print("refused")
except (TimeoutError, socket.timeout):
    print("timeout")
except (ConnectionResetError, EOFError, smtplib.SMTPServerDisconnected) as e:
    print("reset", e)
)PY";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class StreamE2ETest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    POSTWICK_REQUIRE_ROOT();
    lab_ = std::make_unique<Lab>(testing::LabOptions{.prefix = "pwstr"});
    lab_->StartRedis();
    const std::string cert = lab_->Dir().Path() / "cert.pem", key = lab_->Dir().Path() / "key.pem";
    testing::MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=mail.lab"});
    server_ = lab_->SpawnIn(lab_->Mail(), {kPython, lab_->Dir().Write("server.py", kServer), cert, key});
    ASSERT_TRUE(server_->WaitForOutput("ready", std::chrono::seconds(20))) << server_->Stderr();
    client_ = lab_->Dir().Write("client.py", kClient);
  }

  // Fresh counters and the customer's limits.
  void resetStore(const std::string& limit) {
    lab_->Redis({"FLUSHALL"});
    lab_->Redis({"SET", "postwick:ip:" + addr(), kCustomer});
    lab_->Redis({"HSET", std::string("postwick:customer:") + kCustomer + ":config", "label", "lab", "limit", limit,
                 "ip_limit", limit});
  }

  void startDaemon(const std::string& settings) {
    daemon_ = lab_->StartDaemon(POSTWICK_BINARY, "mode: filter\n"
                                                 "api_listen: \"127.0.0.1:9090\"\n"
                                                 "nfqueue_num: 0\n"
                                                 "node_id: e2e-node\n"
                                                 "support_email: abuse@provider.lab\n"
                                                 "redis:\n  addr: \"127.0.0.1:6379\"\n" +
                                                     settings);
    ASSERT_TRUE(daemon_->WaitForOutput("nfqueue filter running", std::chrono::seconds(20)))
        << daemon_->Stdout() << daemon_->Stderr();
  }

  std::vector<nlohmann::json> stopDaemon() {
    daemon_->Signal(SIGTERM);
    auto exit = daemon_->Wait(std::chrono::seconds(20));
    EXPECT_TRUE(exit && exit->status == 0 && exit->signal == 0) << daemon_->Stdout();
    auto recs = LogRecords(daemon_->Stdout());
    daemon_.reset();
    return recs;
  }

  std::string client(const std::string& action) {
    return trimmed(lab_->RunIn(lab_->Customer(), {kPython, client_, action, Lab::MailAddr(GetParam())},
                               std::chrono::seconds(30))
                       .output);
  }

  std::string addr() const { return Lab::CustomerAddr(GetParam()); }
  int64_t card(const std::string& key) { return std::stoll("0" + lab_->Redis({"ZCARD", key})); }
  int64_t senders() { return card("postwick:ip:" + addr() + ":window"); }
  int64_t recipients() { return card("postwick:ip:" + addr() + ":rcpt_window"); }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    std::istringstream in(lab_->Redis({"LRANGE", std::string("postwick:customer:") + kCustomer + ":events", "0", "-1"}));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(nlohmann::json::parse(l)["event"]);
    return out;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<testing::Process> server_;
  std::unique_ptr<testing::Process> daemon_;
  std::string client_;
};

TEST_P(StreamE2ETest, CountedTLSSessionsAndAnsweredRefusals) {
  resetStore("3");
  startDaemon("inspection: stream\nstarttls: count\nrefusal: reply\n");

  for (int i = 1; i <= 3; ++i) EXPECT_EQ(client("tls"), "sent") << "session " << i << "\n" << daemon_->Stdout();
  EXPECT_EQ(senders(), 3);
  // The 4th encrypted session is refused: the client reads the 421 in
  // answer to its STARTTLS instead of waiting for its time-out.
  EXPECT_EQ(client("tls"), "421 4.7.0 Rate limit exceeded - try again later") << daemon_->Stdout();
  // A plain sender is refused the same way, at its MAIL FROM.
  EXPECT_EQ(client("plain"), "offered 421 4.7.0 Rate limit exceeded - try again later") << daemon_->Stdout();
  // A blocked address: its SYN is answered with a reset.
  lab_->Redis({"SET", "postwick:ip:" + addr() + ":blocked", "true"});
  EXPECT_EQ(client("connect"), "refused");

  auto names = eventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "encrypted"), 4);
  EXPECT_EQ(std::count(names.begin(), names.end(), "rate_limited_ip_hourly"), 2);
  auto recs = stopDaemon();
  size_t encrypted = 0;
  for (const auto& r : recs) {
    if (r.value("message", "") != "session encrypted — commands no longer visible") continue;
    ++encrypted;
    EXPECT_EQ(r["level"], "info");
    EXPECT_EQ(r["src_ip"], addr());
    EXPECT_EQ(r["customer_id"], kCustomer);
  }
  EXPECT_EQ(encrypted, 4u);
}

TEST_P(StreamE2ETest, StreamCountsWhatTheServerReadsAndStripKeepsClientsInPlainText) {
  resetStore("10");
  startDaemon("inspection: stream\nstarttls: strip\n");

  // Split, spaced and pipelined commands counted exactly; quoted commands in
  // a message body cost nothing.
  EXPECT_EQ(client("raw"), "done") << daemon_->Stdout();
  EXPECT_EQ(senders(), 2);
  EXPECT_EQ(recipients(), 3);
  // The server's STARTTLS is hidden: the client sends in plain text and is counted.
  EXPECT_EQ(client("plain"), "hidden sent") << daemon_->Stdout();
  EXPECT_EQ(senders(), 3);
  EXPECT_EQ(recipients(), 4);
  auto names = eventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "encrypted"), 0);
  auto recs = stopDaemon();
  auto stats = FindRecord(recs, "filter stats at shutdown");
  ASSERT_TRUE(stats);
  EXPECT_EQ(recs[*stats]["mail_from"], 3);
}

INSTANTIATE_TEST_SUITE_P(Families, StreamE2ETest, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return testing::FamilyName(info.param); });

}  // namespace
}  // namespace postwick::e2e
