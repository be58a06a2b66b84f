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

  auto resolved = engine_.Resolve(src, true);
  if (!resolved) {
    log_.Error("policy resolve failed", {Err(resolved.error()), {"src_ip", src}});
    memory_.Forget(key.src);
    return false;
  }
  auto customer = std::make_shared<const policy::Customer>(std::move(resolved->Customer));
  const std::string& id = customer->ID;
  const Logger clog = log_.With("src_ip", src).With("dst", dst).With("customer_id", id);

  if (resolved->Decision == Decision::Block) {
    clog.Info("blocked customer — dropping SYN");
    metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultBlocked).Increment();
    insertEntry(key, pkt, src, dst, customer, {}, true);
    appendEvent(id, {.Event = "blocked", .SrcIP = src});
    rememberRefusal(key, refusalReason::Blocked, src, *customer);
    return true;
  }

  if (!customer->Exempt) {
    // A store error reads as "not cooling down"; the client logs it.
    auto cd = resolved->Cooldown ? std::move(*resolved->Cooldown) : rc_.CheckCooldown(src);
    if (cd && cd->InCooldown) {
      clog.Warn("SYN dropped: IP in cooldown", {Millis("remaining", cd->Remaining)});
      metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultCooldown).Increment();
      metrics_.CooldownRejects.WithLabelValues(id).Increment();
      rc_.RecordCooldownReject(id);
      insertEntry(key, pkt, src, dst, customer, {}, true);
      rememberRefusal(key, refusalReason::Cooldown, src, *customer);
      return true;
    }
  }

  std::string session = NewUUID();

  // The connection limits and, unless they refuse, the distinct-destination
  // limit, in one round trip. A failed check lets the attempt through.
  const policy::ConnAdmission admitted = engine_.AdmitConnection(*customer, session, src, dstHost, hourBucket());
  if (!admitted.Conn) {
    log_.Error("conn rate limit check failed — failing open", {Err(admitted.Conn.error()), {"src_ip", src}});
  } else if (admitted.Conn->Decision == Decision::RateLimit) {
    const policy::Trip trip = policy::DescribeTrip(*admitted.Conn, *customer);
    trips_.Record(trip,
                  {.Message = "connection rate limit hit — dropping SYN",
                   .Result = api::kResultConnRateLimited,
                   .SrcIP = src,
                   .CustomerID = id},
                  clog);
    insertEntry(key, pkt, src, dst, customer, {}, true);
    rememberRefusal(key, refusalReason::ConnLimit, src, *customer, trip.Kind);
    return true;
  }
  // The destination limit refuses only new destinations: not remembered.
  memory_.Forget(key.src);

  if (admitted.Dest && admitted.Dest->Decision == Decision::RateLimit) {
    trips_.Record(policy::DescribeTrip(*admitted.Dest, *customer),
                  {.Message = "distinct-destination limit hit — dropping SYN",
                   .Result = api::kResultConnRateLimited,
                   .SrcIP = src,
                   .CustomerID = id},
                  clog);
    insertEntry(key, pkt, src, dst, customer, {}, true);
    return true;
  }

  clog.Debug("new SMTP connection forwarded", {{"session_id", session}});
  metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultForwarded).Increment();
  rc_.RecordConnection(id);
  insertEntry(key, pkt, src, dst, customer, session, false);
  appendEvent(id, {.Event = "connected", .SessionID = session, .SrcIP = src});
  return false;
}

// The SYNs that follow a refusal from the same address are refused from
// memory and counted as this one was: its connection result, and the
// cooldown refusal or limit trip (statistics and events at the sweep).
void Filter::rememberRefusal(const connKey& key, refusalReason reason, const std::string& src,
                             const policy::Customer& customer, std::string_view tripKind) {
  const std::string& id = customer.ID;
  Refusal r{.Reason = reason, .CustomerID = id, .SrcIP = src, .TripKind = std::string(tripKind)};
  switch (reason) {
    case refusalReason::Blocked:
      r.Counters = {&metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultBlocked), nullptr};
      break;
    case refusalReason::Cooldown:
      r.Counters = {&metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultCooldown),
                    &metrics_.CooldownRejects.WithLabelValues(id)};
      break;
    case refusalReason::ConnLimit:
      r.Counters = {&metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultConnRateLimited),
                    &metrics_.RateLimitTrips.WithLabelValues(id)};
      break;
  }
  memory_.Remember(key.src, std::move(r));
}

void Filter::sweepRefusals() {
  // A flood from many addresses gets a line for each of the first ones and
  // one line for the rest.
  constexpr size_t kLinesPerSweep = 100;
  size_t lines = 0;
  int64_t restAddresses = 0, restCount = 0;
  for (const RefusalTally& t : memory_.Sweep()) {
    const Refusal& r = t.What;
    std::string_view reason = api::kResultBlocked;
    switch (r.Reason) {
      case refusalReason::Blocked:
        appendEvent(r.CustomerID, {.Event = "blocked", .SrcIP = r.SrcIP, .Count = t.Count});
        break;
      case refusalReason::Cooldown:
        reason = api::kResultCooldown;
        rc_.RecordCooldownReject(r.CustomerID, t.Count);
        break;
      case refusalReason::ConnLimit:
        reason = api::kResultConnRateLimited;
        rc_.RecordRateLimitTrip(r.CustomerID, r.TripKind, t.Count);
        break;
    }
    if (lines++ < kLinesPerSweep) {
      log_.Info("SYNs refused from memory",
                {{"customer_id", r.CustomerID}, {"src_ip", r.SrcIP}, {"reason", reason}, {"count", t.Count}});
    } else {
      ++restAddresses;
      restCount += t.Count;
    }
  }
  if (restAddresses > 0) {
    log_.Info("SYNs refused from memory from further addresses", {{"addresses", restAddresses}, {"count", restCount}});
  }
}

}  // namespace postwick::filter
