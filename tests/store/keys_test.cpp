/*
 * Checks each key builder and fixed key name against the exact string it must produce, so any
 * change to the key layout shows up here. Addresses, IPv6 colons included, and dates or hours are
 * placed into keys as given, without escaping.
 */
#include <functional>

#include <gtest/gtest.h>

#include "store/keys.hpp"

namespace postwick::store {
namespace {

// One builder result and the string it must equal.
struct KeyCase {
  std::string got;
  std::string want;
};

// The fixed keys are wrapped in std::string so that every row compares the same type.
TEST(Keys, BuildersFollowTheSchema) {
  const KeyCase cases[] = {
      {IPKey("192.0.2.10"), "postwick:ip:192.0.2.10"},
      {IPBlockedKey("192.0.2.10"), "postwick:ip:192.0.2.10:blocked"},
      {IPWindowKey("2001:db8::1"), "postwick:ip:2001:db8::1:window"},
      {IPConnWindowKey("192.0.2.10"), "postwick:ip:192.0.2.10:conn_window"},
      {IPRcptWindowKey("192.0.2.10"), "postwick:ip:192.0.2.10:rcpt_window"},
      {IPNullSenderWindowKey("192.0.2.10"), "postwick:ip:192.0.2.10:null_window"},
      {IPCooldownKey("192.0.2.10"), "postwick:ip:192.0.2.10:cooldown"},
      {IPAbuseTripsKey("192.0.2.10"), "postwick:ip:192.0.2.10:abuse_trips"},
      {IPRepKey("192.0.2.10"), "postwick:ip:192.0.2.10:rep"},
      {IPDestsKey("2001:db8::1", "2024-03-07-09"), "postwick:ip:2001:db8::1:dests:2024-03-07-09"},
      {CustomerConfigKey("c1"), "postwick:customer:c1:config"},
      {CustomerWindowKey("unknown"), "postwick:customer:unknown:window"},
      {CustomerDailyKey("unknown"), "postwick:customer:unknown:daily"},
      {CustomerConnWindowKey("c1"), "postwick:customer:c1:conn_window"},
      {CustomerRcptWindowKey("c1"), "postwick:customer:c1:rcpt_window"},
      {CustomerRepKey("c1"), "postwick:customer:c1:rep"},
      {CustomerEventsKey("unknown"), "postwick:customer:unknown:events"},
      {CustomerDailyStatsKey("c1", "2024-03-07"), "postwick:customer:c1:stats:2024-03-07"},
      {CustomerIPSendKey("c1", "2024-03-07"), "postwick:customer:c1:stats:ipsend:2024-03-07"},
      {CustomerDstsKey("c1", "2024-03-07"), "postwick:customer:c1:stats:dsts:2024-03-07"},
      {NodeKey("node-a"), "postwick:node:node-a"},
      {std::string(GlobalDisabledKey), "postwick:global:disabled"},
      {std::string(AllowlistKey), "postwick:allowlist"},
      {std::string(BlockedIPsKey), "postwick:blocked_ips"},
      {std::string(DefaultsKey), "postwick:defaults"},
      {std::string(NodesKey), "postwick:nodes"},
  };
  // EXPECT_EQ does not stop the loop, so every mismatching row is reported.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace postwick::store
