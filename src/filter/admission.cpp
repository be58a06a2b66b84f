// SYN admission: retransmissions, customer resolution and block list,
// cooldown, connection limits and the distinct-destination limit, in that
// order. The first refusal drops the SYN; store and policy errors never do.

#include "common/uuid.hpp"
#include "filter/filter.hpp"

namespace postwick::filter {

using policy::Decision;

bool Filter::handleSYN(const smtpPacket& pkt, const connKey& key) {
  // A retransmitted SYN gets the verdict of its first one. A SYN with another
  // initial sequence number, or on an entry made mid-stream, opens a new
  // connection on the same addresses and ports: the stale entry is replaced.
  if (auto existing = conns_.Get(key)) {
    std::lock_guard lk(existing->mu);
    if (existing->synSeen && existing->isn == pkt.seq) return existing->blocked;
  }

  const std::string src = AddrText(pkt.srcIP);
  const std::string dstHost = AddrText(pkt.dstIP);
  const std::string dst = JoinHostPort(dstHost, pkt.dstPort);

  auto resolved = engine_.Resolve(src);
  if (!resolved) {
    log_.Error("policy resolve failed", {Err(resolved.error()), {"src_ip", src}});
    return false;
  }
  auto customer = std::make_shared<const policy::Customer>(std::move(resolved->Customer));
  const std::string& id = customer->ID;
  const Logger clog = log_.With("src_ip", src).With("dst", dst).With("customer_id", id);

  if (resolved->Decision == Decision::Block) {
    clog.Info("blocked customer — dropping SYN");
    metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultBlocked).Increment();
    insertEntry(key, pkt.seq, src, dst, customer, {}, true);
    appendEvent(id, {.Event = "blocked", .SrcIP = src});
    return true;
  }

  if (!customer->Exempt) {
    // A store error reads as "not cooling down"; the client logs it.
    auto cd = rc_.CheckCooldown(src);
    if (cd && cd->InCooldown) {
      clog.Warn("SYN dropped: IP in cooldown", {Millis("remaining", cd->Remaining)});
      metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultCooldown).Increment();
      metrics_.CooldownRejects.WithLabelValues(id).Increment();
      rc_.RecordCooldownReject(id);
      insertEntry(key, pkt.seq, src, dst, customer, {}, true);
      return true;
    }
  }

  std::string session = NewUUID();

  auto conn = engine_.RecordConnect(*customer, session, src);
  if (!conn) {
    log_.Error("conn rate limit check failed — failing open", {Err(conn.error()), {"src_ip", src}});
  } else if (conn->Decision == Decision::RateLimit) {
    trips_.Record(policy::DescribeTrip(*conn, *customer),
                  {.Message = "connection rate limit hit — dropping SYN",
                   .Result = api::kResultConnRateLimited,
                   .SrcIP = src,
                   .CustomerID = id},
                  clog);
    insertEntry(key, pkt.seq, src, dst, customer, {}, true);
    return true;
  }

  // A failed destination check lets the attempt through.
  auto dest = engine_.RecordDestination(*customer, src, dstHost, hourBucket());
  if (dest && dest->Decision == Decision::RateLimit) {
    trips_.Record(policy::DescribeTrip(*dest, *customer),
                  {.Message = "distinct-destination limit hit — dropping SYN",
                   .Result = api::kResultConnRateLimited,
                   .SrcIP = src,
                   .CustomerID = id},
                  clog);
    insertEntry(key, pkt.seq, src, dst, customer, {}, true);
    return true;
  }

  clog.Debug("new SMTP connection forwarded", {{"session_id", session}});
  metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultForwarded).Increment();
  rc_.RecordConnection(id);
  insertEntry(key, pkt.seq, src, dst, customer, session, false);
  appendEvent(id, {.Event = "connected", .SessionID = session, .SrcIP = src});
  return false;
}

}  // namespace postwick::filter
