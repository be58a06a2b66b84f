/*
 * Builds every store key as KeyPrefix, a kind, a colon, the ID, and optionally a colon and a
 * suffix, so all keys of one address or customer share one stem. Date and hour variants put their
 * value after a fixed sub-name.
 */
#include "store/keys.hpp"

namespace postwick::store {
namespace {

std::string build(std::string_view kind, std::string_view id, std::string_view suffix = {}) {
  std::string key;
  key.reserve(KeyPrefix.size() + kind.size() + id.size() + suffix.size() + 2);
  key.append(KeyPrefix).append(kind).append(":").append(id);
  if (!suffix.empty()) key.append(":").append(suffix);
  return key;
}

}  // namespace

std::string IPKey(std::string_view ip) { return build("ip", ip); }
std::string IPBlockedKey(std::string_view ip) { return build("ip", ip, "blocked"); }
std::string IPWindowKey(std::string_view ip) { return build("ip", ip, "window"); }
std::string IPConnWindowKey(std::string_view ip) { return build("ip", ip, "conn_window"); }
std::string IPRcptWindowKey(std::string_view ip) { return build("ip", ip, "rcpt_window"); }
std::string IPNullSenderWindowKey(std::string_view ip) { return build("ip", ip, "null_window"); }
std::string IPCooldownKey(std::string_view ip) { return build("ip", ip, "cooldown"); }
std::string IPAbuseTripsKey(std::string_view ip) { return build("ip", ip, "abuse_trips"); }
std::string IPRepKey(std::string_view ip) { return build("ip", ip, "rep"); }
// Gives KeyPrefix + "ip:<ip>:dests:<hour>", one set per address per hour.
std::string IPDestsKey(std::string_view ip, std::string_view hour) {
  return build("ip", ip, std::string("dests:").append(hour));
}

std::string CustomerConfigKey(std::string_view c) { return build("customer", c, "config"); }
std::string CustomerWindowKey(std::string_view c) { return build("customer", c, "window"); }
std::string CustomerDailyKey(std::string_view c) { return build("customer", c, "daily"); }
std::string CustomerConnWindowKey(std::string_view c) { return build("customer", c, "conn_window"); }
std::string CustomerRcptWindowKey(std::string_view c) { return build("customer", c, "rcpt_window"); }
std::string CustomerRepKey(std::string_view c) { return build("customer", c, "rep"); }
std::string CustomerEventsKey(std::string_view c) { return build("customer", c, "events"); }
// The ipsend and dsts keys below nest under "stats:" as well, each with the date last.
std::string CustomerDailyStatsKey(std::string_view c, std::string_view date) {
  return build("customer", c, std::string("stats:").append(date));
}
std::string CustomerIPSendKey(std::string_view c, std::string_view date) {
  return build("customer", c, std::string("stats:ipsend:").append(date));
}
std::string CustomerDstsKey(std::string_view c, std::string_view date) {
  return build("customer", c, std::string("stats:dsts:").append(date));
}

// A node's key has no suffix.
std::string NodeKey(std::string_view node) { return build("node", node); }

}  // namespace postwick::store
