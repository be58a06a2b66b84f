/*
 * Checks the metrics set against a Prometheus registry through its text exposition. A fresh set
 * shows only the connections_active gauge at zero; every other family appears, with exact help
 * text, type and label names, only once a child of it is used. Further tests cover the
 * store-availability and tracked-connections gauges, the label-value cache handing out the
 * family's own children, updates from many threads, and the end of the program when a name is
 * registered twice.
 */
#include "api/metrics.hpp"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <functional>
#include <thread>
#include <vector>

namespace postwick::api {
namespace {

// Throw makes a second family with an existing name fail instead of merging, which the death test
// relies on.
std::shared_ptr<prometheus::Registry> NewRegistry() {
  return std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
}

// Serializes every family the registry collects, so a test can compare the whole text byte for
// byte.
std::string Exposition(prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

// The exposition of a fresh set: the active-connections gauge is the only family with a sample
// before any use.
constexpr std::string_view kGaugeAtZero =
    "# HELP postwick_connections_active Currently active proxy connections\n"
    "# TYPE postwick_connections_active gauge\n"
    "postwick_connections_active 0\n";

TEST(Metrics, BeforeAnyUseOnlyTheGaugeShowsAtZero) {
  auto registry = NewRegistry();
  auto m = NewMetricsWithRegistry(*registry);
  EXPECT_EQ(Exposition(*registry), kGaugeAtZero);
}

// Each family appears with its exact help text, type and labels once its
// first label combination is used, and no other family appears with it.
struct FamilyCase {
  std::string name;
  std::function<void(Metrics&)> use;
  std::string expected;  // the family's block in the exposition
};

class MetricsFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(MetricsFamily, AppearsOnFirstUseWithHelpTypeAndLabels) {
  auto registry = NewRegistry();
  auto m = NewMetricsWithRegistry(*registry);
  // The use runs against a fresh set, so the exposition holds this case's family and the gauge,
  // and nothing else.
  GetParam().use(*m);
  const std::string text = Exposition(*registry);
  // Counters are collected before gauges.
  EXPECT_EQ(text, GetParam().expected + std::string(kGaugeAtZero));
}

INSTANTIATE_TEST_SUITE_P(
    All, MetricsFamily,
    ::testing::Values(
        FamilyCase{"connections_total",
                   [](Metrics& m) {
                     // Two increments of one label pair reach one child, so a single line with the
                     // value 2 appears.
                     m.ConnectionsTotal.WithLabelValues("c1", kResultForwarded).Increment();
                     m.ConnectionsTotal.WithLabelValues("c1", kResultForwarded).Increment();
                   },
                   "# HELP postwick_connections_total Total SMTP connections by customer and result\n"
                   "# TYPE postwick_connections_total counter\n"
                   "postwick_connections_total{customer_id=\"c1\",result=\"forwarded\"} 2\n"},
        FamilyCase{"connections_total_unresolved_customer",
                   [](Metrics& m) { m.ConnectionsTotal.WithLabelValues("", kResultBlocked).Increment(); },
                   "# HELP postwick_connections_total Total SMTP connections by customer and result\n"
                   "# TYPE postwick_connections_total counter\n"
                   "postwick_connections_total{customer_id=\"\",result=\"blocked\"} 1\n"},
        FamilyCase{"mail_from_total", [](Metrics& m) { m.MailFromTotal.WithLabelValues("c2").Increment(); },
                   "# HELP postwick_mail_from_total Total MAIL FROM commands by customer\n"
                   "# TYPE postwick_mail_from_total counter\n"
                   "postwick_mail_from_total{customer_id=\"c2\"} 1\n"},
        FamilyCase{"rate_limit_trips_total", [](Metrics& m) { m.RateLimitTrips.WithLabelValues("c3").Increment(); },
                   "# HELP postwick_rate_limit_trips_total Total rate limit trips by customer\n"
                   "# TYPE postwick_rate_limit_trips_total counter\n"
                   "postwick_rate_limit_trips_total{customer_id=\"c3\"} 1\n"},
        FamilyCase{"proxy_bytes_total",
                   [](Metrics& m) {
                     // Increment takes an amount here; 12 plus 8 gives the 20 expected below.
                     m.ProxyBytes.WithLabelValues(kDirectionClientToServer).Increment(12);
                     m.ProxyBytes.WithLabelValues(kDirectionClientToServer).Increment(8);
                   },
                   "# HELP postwick_proxy_bytes_total Total bytes proxied by direction\n"
                   "# TYPE postwick_proxy_bytes_total counter\n"
                   "postwick_proxy_bytes_total{direction=\"client_to_server\"} 20\n"},
        FamilyCase{"cooldown_rejects_total", [](Metrics& m) { m.CooldownRejects.WithLabelValues("c4").Increment(); },
                   "# HELP postwick_cooldown_rejects_total Connections rejected due to upstream rejection cooldown\n"
                   "# TYPE postwick_cooldown_rejects_total counter\n"
                   "postwick_cooldown_rejects_total{customer_id=\"c4\"} 1\n"},
        FamilyCase{"upstream_rejections_total",
                   [](Metrics& m) { m.UpstreamRejections.WithLabelValues("c5").Increment(); },
                   "# HELP postwick_upstream_rejections_total Upstream 4xx/5xx rejections observed\n"
                   "# TYPE postwick_upstream_rejections_total counter\n"
                   "postwick_upstream_rejections_total{customer_id=\"c5\"} 1\n"},
        FamilyCase{"redis_errors_total", [](Metrics& m) { m.RedisErrors.WithLabelValues("ping").Increment(); },
                   "# HELP postwick_redis_errors_total Redis operation errors by operation type\n"
                   "# TYPE postwick_redis_errors_total counter\n"
                   "postwick_redis_errors_total{operation=\"ping\"} 1\n"},
        FamilyCase{"encrypted_sessions_total",
                   [](Metrics& m) { m.EncryptedSessions.WithLabelValues("c6").Increment(); },
                   "# HELP postwick_encrypted_sessions_total SMTP sessions that switched to TLS, whose commands are "
                   "no longer visible\n"
                   "# TYPE postwick_encrypted_sessions_total counter\n"
                   "postwick_encrypted_sessions_total{customer_id=\"c6\"} 1\n"},
        FamilyCase{"verdict_errors_total", [](Metrics& m) { m.VerdictErrors.WithLabelValues().Increment(); },
                   "# HELP postwick_verdict_errors_total Total nfqueue verdicts that failed\n"
                   "# TYPE postwick_verdict_errors_total counter\n"
                   "postwick_verdict_errors_total 1\n"},
        FamilyCase{"store_writes_dropped_total",
                   [](Metrics& m) { m.StoreWritesDropped.WithLabelValues().Increment(); },
                   "# HELP postwick_store_writes_dropped_total Statistics and event writes dropped because the "
                   "write queue was full\n"
                   "# TYPE postwick_store_writes_dropped_total counter\n"
                   "postwick_store_writes_dropped_total 1\n"},
        FamilyCase{"nft_additions_dropped_total",
                   [](Metrics& m) { m.NftAdditionsDropped.WithLabelValues().Increment(); },
                   "# HELP postwick_nft_additions_dropped_total Rate-limited set additions dropped because the nft "
                   "queue was full\n"
                   "# TYPE postwick_nft_additions_dropped_total counter\n"
                   "postwick_nft_additions_dropped_total 1\n"},
        FamilyCase{"verdict_overload_total", [](Metrics& m) { m.VerdictOverload.WithLabelValues().Increment(); },
                   "# HELP postwick_verdict_overload_total Packets accepted unjudged because too many judgements "
                   "were pending\n"
                   "# TYPE postwick_verdict_overload_total counter\n"
                   "postwick_verdict_overload_total 1\n"},
        FamilyCase{"queue_overruns_total", [](Metrics& m) { m.QueueOverruns.WithLabelValues().Increment(); },
                   "# HELP postwick_queue_overruns_total Times the kernel dropped queue messages because the "
                   "receive buffer was full\n"
                   "# TYPE postwick_queue_overruns_total counter\n"
                   "postwick_queue_overruns_total 1\n"}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.name; });

// The store_available gauge stays out of the text until the first SetStoreAvailable, then follows
// each call: true shows 1 and false shows 0, after the connections_active block.
TEST(Metrics, StoreAvailabilityShowsOnceSetAndFollowsTheStore) {
  auto registry = NewRegistry();
  auto m = NewMetricsWithRegistry(*registry);
  const std::string block =
      "# HELP postwick_store_available Whether the store answers (0 while its circuit breaker fails calls fast)\n"
      "# TYPE postwick_store_available gauge\n";
  m->SetStoreAvailable(true);
  EXPECT_EQ(Exposition(*registry), std::string(kGaugeAtZero) + block + "postwick_store_available 1\n");
  m->SetStoreAvailable(false);
  EXPECT_EQ(Exposition(*registry), std::string(kGaugeAtZero) + block + "postwick_store_available 0\n");
}

TEST(Metrics, TrackedConnectionsShowOnceAFilterSetsThem) {
  auto registry = NewRegistry();
  auto m = NewMetricsWithRegistry(*registry);
  EXPECT_EQ(Exposition(*registry), kGaugeAtZero);
  // Add({}) creates the unlabelled child; before it the family has no sample and so no lines.
  m->TrackedConnections.Add({}).Set(3);
  EXPECT_EQ(Exposition(*registry), std::string(kGaugeAtZero) +
                                       "# HELP postwick_tracked_connections Connections in the filter's connection "
                                       "table\n"
                                       "# TYPE postwick_tracked_connections gauge\n"
                                       "postwick_tracked_connections 3\n");
}

TEST(Metrics, GaugeMovesBothWays) {
  auto registry = NewRegistry();
  auto m = NewMetricsWithRegistry(*registry);
  m->ConnectionsActive.Increment();
  m->ConnectionsActive.Increment();
  // Two increments and one decrement leave 1.
  m->ConnectionsActive.Decrement();
  EXPECT_NE(Exposition(*registry).find("postwick_connections_active 1\n"), std::string::npos);
}

// Label values are matched as an ordered tuple, not as their concatenation: (a,b), (b,a), (ab,"")
// and ("",ab) are four children, while string and string_view arguments with the same text reach
// one child.
TEST(Metrics, LabelValuesSelectDistinctCountersInOrder) {
  auto registry = NewRegistry();
  auto m = NewMetricsWithRegistry(*registry);
  auto& ab = m->ConnectionsTotal.WithLabelValues("a", "b");
  EXPECT_EQ(&ab, &m->ConnectionsTotal.WithLabelValues(std::string("a"), std::string_view("b")));
  EXPECT_NE(&ab, &m->ConnectionsTotal.WithLabelValues("b", "a"));
  EXPECT_NE(&ab, &m->ConnectionsTotal.WithLabelValues("ab", ""));
  EXPECT_NE(&ab, &m->ConnectionsTotal.WithLabelValues("", "ab"));
  // The cache hands out the family's own children.
  EXPECT_EQ(&ab, &m->ConnectionsTotal.Family().Add({{"customer_id", "a"}, {"result", "b"}}));
}

// With 8 threads of 5000 rounds, the shared child must reach 40000 and the bytes child 2 times
// 40000, that is 80000, so a lost update shows.
TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  auto registry = NewRegistry();
  auto m = NewMetricsWithRegistry(*registry);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  {
    // Leaving this scope joins every jthread, so the checks below see all updates.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Every thread shares one counter and creates children of its own.
          m->MailFromTotal.WithLabelValues("shared").Increment();
          // Thread t uses labels t*5000 to t*5000+49; ranges 5000 apart never overlap, so each
          // label gets 5000/50 = 100 increments from one thread only, and the family gains
          // children while others update it.
          m->MailFromTotal.WithLabelValues("c" + std::to_string(t * kRounds + i % 50)).Increment();
          m->ProxyBytes.WithLabelValues(kDirectionServerToClient).Increment(2);
        }
      });
    }
  }
  EXPECT_EQ(m->MailFromTotal.WithLabelValues("shared").Value(), kThreads * kRounds);
  EXPECT_EQ(m->ProxyBytes.WithLabelValues(kDirectionServerToClient).Value(), 2.0 * kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    // Label t*5000+7 is one of each thread's own 50; for t = 1 that is c5007, expected at 100.
    EXPECT_EQ(m->MailFromTotal.WithLabelValues("c" + std::to_string(t * kRounds + 7)).Value(), kRounds / 50);
  }
}

using MetricsDeathTest = ::testing::Test;

TEST_F(MetricsDeathTest, RegisteringANameTwiceEndsTheProgram) {
  // The threadsafe style runs each death statement in a newly started copy of the test binary
  // rather than a fork of this multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Refusing and merging registries alike.
  EXPECT_DEATH(
      {
        auto registry = NewRegistry();
        auto first = NewMetricsWithRegistry(*registry);
        auto second = NewMetricsWithRegistry(*registry);
      },
      "register metric postwick_connections_total: ");
  // A registry that would merge two same-named families still ends the program, with the same
  // message.
  EXPECT_DEATH(
      {
        prometheus::Registry registry;  // merges same-named families by default
        auto first = NewMetricsWithRegistry(registry);
        auto second = NewMetricsWithRegistry(registry);
      },
      "register metric postwick_connections_total: ");
  // A family of another type already holding a name the set uses also ends the program, naming
  // that metric.
  EXPECT_DEATH(
      {
        prometheus::Registry registry;
        prometheus::BuildGauge().Name("postwick_mail_from_total").Help("x").Register(registry);
        auto m = NewMetricsWithRegistry(registry);
      },
      "register metric postwick_mail_from_total: ");
  // NewMetrics registers on the one default registry, so a second call collides like a second set
  // on one registry.
  EXPECT_DEATH(
      {
        auto first = NewMetrics();
        auto second = NewMetrics();
      },
      "register metric postwick_connections_total: ");
}

// The default registry is shared by the whole process, so the test looks for its own lines instead
// of comparing the whole text.
TEST(Metrics, NewMetricsRegistersOnTheDefaultRegistry) {
  auto m = NewMetrics();
  m->UpstreamRejections.WithLabelValues("c9").Increment();
  const std::string text = Exposition(*DefaultRegistry());
  EXPECT_NE(text.find("postwick_upstream_rejections_total{customer_id=\"c9\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(kGaugeAtZero), std::string::npos) << text;
}

}  // namespace
}  // namespace postwick::api
