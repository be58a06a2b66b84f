// The daemon in filter mode honours what postwickctl writes: the address
// mapping, the customer and address block flags and the kill switch. The
// tool runs in the node's namespace against the node's redis-server.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e/mail.hpp"
#include "support/smtp_sink.hpp"

namespace postwick::e2e {
namespace {

constexpr const char* kCustomer = "ctl-customer";

TEST(CtlE2ETest, DaemonHonoursMappingBlocksAndKillSwitch) {
  POSTWICK_REQUIRE_ROOT();
  Lab lab(testing::LabOptions{.prefix = "pwctl"});
  lab.StartRedis();
  auto sink = testing::SmtpSink::Listen("::", 25, lab.Mail());
  auto daemon = lab.StartDaemon(POSTWICK_BINARY,
                                "mode: filter\n"
                                "api_listen: \"127.0.0.1:9090\"\n"
                                "node_id: ctl-node\n"
                                // Waiting for the kill switch sends real mail until it
                                // takes effect; no sending limit may end the test first.
                                "default_limit: 100000\n"
                                "default_ip_limit: 100000\n"
                                "default_daily_limit: 100000\n"
                                "redis:\n  addr: \"127.0.0.1:6379\"\n");
  ASSERT_TRUE(daemon->WaitForOutput("nfqueue filter running", std::chrono::seconds(20)))
      << daemon->Stdout() << daemon->Stderr();

  const std::string cfg = lab.Dir().Write("ctl.yaml", "redis:\n  addr: \"127.0.0.1:6379\"\n");
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {POSTWICKCTL_BINARY, "-config", cfg});
    auto r = lab.RunIn(lab.Node(), args);
    EXPECT_EQ(r.status, 0) << r.output;
  };
  const std::string addr = Lab::CustomerAddr(Family::V4);
  auto events = [&](const std::string& customer) {
    return lab.Redis({"LRANGE", "postwick:customer:" + customer + ":events", "0", "-1"});
  };
  // Sends one message; counts it when it went through.
  size_t delivered = 0;
  auto delivers = [&](const std::string& subject) {
    bool ok = SendMail(lab, Family::V4, subject, 3).status == 0;
    if (ok) ++delivered;
    return ok;
  };

  // Mapped: the connection is counted under the customer, not "unknown".
  ctl({"ip", "map", addr, kCustomer});
  ctl({"customer", "set", kCustomer, "label=ctl", "limit=100"});
  ASSERT_TRUE(delivers("mapped"));
  ASSERT_TRUE(Eventually([&] { return events(kCustomer).find("\"connected\"") != std::string::npos; }));
  EXPECT_EQ(events("unknown"), "");

  // A blocked customer's connection attempt is dropped at its SYN.
  ctl({"customer", "block", kCustomer});
  EXPECT_FALSE(delivers("customer-blocked"));
  ASSERT_TRUE(Eventually([&] { return events(kCustomer).find("\"blocked\"") != std::string::npos; }));
  ctl({"customer", "unblock", kCustomer});
  ASSERT_TRUE(delivers("customer-unblocked"));

  // So is an attempt from a blocked address.
  ctl({"ip", "block", addr});
  EXPECT_FALSE(delivers("ip-blocked"));
  ctl({"ip", "unblock", addr});
  ASSERT_TRUE(delivers("ip-unblocked"));

  // The kill switch reaches the daemon through its periodic global-state read
  // and the firewall set through the 30 s sync; a refused attempt itself
  // takes seconds, so allow two sync passes and then some.
  ctl({"killswitch", "on"});
  EXPECT_TRUE(Eventually([&] { return !delivers("killswitch-on"); }, std::chrono::seconds(75)));
  ctl({"killswitch", "off"});
  ASSERT_TRUE(Eventually([&] { return delivers("killswitch-off"); }, std::chrono::seconds(75))) << daemon->Stdout();

  EXPECT_EQ(sink->Messages().size(), delivered);
  daemon->Signal(SIGTERM);
  auto exit = daemon->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(exit && exit->status == 0) << daemon->Stdout();
}

}  // namespace
}  // namespace postwick::e2e
