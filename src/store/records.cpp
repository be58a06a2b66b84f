/*
 * Reads and writes the store's address, customer, list, defaults and node records through the
 * pool. A single read goes through Call, where an error reply becomes the error. LookupAddress
 * sends several commands through Do in one round trip and then checks each command's reply on its
 * own, so one failed command need not spoil the others. Failed reads are logged with their key and
 * handed back to the caller.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/limits.hpp"
#include "config/config.hpp"
#include "store/client.hpp"
#include "store/pool.hpp"

namespace postwick::store {
namespace {

// A flag is on only for the exact text "true".
bool flagOn(const Reply& r) { return r.type == Reply::Type::String && BlockFlagOn(r.str); }

// Each element's text is moved out whatever its type, so a nil or integer element becomes an empty
// string.
Result<std::vector<std::string>> stringList(Result<Reply> r) {
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::Array) return Fail("unexpected reply: want a list");
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (Reply& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

// Pairs are read in order. An odd count is rejected, and a repeated field keeps its last value; an
// empty array gives an empty map.
Result<std::map<std::string, std::string>> stringMap(Result<Reply> r) {
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::Array || r->elements.size() % 2 != 0)
    return Fail("unexpected reply: want field-value pairs");
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2)
    out[std::move(r->elements[i].str)] = std::move(r->elements[i + 1].str);
  return out;
}

}  // namespace

Result<std::string> Client::LookupIP(std::string_view ip) {
  std::string key = IPKey(ip);
  auto r = pool_->Call({"GET", key});
  if (!r) {
    log_.Error("redis GET failed", {Err(r.error()), {"key", key}});
    return Fail(r.error());
  }
  // A missing key and a stored empty value both give an empty string.
  if (r->IsNil()) return std::string();
  return std::move(r->str);
}

Result<bool> Client::IsIPBlocked(std::string_view ip) {
  std::string key = IPBlockedKey(ip);
  auto r = pool_->Call({"GET", key});
  if (!r) {
    log_.Error("redis GET (ip blocked) failed", {Err(r.error()), {"key", key}});
    return Fail(r.error());
  }
  return flagOn(*r);
}

AddressRecords Client::LookupAddress(std::string_view ip, bool withCooldown, const CustomerGuess* guess) {
  std::string idKey = IPKey(ip);
  std::string blockedKey = IPBlockedKey(ip);
  std::vector<Command> cmds{{"GET", idKey}, {"GET", blockedKey}};
  const std::string cooldownKey = IPCooldownKey(ip);
  const std::vector<std::string> cooldownArgs{std::to_string(nowSeconds())};
  if (withCooldown) cmds.push_back(scriptCommand(Script::CheckCooldown, cooldownKey, cooldownArgs));
  // guessAt is the index of the first customer command: 2 when only the two GETs precede it, 3
  // when the cooldown script was added.
  const size_t guessAt = cmds.size();
  std::vector<std::string> repArgs;
  if (guess) {
    if (guess->ReputationKeys) repArgs = reputationArgs(nowSeconds(), 0);
    customerCommands(cmds, guess->ID, guess->ReputationKeys, repArgs);
  }
  auto replies = pool_->Do(cmds);
  // Turns a failed exchange, or this command's own error reply, into an error; otherwise yields a
  // copy of reply i.
  auto reply = [&](size_t i) -> Result<Reply> {
    if (!replies) return Fail(replies.error());
    if ((*replies)[i].IsError()) return Fail((*replies)[i].AsError());
    return (*replies)[i];
  };
  AddressRecords out{.CustomerID = std::string(), .Blocked = false, .Cooldown = std::nullopt};
  // When the id cannot be read, CustomerID and Blocked both carry that error and Cooldown and
  // Customer stay unset, even if the blocked GET itself answered.
  auto id = reply(0);
  if (!id) {
    log_.Error("redis GET failed", {Err(id.error()), {"key", idKey}});
    out.CustomerID = Fail(id.error());
    out.Blocked = Fail(id.error());
    return out;
  }
  if (!id->IsNil()) out.CustomerID = std::move(id->str);
  // Customer replies from the pipeline are used only when the stored id matches the guess;
  // otherwise they are dropped and Customer stays unset.
  if (guess && !id->IsNil() && *out.CustomerID == guess->ID) {
    out.Customer = customerRecordsOf(replies, guessAt, guess->ID, guess->ReputationKeys, repArgs);
  }
  if (withCooldown) {
    // The cooldown script always sits at index 2, right after the two GETs.
    out.Cooldown = cooldownOf(pipelinedScript(replies, 2, Script::CheckCooldown, cooldownKey, cooldownArgs), ip);
  }
  // A failed blocked read affects only Blocked; the customer id already read is kept.
  auto blocked = reply(1);
  if (!blocked) {
    log_.Error("redis GET (ip blocked) failed", {Err(blocked.error()), {"key", blockedKey}});
    out.Blocked = Fail(blocked.error());
  } else {
    out.Blocked = flagOn(*blocked);
  }
  return out;
}

Result<bool> Client::IsGloballyDisabled() {
  auto r = pool_->Call({"GET", std::string(GlobalDisabledKey)});
  if (!r) {
    log_.Error("redis GET (global disabled) failed", {Err(r.error()), {"key", GlobalDisabledKey}});
    return Fail(r.error());
  }
  return flagOn(*r);
}

Result<std::vector<std::string>> Client::GetAllowlist() {
  return stringList(pool_->Call({"SMEMBERS", std::string(AllowlistKey)}));
}

Result<std::vector<std::string>> Client::GetBlockedIPs() {
  return stringList(pool_->Call({"SMEMBERS", std::string(BlockedIPsKey)}));
}

Result<std::optional<CustomerConfig>> Client::GetCustomerConfig(std::string_view customerID) {
  std::string key = CustomerConfigKey(customerID);
  return customerConfigOf(pool_->Call({"HGETALL", key}), key);
}

Result<std::optional<CustomerConfig>> Client::customerConfigOf(Result<Reply> r, const std::string& key) {
  auto fields = stringMap(std::move(r));
  if (!fields) {
    log_.Error("redis HGETALL failed", {Err(fields.error()), {"key", key}});
    return Fail(fields.error());
  }
  // HGETALL answers a missing key with an empty array, so an empty hash reads as no config at all.
  if (fields->empty()) return std::optional<CustomerConfig>();
  CustomerConfig cfg;
  if (auto it = fields->find("label"); it != fields->end()) cfg.Label = it->second;
  // Only the exact text "true" blocks; any other value leaves the customer unblocked.
  if (auto it = fields->find("blocked"); it != fields->end()) cfg.Blocked = it->second == "true";
  for (const config::LimitField& f : config::CustomerLimitFields) {
    auto it = fields->find(std::string(f.Stored));
    if (it == fields->end()) continue;
    int64_t& value = cfg.Limits.*f.Member;
    // A value that does not parse as an integer is stored as 0.
    value = config::ParseInt(it->second).value_or(0);
    // Outside tooling may store any integer; a window longer than a year
    // would overflow the scripts' expiry arithmetic and fail every check.
    if (f.Duration) value = std::min(value, MaxDurationSecs);
  }
  return std::optional<CustomerConfig>(std::move(cfg));
}

// Answers false when a config already exists and leaves it untouched, and true when a new one was
// written.
Result<bool> Client::EnsureCustomerConfig(std::string_view customerID, const CustomerConfig& cfg) {
  std::string key = CustomerConfigKey(customerID);
  auto exists = pool_->Call({"EXISTS", key});
  if (!exists) return Fail(exists.error());
  if (exists->type != Reply::Type::Integer) return Fail("unexpected reply to EXISTS");
  if (exists->integer != 0) return false;

  // The new hash starts unblocked and gets each limit under its stored field name, taken from cfg.
  Command hset{"HSET", key, "blocked", "false"};
  for (const config::LimitField& f : config::CustomerLimitFields) {
    hset.emplace_back(f.Stored);
    hset.push_back(std::to_string(cfg.Limits.*f.Member));
  }
  // Do is used together with FirstError so that an error reply to HSET fails the call just as a
  // failed exchange does.
  if (auto st = FirstError(pool_->Do(std::span<const Command>(&hset, 1))); !st) return Fail(st.error());
  return true;
}

Result<std::map<std::string, std::string>> Client::GetSharedDefaults() {
  auto fields = stringMap(pool_->Call({"HGETALL", std::string(DefaultsKey)}));
  if (!fields) {
    log_.Error("redis HGETALL (shared defaults) failed", {Err(fields.error()), {"key", DefaultsKey}});
    return Fail(fields.error());
  }
  return fields;
}

Status Client::PublishNode(std::string_view nodeID, const NodeFields& fields, std::chrono::seconds ttl) {
  std::string key = NodeKey(nodeID);
  Command hset{"HSET", key};
  for (const auto& [name, value] : fields) {
    hset.push_back(name);
    if (const auto* s = std::get_if<std::string>(&value))
      hset.push_back(*s);
    else
      hset.push_back(std::to_string(std::get<int64_t>(value)));
  }
  // The node's fields, its expiry and its membership in the node set go in one round trip. Each
  // publish sets the expiry to ttl again, so a node that stops publishing drops out once ttl has
  // passed.
  std::vector<Command> cmds{std::move(hset), {"EXPIRE", key, std::to_string(ttl.count())},
                            {"SADD", std::string(NodesKey), std::string(nodeID)}};
  return FirstError(pool_->Do(cmds));
}

}  // namespace postwick::store
