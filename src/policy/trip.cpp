/*
 * Turns a refused check's result into a Trip and records it. DescribeTrip uses the limit type text
 * the check returned to pick which count and which of the customer's limits the trip reports.
 * TripRecorder::Record then writes the warn line, the two metrics, the optional daily statistic
 * and the event. It finishes with recordAbuseTrip, which lowers reputation and counts the trip
 * towards the address's escalating cooldown. The recorder holds only references, so what it writes
 * depends on the trip and the site's flags alone.
 */
#include "policy/trip.hpp"

#include <string>
#include <utility>

namespace postwick::policy {

Trip DescribeTrip(const ConnResult& r, const Customer& c) {
  const LimitType t = ParseLimitType(r.LimitType);
  // Any text other than "ip_conn", even empty text, reports the customer connection window; both
  // text members reuse the check's own text.
  if (t == LimitType::IPConn) return {t, r.LimitType, r.LimitType, r.IPConnCount, c.IPConnLimit};
  return {t, r.LimitType, r.LimitType, r.ConnCount, c.ConnLimit};
}

Trip DescribeTrip(const MailFromResult& r, const Customer& c) {
  const LimitType t = ParseLimitType(r.LimitType);
  switch (t) {
    case LimitType::IP: return {t, r.LimitType, "ip_hourly", r.IPCount, c.IPLimit};
    case LimitType::Daily: return {t, r.LimitType, "daily", r.DailyCount, c.DailyLimit};
    // A null-sender trip reports no limit (0), so the event carries 0 as its limit.
    case LimitType::NullSender: return {t, r.LimitType, "null_sender", r.IPCount, 0};
    // Hourly and any unrecognised text, None included, fall here and report the customer's hourly
    // window under the kind "hourly".
    default: return {t, r.LimitType, "hourly", r.HourlyCount, c.Limit};
  }
}

Trip DescribeTrip(const RcptResult& r, const Customer& c) {
  const LimitType t = ParseLimitType(r.LimitType);
  if (t == LimitType::IPRcpt) return {t, r.LimitType, r.LimitType, r.IPRcptCount, c.IPRcptLimit};
  return {t, r.LimitType, r.LimitType, r.RcptCount, c.RcptLimit};
}

Trip DescribeTrip(const DestResult& r, const Customer&) {
  // LimitText stays empty and the kind comes from the type's own text, since a destination result
  // carries no limit type text.
  return {LimitType::DistinctDest, {}, LimitTypeText(LimitType::DistinctDest), r.Count, 0};
}

TripRecorder::TripRecorder(const Engine& engine, api::Metrics& metrics, store::Client& rc)
    : engine_(engine), metrics_(metrics), rc_(rc) {}

void TripRecorder::Record(const Trip& trip, const TripSite& site, const Logger& log) const {
  // With NameClient the warn line gains "customer_id" and then "src_ip" ahead of the fields chosen
  // below.
  const Logger line = site.NameClient ? log.With("customer_id", site.CustomerID).With("src_ip", site.SrcIP) : log;
  if (trip.LimitType == LimitType::DistinctDest) {
    line.Warn(site.Message, {{"distinct_dests", trip.Count}});
  } else if (trip.LimitType == LimitType::NullSender) {
    line.Warn(site.Message, {{"count", trip.Count}});
  } else if (site.Counts) {
    line.Warn(site.Message, {{"limit_type", trip.LimitText}, {"count", trip.Count}, {"limit", trip.Limit}});
  } else {
    line.Warn(site.Message, {{"limit_type", trip.LimitText}});
  }

  metrics_.RateLimitTrips.WithLabelValues(site.CustomerID).Increment();
  metrics_.ConnectionsTotal.WithLabelValues(site.CustomerID, site.Result).Increment();
  if (site.RecordStats) rc_.RecordRateLimitTrip(site.CustomerID, trip.Kind);

  // The event name joins the kind, e.g. kind "ip_hourly" gives "rate_limited_ip_hourly".
  store::Event ev{.Event = "rate_limited_" + std::string(trip.Kind),
                  .SessionID = std::string(site.SessionID),
                  .SrcIP = std::string(site.SrcIP)};
  if (site.Counts) {
    ev.Count = trip.Count;
    ev.Limit = trip.Limit;
  }
  // A failed event write changes nothing.
  (void)rc_.AppendEvent(site.CustomerID, ev);

  recordAbuseTrip(site, log);
}

// Every trip lowers the reputation (where the site does) and counts towards
// an escalating cooldown of the address.
void TripRecorder::recordAbuseTrip(const TripSite& site, const Logger& log) const {
  // The penalty comes before the abuse trip, so it applies even when recording the trip fails
  // below.
  if (site.Penalize) engine_.PenalizeTrip(site.SrcIP, site.CustomerID);
  // A logger that already names the client gets no second "src_ip".
  const Logger line = site.NameClient ? log.With("src_ip", site.SrcIP) : log;
  auto trip = engine_.RecordAbuseTrip(site.SrcIP);
  if (!trip) {
    line.Warn("record abuse trip failed", {Err(trip.error())});
    return;
  }
  // Only an escalating trip goes on; a failed record has already returned above without an event.
  if (!trip->Escalated) return;
  if (site.LogEscalation) {
    line.Warn("IP escalated to cooldown after repeated rate-limit trips",
              {{"cooldown_level", trip->Level}, Millis("cooldown", trip->Duration)});
  }
  // This event has no session ID; Count carries the new cooldown level.
  store::Event ev{.Event = "cooldown_escalated", .SrcIP = std::string(site.SrcIP), .Count = trip->Level};
  (void)rc_.AppendEvent(site.CustomerID, ev);
}

}  // namespace postwick::policy
