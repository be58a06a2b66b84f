/*
 * Records per-customer events, daily statistics, hourly destination sets and abuse-trip counts.
 * Each write is a short batch of commands sent in one round trip through the pool, and every batch
 * except the reset ends with an EXPIRE so the keys age out. Events and statistics go to the writer
 * thread when there is one, otherwise straight to the pool; statistics failures are only logged.
 * Dates and timestamps come from the client's wall clock, read as UTC.
 */
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/addr.hpp"
#include "store/client.hpp"
#include "store/pool.hpp"
#include "store/writer.hpp"

namespace postwick::store {
namespace {

constexpr int64_t kEventsKept = 500;
// Lifetimes in seconds, renewed by each write: 172800 is two days, 7200 two hours, 3600 one hour
// and 604800 seven days.
constexpr std::string_view kEventsTTL = "172800";
constexpr int64_t kDestsTTLSecs = 7200;
constexpr std::string_view kAbuseTripsTTL = "3600";
constexpr std::string_view kStatsTTL = "604800";

// Floors to whole seconds before converting; gmtime_r fills the caller's tm, so concurrent threads
// do not share a static buffer.
std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

Command expire(const std::string& key, std::string_view ttl) { return {"EXPIRE", key, std::string(ttl)}; }

}  // namespace

// ordered_json keeps the fields in insertion order, and count and limit are left out when zero.
// The replace handler swaps invalid UTF-8 for the replacement character instead of throwing, and
// any other exception becomes the error.
Result<std::string> EncodeEvent(const struct Event& ev) {
  try {
    nlohmann::ordered_json j;
    j["event"] = ev.Event;
    j["session_id"] = ev.SessionID;
    j["src_ip"] = ev.SrcIP;
    j["timestamp"] = ev.Timestamp;
    if (ev.Count != 0) j["count"] = ev.Count;
    if (ev.Limit != 0) j["limit"] = ev.Limit;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(fmt::format("encode event: {}", e.what()));
  }
}

// tm_year counts from 1900 and tm_mon from 0, hence the two adjustments; the fields are
// zero-padded so dates sort as text.
std::string Client::today() const {
  std::tm tm = utc(clock_());
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Stores the stamp in ev and also returns a copy of it.
std::string Client::stampEvent(struct Event& ev) const {
  std::tm tm = utc(clock_());
  return ev.Timestamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// RPUSH adds at the tail, so LTRIM from -500 to -1 keeps the newest 500 entries; the EXPIRE renews
// the list's two-day lifetime on every append.
std::vector<Command> Client::eventCommands(std::string_view customerID, std::string json) const {
  std::string key = CustomerEventsKey(customerID);
  return {{"RPUSH", key, std::move(json)}, {"LTRIM", key, std::to_string(-kEventsKept), "-1"},
          expire(key, kEventsTTL)};
}

// ev is stamped even when encoding then fails.
Status Client::AppendEvent(std::string_view customerID, struct Event& ev) {
  stampEvent(ev);
  auto text = EncodeEvent(ev);
  if (!text) return Fail(text.error());
  return FirstError(pool_->Do(eventCommands(customerID, std::move(*text))));
}

// ev is taken by value, so stamping here never changes the caller's event. Without a writer the
// call waits and its status is dropped. With one, the timestamp is the queueing time rather than
// the send time, and an event that fails to encode is dropped without a log.
void Client::QueueEvent(std::string_view customerID, struct Event ev) {
  if (!writer_) {
    (void)AppendEvent(customerID, ev);
    return;
  }
  stampEvent(ev);
  auto text = EncodeEvent(ev);
  if (!text) return;
  writer_->Enqueue(WriteOp{.cmds = eventCommands(customerID, std::move(*text))});
}

Result<int64_t> Client::AddDestination(std::string_view ip, std::string_view hour, std::string_view dest) {
  std::string key = IPDestsKey(ip, hour);
  std::vector<Command> cmds{{"SADD", key, std::string(dest)}, {"SCARD", key}, expire(key, std::to_string(kDestsTTLSecs))};
  auto r = pool_->Do(cmds);
  if (auto st = FirstError(r); !st) return Fail(st.error());
  // Index 1 is the SCARD reply, counted after the SADD in the same batch, so re-adding a known
  // destination leaves the count unchanged.
  const Reply& card = (*r)[1];
  if (card.type != Reply::Type::Integer) return Fail("unexpected reply to SCARD");
  return static_cast<int64_t>(card.integer);
}

// Uses the same key and two-hour lifetime as AddDestination, so both ways of adding fill one set.
SetAddition Client::DestinationAddition(std::string_view ip, std::string_view hour, std::string_view dest) {
  return {.Key = IPDestsKey(ip, hour), .Member = std::string(dest), .TTLSecs = kDestsTTLSecs};
}

Result<int64_t> Client::IncrAbuseTrips(std::string_view ip) {
  std::string key = IPAbuseTripsKey(ip);
  // INCR starts an absent counter at 1, and the EXPIRE after each trip keeps it for an hour after
  // the latest one.
  std::vector<Command> cmds{{"INCR", key}, expire(key, kAbuseTripsTTL)};
  auto r = pool_->Do(cmds);
  if (auto st = FirstError(r); !st) return Fail(st.error());
  const Reply& n = (*r)[0];
  if (n.type != Reply::Type::Integer) return Fail("unexpected reply to INCR");
  return static_cast<int64_t>(n.integer);
}

Status Client::ResetAbuseTrips(std::string_view ip) {
  auto r = pool_->Call({"DEL", IPAbuseTripsKey(ip)});
  if (!r) return Fail(r.error());
  return {};
}

// An empty batch sends nothing. On the writer path the failure message and customer ID travel with
// the op; otherwise the same "<name> failed" message is logged here.
void Client::recordStats(std::string_view name, std::string_view customerID, std::vector<Command> cmds) {
  if (cmds.empty()) return;
  if (writer_) {
    writer_->Enqueue(WriteOp{.cmds = std::move(cmds),
                             .failMessage = fmt::format("{} failed", name),
                             .customerID = std::string(customerID)});
    return;
  }
  if (auto st = FirstError(pool_->Do(cmds)); !st)
    log_.Error(fmt::format("{} failed", name), {Err(st.error()), {"customer_id", customerID}});
}

void Client::RecordConnection(std::string_view customerID) {
  std::string key = CustomerDailyStatsKey(customerID, today());
  recordStats("RecordConnection", customerID, {{"HINCRBY", key, "connections", "1"}, expire(key, kStatsTTL)});
}

void Client::RecordEmailSent(std::string_view customerID, std::string_view srcIP, std::string_view dest) {
  std::string date = today();
  std::string stats = CustomerDailyStatsKey(customerID, date);
  std::string ipSend = CustomerIPSendKey(customerID, date);
  std::string dsts = CustomerDstsKey(customerID, date);
  std::string host(dest);
  // When dest does not split as host:port, the whole text is counted as the host.
  if (auto hp = SplitHostPort(dest)) host = hp->host;
  // One HINCRBY on the daily hash plus two sorted sets of that date, scored by source address and
  // by destination host.
  recordStats("RecordEmailSent", customerID,
              {{"HINCRBY", stats, "emails_sent", "1"},
               expire(stats, kStatsTTL),
               {"ZINCRBY", ipSend, "1", std::string(srcIP)},
               expire(ipSend, kStatsTTL),
               {"ZINCRBY", dsts, "1", host},
               expire(dsts, kStatsTTL)});
}

void Client::RecordUpstreamRejection(std::string_view customerID) {
  std::string key = CustomerDailyStatsKey(customerID, today());
  recordStats("RecordUpstreamRejection", customerID,
              {{"HINCRBY", key, "rejections", "1"}, expire(key, kStatsTTL)});
}

void Client::RecordDialFailure(std::string_view customerID) {
  std::string key = CustomerDailyStatsKey(customerID, today());
  recordStats("RecordDialFailure", customerID, {{"HINCRBY", key, "dial_failures", "1"}, expire(key, kStatsTTL)});
}

void Client::RecordRateLimitTrip(std::string_view customerID, std::string_view limitType, int64_t count) {
  std::string key = CustomerDailyStatsKey(customerID, today());
  const std::string by = std::to_string(count);
  std::vector<Command> cmds{{"HINCRBY", key, "rate_limited", by}};
  // rate_limited totals every type. With limitType "ip" and count 3, both rate_limited and rl_ip
  // grow by 3.
  if (!limitType.empty()) cmds.push_back({"HINCRBY", key, "rl_" + std::string(limitType), by});
  cmds.push_back(expire(key, kStatsTTL));
  recordStats("RecordRateLimitTrip", customerID, std::move(cmds));
}

void Client::RecordCooldownReject(std::string_view customerID, int64_t count) {
  std::string key = CustomerDailyStatsKey(customerID, today());
  recordStats("RecordCooldownReject", customerID,
              {{"HINCRBY", key, "cooldown_rejects", std::to_string(count)}, expire(key, kStatsTTL)});
}

void Client::RecordEncryptedSession(std::string_view customerID) {
  std::string key = CustomerDailyStatsKey(customerID, today());
  recordStats("RecordEncryptedSession", customerID, {{"HINCRBY", key, "encrypted", "1"}, expire(key, kStatsTTL)});
}

void Client::RecordSessionBytes(std::string_view customerID, int64_t bytesSent, int64_t bytesRecv) {
  // Only positive byte counts become HINCRBY commands.
  if (bytesSent == 0 && bytesRecv == 0) return;
  std::string key = CustomerDailyStatsKey(customerID, today());
  std::vector<Command> cmds;
  if (bytesSent > 0) cmds.push_back({"HINCRBY", key, "bytes_sent", std::to_string(bytesSent)});
  if (bytesRecv > 0) cmds.push_back({"HINCRBY", key, "bytes_recv", std::to_string(bytesRecv)});
  cmds.push_back(expire(key, kStatsTTL));
  recordStats("RecordSessionBytes", customerID, std::move(cmds));
}

}  // namespace postwick::store
