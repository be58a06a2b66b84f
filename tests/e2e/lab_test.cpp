// The harness itself: the sink speaks SMTP, the lab routes the customer's
// port-25 traffic through the node's queue, and leftovers of dead runs go.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/mail.hpp"
#include "support/smtp_sink.hpp"

namespace postwick::e2e {
namespace {

using testing::LabOptions;
using testing::SmtpSink;

// Sends the whole client script at once (as a pipelining client would) and
// returns everything the server answered until it closed.
std::string converse(int port, const std::string& script) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  send(fd, script.data(), script.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(SmtpSinkTest, AnswersTheDialogueAndRecordsEnvelopes) {
  auto sink = SmtpSink::Listen("127.0.0.1");
  std::string replies = converse(sink->Port(),
                                 "EHLO client.lab\r\n"
                                 "RCPT TO:<early@x>\r\n"
                                 "MAIL FROM:<>\r\n"
                                 "MAIL FROM:<again@x>\r\n"
                                 "RCPT TO:<a@x>\r\n"
                                 "rcpt to:<b@x>\r\n"
                                 "DATA\r\n"
                                 "Subject: one\r\n\r\n..dot\r\nbody\r\n.\r\n"
                                 "MAIL FROM:<second@x> SIZE=10\r\n"
                                 "RSET\r\n"
                                 "DATA\r\n"
                                 "NOOP\r\n"
                                 "WHAT\r\n"
                                 "QUIT\r\n");
  EXPECT_EQ(replies,
            "220 sink.lab ESMTP ready\r\n"
            "250-sink.lab\r\n250 8BITMIME\r\n"
            "503 need MAIL first\r\n"
            "250 sender ok\r\n"
            "503 sender already given\r\n"
            "250 recipient ok\r\n"
            "250 recipient ok\r\n"
            "354 end data with <CR><LF>.<CR><LF>\r\n"
            "250 queued\r\n"
            "250 sender ok\r\n"
            "250 reset\r\n"
            "503 need RCPT first\r\n"
            "250 ok\r\n"
            "500 command not recognised\r\n"
            "221 bye\r\n");
  auto msgs = sink->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].peer, "127.0.0.1");
  EXPECT_EQ(msgs[0].helo, "client.lab");
  EXPECT_EQ(msgs[0].from, "");
  EXPECT_EQ(msgs[0].rcpts, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(msgs[0].data, "Subject: one\r\n\r\n.dot\r\nbody\r\n");
}

TEST(SmtpSinkTest, StopCutsConnectionsThatNeverEnd) {
  auto sink = SmtpSink::Listen("::1");
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(sink->Port()));
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(Eventually([&] { return sink->Connections() == 1; }));
  sink->Stop();  // must return although the client never sends QUIT
  char buf[256];
  std::string seen;
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) seen.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(seen, "220 sink.lab ESMTP ready\r\n");
  close(fd);
}

class LabTest : public ::testing::TestWithParam<Family> {};

// With the queue bypassed the lab is a plain router: mail reaches the sink
// from the customer's own address. Without bypass and with nothing reading
// the queue, port 25 is cut while other ports still pass: the rule sits in
// the path of exactly the SMTP traffic.
TEST_P(LabTest, RoutesPort25ThroughTheQueue) {
  POSTWICK_REQUIRE_ROOT();
  const Family f = GetParam();
  {
    Lab lab({.prefix = "pwe2e", .queueBypass = true});
    auto sink = SmtpSink::Listen("::", 25, lab.Mail());
    auto r = SendMail(lab, f, "bypass");
    ASSERT_EQ(r.status, 0) << r.output;
    auto msgs = sink->Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].peer, Lab::CustomerAddr(f));
    EXPECT_EQ(msgs[0].rcpts, (std::vector<std::string>{"rcpt@mail.lab"}));
  }
  {
    Lab lab({.prefix = "pwe2e"});
    auto sink25 = SmtpSink::Listen("::", 25, lab.Mail());
    auto sink26 = SmtpSink::Listen("::", 26, lab.Mail());
    auto other = lab.RunIn(lab.Customer(), {"curl", "-sS", "--max-time", "10", "smtp://" +
                                                Lab::URLHost(Lab::MailAddr(f)) + ":26/x", "--mail-from", "a@x",
                                            "--mail-rcpt", "b@y", "-T", lab.Dir().Write("m.eml", "x\r\n")});
    EXPECT_EQ(other.status, 0) << other.output;
    EXPECT_EQ(sink26->Messages().size(), 1u);
    auto queued = SendMail(lab, f, "queued", 2);
    EXPECT_EQ(queued.status, kCurlTimedOut) << queued.output;
    EXPECT_EQ(sink25->Connections(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, LabTest, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return testing::FamilyName(info.param); });

TEST(LabCleanupTest, RemovesLeftoversOfDeadRunsOnly) {
  POSTWICK_REQUIRE_ROOT();
  // A process that has ended: its pid is free until reused.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  int st;
  waitpid(dead, &st, 0);
  const std::string prefix = "pwclean" + std::to_string(getpid());
  const std::string stale = prefix + "-" + std::to_string(dead) + "-0-n";
  const std::string live = prefix + "-" + std::to_string(getpid()) + "-9-n";
  testing::MustRun({"ip", "netns", "add", stale});
  testing::MustRun({"ip", "netns", "add", live});

  Lab::CleanLeftovers(prefix);
  std::string names = testing::Run({"ip", "netns", "list"}).output;
  testing::Run({"ip", "netns", "del", live});
  testing::Run({"ip", "netns", "del", stale});
  EXPECT_EQ(names.find(stale), std::string::npos);
  EXPECT_NE(names.find(live), std::string::npos);
}

}  // namespace
}  // namespace postwick::e2e
