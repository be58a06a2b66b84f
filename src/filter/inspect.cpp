// Payload inspection of the client's packets to port 25 (sender and
// recipient commands counted against the customer's limits) and the close
// of a connection at the client's FIN or RST.

#include "common/uuid.hpp"
#include "filter/filter.hpp"

namespace postwick::filter {

using policy::Decision;

bool Filter::inspectPayload(const smtpPacket& pkt, const connKey& key) {
  const bool hasSender = containsMailFrom(pkt.tcpPayload);
  const int recipients = countRcptTo(pkt.tcpPayload);
  if (!hasSender && recipients == 0) return false;

  auto st = conns_.Get(key);
  if (!st) {
    // A connection met mid-stream (its SYN was not seen, or its entry was
    // cleaned): resolve now; without a customer the packet passes untracked.
    const std::string src = AddrText(pkt.srcIP);
    auto resolved = engine_.Resolve(src);
    if (!resolved) return false;
    st = std::make_shared<connState>();
    st->srcIP = src;
    st->dstAddr = JoinHostPort(AddrText(pkt.dstIP), pkt.dstPort);
    st->customer = std::make_shared<const policy::Customer>(std::move(resolved->Customer));
    st->customerID = st->customer->ID;
    st->sessionID = NewUUID();
    st->startTime = opts_.Mono();
    st->seqKnown = true;
    st->nextSeq = pkt.seq + static_cast<uint32_t>(pkt.tcpPayload.size());
    conns_.Put(key, st);
  }

  std::lock_guard lk(st->mu);
  if (!st->customer) return false;

  if (hasSender) {
    MailFrom.fetch_add(1, std::memory_order_relaxed);
    ++st->mailCount;
    if (handleMailFrom(*st, pkt, isNullSender(pkt.tcpPayload))) return true;
  }
  if (recipients > 0 && handleRecipients(*st, recipients)) return true;
  return false;
}

bool Filter::handleMailFrom(connState& st, const smtpPacket&, bool null) {
  const policy::Customer& c = *st.customer;
  const std::string& id = st.customerID;

  if (null) {
    auto ns = engine_.RecordNullSender(c, st.sessionID, st.srcIP);
    if (ns && ns->Decision == Decision::RateLimit) {
      tripCommand(st, policy::DescribeTrip(*ns, c), "null-sender rate limit hit — blocking connection");
      return true;
    }
    // Under the null-sender limit it is counted as an ordinary sender too.
  }

  auto mf = engine_.RecordMailFrom(c, st.sessionID, st.srcIP);
  if (!mf) {
    log_.Error("rate limit check failed", {Err(mf.error())});
    return false;
  }
  metrics_.MailFromTotal.WithLabelValues(id).Increment();

  if (mf->Decision == Decision::Block) {
    log_.Warn("ip blocked mid-session — dropping connection", {{"customer_id", id}, {"src_ip", st.srcIP}});
    metrics_.ConnectionsTotal.WithLabelValues(id, api::kResultBlocked).Increment();
    appendEvent(id, {.Event = "blocked", .SessionID = st.sessionID, .SrcIP = st.srcIP});
    st.blocked = true;
    return true;
  }

  if (mf->Decision == Decision::RateLimit) {
    tripCommand(st, policy::DescribeTrip(*mf, c), "rate limit hit — blocking connection");
    return true;
  }

  log_.Debug("MAIL FROM accepted", {{"customer_id", id},
                                    {"session_count", st.mailCount},
                                    {"hourly", mf->HourlyCount},
                                    {"daily", mf->DailyCount},
                                    {"ip", mf->IPCount}});
  rc_.RecordEmailSent(id, st.srcIP, st.dstAddr);
  engine_.RewardSend(st.srcIP, id);
  return false;
}

bool Filter::handleRecipients(connState& st, int count) {
  const policy::Customer& c = *st.customer;

  std::optional<policy::RcptResult> refused;
  for (int i = 0; i < count; ++i) {
    auto r = engine_.RecordRecipient(c, st.sessionID, st.srcIP);
    if (!r) {
      log_.Error("recipient rate limit check failed", {Err(r.error())});
      return false;
    }
    if (r->Decision == Decision::RateLimit) {
      refused = *r;
      break;
    }
  }
  if (!refused) return false;

  tripCommand(st, policy::DescribeTrip(*refused, c), "recipient rate limit hit — blocking connection");
  return true;
}

// A command over a limit: the trip is recorded on the filter's logger, which
// does not name the client, and the connection is blocked for good.
void Filter::tripCommand(connState& st, const policy::Trip& trip, std::string_view message) {
  trips_.Record(trip,
                {.Message = message,
                 .Result = api::kResultRateLimited,
                 .SrcIP = st.srcIP,
                 .CustomerID = st.customerID,
                 .SessionID = st.sessionID,
                 .NameClient = true},
                log_);
  st.blocked = true;
}

void Filter::handleClose(const connKey& key) {
  auto st = conns_.Take(key);
  if (!st) return;
  // An attempt refused at its SYN never became a session.
  if (st->sessionID.empty()) return;

  std::lock_guard lk(st->mu);
  const auto duration = opts_.Mono() - st->startTime;
  rc_.RecordSessionBytes(st->customerID, st->bytesSent, 0);
  appendEvent(st->customerID,
              {.Event = "disconnected", .SessionID = st->sessionID, .SrcIP = st->srcIP, .Count = st->mailCount});
  log_.Debug("connection closed",
             {{"src_ip", st->srcIP},
              {"customer_id", st->customerID},
              {"session_id", st->sessionID},
              {"mail_count", st->mailCount},
              {"bytes_sent", st->bytesSent},
              {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()}});
}

}  // namespace postwick::filter
