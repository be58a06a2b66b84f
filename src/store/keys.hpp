#pragma once

#include <string>
#include <string_view>

namespace postwick::store {

// Every key of the shared store begins with this prefix. Builders paste their
// placeholders in verbatim: keys are only built, never parsed, so the colons
// of an IPv6 address need no escaping.
inline constexpr std::string_view KeyPrefix = "postwick:";

// Fixed keys.
inline constexpr std::string_view GlobalDisabledKey = "postwick:global:disabled";
inline constexpr std::string_view AllowlistKey = "postwick:allowlist";
inline constexpr std::string_view BlockedIPsKey = "postwick:blocked_ips";
inline constexpr std::string_view DefaultsKey = "postwick:defaults";
inline constexpr std::string_view NodesKey = "postwick:nodes";

// Per-address keys; ip is the canonical address text.
std::string IPKey(std::string_view ip);                 // ip:{ip}
std::string IPBlockedKey(std::string_view ip);          // ip:{ip}:blocked
std::string IPWindowKey(std::string_view ip);           // ip:{ip}:window
std::string IPConnWindowKey(std::string_view ip);       // ip:{ip}:conn_window
std::string IPRcptWindowKey(std::string_view ip);       // ip:{ip}:rcpt_window
std::string IPNullSenderWindowKey(std::string_view ip); // ip:{ip}:null_window
std::string IPCooldownKey(std::string_view ip);         // ip:{ip}:cooldown
std::string IPAbuseTripsKey(std::string_view ip);       // ip:{ip}:abuse_trips
std::string IPRepKey(std::string_view ip);              // ip:{ip}:rep
// hour is the UTC hour as YYYY-MM-DD-HH.
std::string IPDestsKey(std::string_view ip, std::string_view hour);  // ip:{ip}:dests:{hour}

// Per-customer keys.
std::string CustomerConfigKey(std::string_view customer);      // customer:{customer}:config
std::string CustomerWindowKey(std::string_view customer);      // customer:{customer}:window
std::string CustomerDailyKey(std::string_view customer);       // customer:{customer}:daily
std::string CustomerConnWindowKey(std::string_view customer);  // customer:{customer}:conn_window
std::string CustomerRcptWindowKey(std::string_view customer);  // customer:{customer}:rcpt_window
std::string CustomerRepKey(std::string_view customer);         // customer:{customer}:rep
std::string CustomerEventsKey(std::string_view customer);      // customer:{customer}:events
// date is the UTC date as YYYY-MM-DD.
std::string CustomerDailyStatsKey(std::string_view customer, std::string_view date);  // customer:{customer}:stats:{date}
std::string CustomerIPSendKey(std::string_view customer, std::string_view date);  // customer:{customer}:stats:ipsend:{date}
std::string CustomerDstsKey(std::string_view customer, std::string_view date);  // customer:{customer}:stats:dsts:{date}

// Per-node keys.
std::string NodeKey(std::string_view node);  // node:{node}

}  // namespace postwick::store
