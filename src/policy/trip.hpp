#pragma once

// Tripped limits: what a trip reports (Trip, made from a check's result), and the one place where a data path records a
// trip (TripRecorder): the warn line, the metrics, the daily statistic, the
// event, and the abuse trip with its reputation penalty and escalation.

#include <cstdint>
#include <string_view>

#include "api/metrics.hpp"
#include "common/log.hpp"
#include "policy/engine.hpp"
#include "store/client.hpp"

namespace postwick::policy {

// What one tripped limit reports. Text members point at static text.
struct Trip {
  policy::LimitType LimitType = policy::LimitType::None;
  std::string_view LimitText{};  // the check's own limit type text ("ip"); empty for a destination trip
  std::string_view Kind{};       // name of the trip statistic and of the "rate_limited_" event ("ip_hourly")
  int64_t Count = 0;             // the count of the refusing window
  int64_t Limit = 0;             // the customer's limit before reputation scaling; 0 when the
                                 // limit is the node's own (null senders, destinations)
};

// The trip of a refused check. The limit reported is the customer's
// configured limit for the window that refused:
//   connections: "ip_conn" -> IPConnCount / IPConnLimit, otherwise ConnCount / ConnLimit;
//   senders: "ip" -> kind "ip_hourly", IPCount / IPLimit; "daily" -> DailyCount /
//     DailyLimit; "null_sender" -> IPCount, no limit; otherwise "hourly", HourlyCount / Limit;
//   recipients: "ip_rcpt" -> IPRcptCount / IPRcptLimit, otherwise RcptCount / RcptLimit;
//   destinations: kind "distinct_dest", Count, no limit.
Trip DescribeTrip(const ConnResult& r, const Customer& c);
Trip DescribeTrip(const MailFromResult& r, const Customer& c);
Trip DescribeTrip(const RcptResult& r, const Customer& c);
Trip DescribeTrip(const DestResult& r, const Customer& c);

// Where a trip happened and what the data path there records besides the
// common steps. The defaults are those of the packet filter.
struct TripSite {
  std::string_view Message{};    // text of the warn line
  std::string_view Result{};     // "result" label of postwick_connections_total
  std::string_view SrcIP{};      // the client address, canonical text
  std::string_view CustomerID{};
  std::string_view SessionID{};  // the event's session ID; empty when the attempt has none
  // The logger handed in does not carry "customer_id" and "src_ip": the warn
  // line names both first, and the abuse-trip lines name "src_ip". Without
  // it, the lines add neither.
  bool NameClient = false;
  bool Counts = true;         // the warn line and the event carry the count and the limit
  bool RecordStats = true;    // raise the daily trip statistic of the kind
  bool Penalize = true;       // lower the reputation of the address and the customer
  bool LogEscalation = true;  // write a warn line when the abuse trip escalates
};

// Records tripped limits for the data paths: in order, the warn line
// (fields by the trip's limit type, see Record), postwick_rate_limit_trips_total,
// postwick_connections_total with the site's result, the daily trip
// statistic, the event "rate_limited_" + kind, then the reputation penalty
// and the abuse trip, whose escalation appends "cooldown_escalated".
// Holds only references; one recorder is shared by any number of threads
// because the engine, the metric set and the store client are.
class TripRecorder {
 public:
  // All three must outlive the recorder.
  TripRecorder(const Engine& engine, api::Metrics& metrics, store::Client& rc);

  // Records one trip on log. The warn line carries, after the logger's own
  // fields (and "customer_id", "src_ip" with NameClient):
  //   a destination trip: "distinct_dests";
  //   a null-sender trip: "count";
  //   any other: "limit_type" (the check's text), then "count" and "limit"
  //   unless the site leaves counts out.
  // Store failures are ignored; a failed abuse trip is logged ("record abuse
  // trip failed" with "error"). An escalation is logged with "cooldown_level"
  // and "cooldown" (milliseconds).
  void Record(const Trip& trip, const TripSite& site, const Logger& log) const;

 private:
  void recordAbuseTrip(const TripSite& site, const Logger& log) const;

  const Engine& engine_;
  api::Metrics& metrics_;
  store::Client& rc_;
};

}  // namespace postwick::policy
