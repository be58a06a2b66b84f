/*
 * Exercises the store client's counting writes against the test server of the StoreTest fixture:
 * event encoding and the capped per-customer event list, hourly destination sets, abuse-trip
 * counters, and the daily statistics hash with its two companion sorted sets. Each test calls a
 * Client method and then reads the raw keys with Cli, checking the stored values and, through
 * TTLNear, the lifetime each write leaves. The fixture's fake clock fixes "now", so expected
 * timestamps and date-stamped keys can be written as constants. Recorders return nothing, so their
 * failures can only be seen in the captured log.
 */
#include <nlohmann/json.hpp>

#include "store_fixture.hpp"

namespace postwick::store {
namespace {

using namespace testutil;

class CountersTest : public StoreTest {};

TEST(EncodeEvent, CompactJSONWithOptionalCounts) {
  const struct {
    struct Event ev;
    const char* want;
  } cases[] = {
      {{.Event = "connected", .SessionID = "S", .SrcIP = "192.0.2.10", .Timestamp = "2024-03-07T09:15:02Z"},
       R"({"event":"connected","session_id":"S","src_ip":"192.0.2.10","timestamp":"2024-03-07T09:15:02Z"})"},
      {{.Event = "cooldown_escalated", .Timestamp = "T", .Count = 3},
       R"({"event":"cooldown_escalated","session_id":"","src_ip":"","timestamp":"T","count":3})"},
      {{.Event = "rate_limited_ip_conn", .Timestamp = "T", .Count = -1, .Limit = 10},
       R"({"event":"rate_limited_ip_conn","session_id":"","src_ip":"","timestamp":"T","count":-1,"limit":10})"},
      {{.Event = "q\"\\\n\x01", .Timestamp = "T"},
       R"({"event":"q\"\\\n\u0001","session_id":"","src_ip":"","timestamp":"T"})"},
      {{.Event = "bad\xff", .Timestamp = "T"},
       "{\"event\":\"bad\xef\xbf\xbd\",\"session_id\":\"\",\"src_ip\":\"\",\"timestamp\":\"T\"}"},
  };
  for (const auto& c : cases) {
    auto r = EncodeEvent(c.ev);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

// AppendEvent overwrites the caller's Event.Timestamp with the clock's time. It trims the list so
// that 501 appends leave 500: the first entry has session "2", so the oldest entry is dropped from
// the head while new ones go to the tail. The key ends with a two-day (172800 s) lifetime.
TEST_F(CountersTest, AppendEventStampsTimeAndKeepsTheNewest500) {
  std::string key = CustomerEventsKey("unknown");
  for (int i = 1; i <= 501; ++i) {
    struct Event ev{.Event = "connected", .SessionID = std::to_string(i), .SrcIP = "192.0.2.10",
                    .Timestamp = "caller's"};
    auto st = client_->AppendEvent("unknown", ev);
    ASSERT_TRUE(st) << st.error().Message();
    if (i == 1) {
      EXPECT_EQ(ev.Timestamp, "2024-03-07T09:15:02Z");
    }
  }
  EXPECT_EQ(Cli({"LLEN", key}), "500");
  auto first = nlohmann::json::parse(Cli({"LINDEX", key, "0"}));
  auto last = nlohmann::json::parse(Cli({"LINDEX", key, "-1"}));
  EXPECT_EQ(first["session_id"], "2");
  EXPECT_EQ(last["session_id"], "501");
  EXPECT_EQ(last["timestamp"], "2024-03-07T09:15:02Z");
  EXPECT_TRUE(TTLNear(key, 172800));
}

// The returned number is the size of the hour's set, so repeating a destination leaves it
// unchanged (1, 1, then 2, 2). The set lives two hours, and the next hour's key starts over at 1.
TEST_F(CountersTest, DestinationsAreCountedPerHour) {
  const char* hour = "2024-03-07-09";
  const struct {
    const char* dest;
    int64_t want;
  } steps[] = {{"2001:db8::25", 1}, {"2001:db8::25", 1}, {"192.0.2.25", 2}, {"192.0.2.25", 2}};
  for (const auto& s : steps) {
    auto n = client_->AddDestination("2001:db8::1", hour, s.dest);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, s.want) << s.dest;
  }
  EXPECT_TRUE(TTLNear(IPDestsKey("2001:db8::1", hour), 7200));
  auto nextHour = client_->AddDestination("2001:db8::1", "2024-03-07-10", "192.0.2.25");
  ASSERT_TRUE(nextHour);
  EXPECT_EQ(*nextHour, 1);
}

// Three increments give 1, 2 and 3 with a one-hour lifetime. ResetAbuseTrips deletes the key, so
// the next increment starts again at 1.
TEST_F(CountersTest, AbuseTripsCountUpAndReset) {
  for (int64_t want : {1, 2, 3}) {
    auto n = client_->IncrAbuseTrips("192.0.2.10");
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, want);
  }
  EXPECT_TRUE(TTLNear(IPAbuseTripsKey("192.0.2.10"), 3600));
  ASSERT_TRUE(client_->ResetAbuseTrips("192.0.2.10"));
  EXPECT_EQ(Cli({"EXISTS", IPAbuseTripsKey("192.0.2.10")}), "0");
  auto n = client_->IncrAbuseTrips("192.0.2.10");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

// Each recorder increments fields in the customer's hash for the day, which lives seven days
// (604800 s). A typed rate-limit trip also counts rl_<type>. RecordSessionBytes skips a zero
// direction, and with both zero it writes nothing, not even an empty key.
TEST_F(CountersTest, StatisticsRecorders) {
  const struct {
    const char* name;
    std::function<void(Client&)> record;
    const char* want;  // HGETALL of the day's statistics hash; "" for no key
  } cases[] = {
      {"connection", [](Client& c) { c.RecordConnection("c1"); }, "connections\n1"},
      {"upstream rejection", [](Client& c) { c.RecordUpstreamRejection("c1"); }, "rejections\n1"},
      {"dial failure", [](Client& c) { c.RecordDialFailure("c1"); }, "dial_failures\n1"},
      {"cooldown reject", [](Client& c) { c.RecordCooldownReject("c1"); }, "cooldown_rejects\n1"},
      {"rate limit trip", [](Client& c) { c.RecordRateLimitTrip("c1", "ip_conn"); }, "rate_limited\n1\nrl_ip_conn\n1"},
      {"rate limit trip without type", [](Client& c) { c.RecordRateLimitTrip("c1", ""); }, "rate_limited\n1"},
      {"encrypted session", [](Client& c) { c.RecordEncryptedSession("c1"); }, "encrypted\n1"},
      {"bytes sent only", [](Client& c) { c.RecordSessionBytes("c1", 1200, 0); }, "bytes_sent\n1200"},
      {"bytes both ways", [](Client& c) { c.RecordSessionBytes("c1", 5, 7); }, "bytes_sent\n5\nbytes_recv\n7"},
      {"no bytes", [](Client& c) { c.RecordSessionBytes("c1", 0, 0); }, ""},
  };
  std::string key = CustomerDailyStatsKey("c1", "2024-03-07");
  for (const auto& c : cases) {
    // Deleting first keeps each case's fields from mixing with those of the case before.
    Cli({"DEL", key});
    c.record(*client_);
    EXPECT_EQ(Cli({"HGETALL", key}), c.want) << c.name;
    // An empty want means the key must not exist at all.
    if (*c.want) {
      EXPECT_TRUE(TTLNear(key, 604800)) << c.name;
    } else {
      EXPECT_EQ(Cli({"EXISTS", key}), "0") << c.name;
    }
  }
  // None of the recorders in the table may have logged a failure.
  EXPECT_EQ(logs_.Text().find("failed"), std::string::npos) << logs_.Text();
}

// RecordEmailSent adds one to emails_sent, to the source address's score and to the destination
// host's score. The host loses a trailing port and the brackets of an IPv6 literal, while a bare
// IPv6 address or a name is kept whole, so four destinations give four distinct members.
TEST_F(CountersTest, EmailSentCountsSourceAndDestinationHost) {
  const struct {
    const char* dest;
    const char* host;
  } cases[] = {
      {"192.0.2.25:25", "192.0.2.25"},
      {"[2001:db8::25]:25", "2001:db8::25"},
      {"2001:db8::26", "2001:db8::26"},
      {"mx.example", "mx.example"},
  };
  for (const auto& c : cases) client_->RecordEmailSent("c1", "2001:db8::1", c.dest);
  std::string date = "2024-03-07";
  EXPECT_EQ(Cli({"HGET", CustomerDailyStatsKey("c1", date), "emails_sent"}), "4");
  EXPECT_EQ(Cli({"ZSCORE", CustomerIPSendKey("c1", date), "2001:db8::1"}), "4");
  for (const auto& c : cases) EXPECT_EQ(Cli({"ZSCORE", CustomerDstsKey("c1", date), c.host}), "1") << c.dest;
  EXPECT_EQ(Cli({"ZCARD", CustomerDstsKey("c1", date)}), "4");
  for (const auto& key : {CustomerDailyStatsKey("c1", date), CustomerIPSendKey("c1", date), CustomerDstsKey("c1", date)})
    EXPECT_TRUE(TTLNear(key, 604800)) << key;
}

// today() follows the clock in UTC: one second before midnight and the next second land in two
// different daily hashes, with one connection each.
TEST_F(CountersTest, DailyKeysRollOverAtUTCMidnight) {
  clock_.Set(sys_days{year{2024} / March / 7} + 23h + 59min + 59s);
  EXPECT_EQ(client_->today(), "2024-03-07");
  client_->RecordConnection("c1");
  clock_.Advance(1s);
  EXPECT_EQ(client_->today(), "2024-03-08");
  client_->RecordConnection("c1");
  EXPECT_EQ(Cli({"HGET", CustomerDailyStatsKey("c1", "2024-03-07"), "connections"}), "1");
  EXPECT_EQ(Cli({"HGET", CustomerDailyStatsKey("c1", "2024-03-08"), "connections"}), "1");
}

// The recorder returns nothing; its error becomes an error-level record that names the method, the
// customer and the component.
TEST_F(CountersTest, RecorderFailureIsLoggedNotReturned) {
  std::string key = CustomerDailyStatsKey("c1", "2024-03-07");
  // A string at the hash's key makes the recorder's hash write fail with WRONGTYPE.
  Cli({"SET", key, "not a hash"});
  client_->RecordRateLimitTrip("c1", "daily");
  // rfind picks the start of the last JSON log record, which is the one the failed call wrote.
  auto line = nlohmann::json::parse(logs_.Text().substr(logs_.Text().rfind("{\"level\"")));
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["message"], "RecordRateLimitTrip failed");
  EXPECT_EQ(line["customer_id"], "c1");
  EXPECT_EQ(line["component"], "redis");
  EXPECT_NE(line["error"].get<std::string>().find("WRONGTYPE"), std::string::npos);
}

}  // namespace
}  // namespace postwick::store
