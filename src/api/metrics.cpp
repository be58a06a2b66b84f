/*
 * Builds the daemon's Prometheus metric set on a registry and gives labelled counters a fast
 * lookup path. Each family is registered through registerFamily, which aborts the process if its
 * name is already taken, so constructing Metrics either succeeds whole or ends the process.
 * CounterCache maps a span of label values to a counter child: it hashes the values, picks one of
 * its shards, and searches under a shared lock, falling back to an exclusive lock to create the
 * child through the family. The cache keeps raw pointers to children, so the family must outlive
 * it.
 */
#include "api/metrics.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>

namespace postwick::api {

namespace {

// Ends the process over a registration fault: two families under one name
// would make the exposition ambiguous, and this only happens at start.
[[noreturn]] void registrationFault(const std::string& name, const char* what) {
  // Flushed before abort so the message reaches standard error even when it is buffered.
  std::fprintf(stderr, "register metric %s: %s\n", name.c_str(), what);
  std::fflush(stderr);
  std::abort();
}

// Registers a family of type T named name, refusing a name the registry
// already holds. A registry in merge mode would hand back the existing
// family silently, so the name is first claimed by a family carrying a
// constant label that no earlier registration can have: both modes refuse
// that while the name is taken. The probe is removed again at once.
template <class T, class Builder>
prometheus::Family<T>& registerFamily(prometheus::Registry& registry, Builder builder, const std::string& name,
                                      const std::string& help) {
  try {
    auto& probe = builder().Name(name).Help(help).Labels({{"postwick_registration_probe", "1"}}).Register(registry);
    registry.Remove(probe);
    // The probe is gone by now, so this registration without constant labels is the one that
    // stays.
    return builder().Name(name).Help(help).Register(registry);
  } catch (const std::exception& e) {
    // Any exception from either registration lands here; no return follows because
    // registrationFault never returns.
    registrationFault(name, e.what());
  }
}

prometheus::Family<prometheus::Counter>& counterFamily(prometheus::Registry& registry, const std::string& name,
                                                       const std::string& help) {
  // A lambda rather than a builder value, because registerFamily needs a fresh builder for each of
  // its two registrations.
  return registerFamily<prometheus::Counter>(registry, [] { return prometheus::BuildCounter(); }, name, help);
}

prometheus::Gauge& plainGauge(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  auto& family = registerFamily<prometheus::Gauge>(registry, [] { return prometheus::BuildGauge(); }, name, help);
  // The single unlabelled child exists from the start, so the gauge shows 0.
  return family.Add({});
}

std::size_t hashValues(std::span<const std::string_view> values) {
  // With no values the loop is skipped and this seed is the hash, so every zero-label lookup
  // shares one entry.
  std::size_t h = 0xcbf29ce484222325ULL;
  for (std::string_view v : values) {
    // Order-dependent mixing, so ("a","b") and ("b","a") land apart.
    h ^= std::hash<std::string_view>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

bool sameValues(const std::vector<std::string>& stored, std::span<const std::string_view> values) {
  // A length mismatch can never match, which also guards the indexing below.
  if (stored.size() != values.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (stored[i] != values[i]) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  // A function-local static, created on the first call; every later call returns the same
  // registry.
  static const auto registry = std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  return registry;
}

CounterCache::CounterCache(prometheus::Family<prometheus::Counter>& family, std::vector<std::string> labelNames)
    : family_(family), labelNames_(std::move(labelNames)) {}

prometheus::Counter& CounterCache::Get(std::span<const std::string_view> values) {
  const std::size_t h = hashValues(values);
  // The shard is the hash modulo kShards, e.g. a hash of 35 goes to shard 3, so unrelated label
  // sets rarely contend on one lock.
  Shard& shard = shards_[h % kShards];
  {
    std::shared_lock lock(shard.mu);
    // A multimap, since distinct value lists can share a hash; sameValues tells them apart.
    auto [first, last] = shard.entries.equal_range(h);
    for (auto it = first; it != last; ++it) {
      if (sameValues(it->second.values, values)) return *it->second.counter;
    }
  }
  // Searched again under the exclusive lock: another thread may have inserted the same values
  // between the two locks, and adding twice would store a duplicate entry.
  std::unique_lock lock(shard.mu);
  auto [first, last] = shard.entries.equal_range(h);
  for (auto it = first; it != last; ++it) {
    if (sameValues(it->second.values, values)) return *it->second.counter;
  }
  prometheus::Labels labels;
  Entry entry;
  // Names and values are paired by position, stopping at the shorter list.
  for (std::size_t i = 0; i < labelNames_.size() && i < values.size(); ++i) {
    labels.emplace(labelNames_[i], std::string(values[i]));
    entry.values.emplace_back(values[i]);
  }
  // Children of a family live as long as the family, so the pointer stays valid.
  entry.counter = &family_.Add(labels);
  // The reference is taken before entry is moved into the map.
  prometheus::Counter& counter = *entry.counter;
  shard.entries.emplace(h, std::move(entry));
  return counter;
}

// Members are initialised in declaration order, so families are registered in field order. A
// duplicate name aborts partway through. Zero-label vectors and the two bare gauge families have
// no child yet, so they stay out of the exposition until first used.
Metrics::Metrics(prometheus::Registry& registry)
    : ConnectionsTotal(counterFamily(registry, "postwick_connections_total",
                                     "Total SMTP connections by customer and result"),
                       {"customer_id", "result"}),
      ConnectionsActive(plainGauge(registry, "postwick_connections_active", "Currently active proxy connections")),
      MailFromTotal(counterFamily(registry, "postwick_mail_from_total", "Total MAIL FROM commands by customer"),
                    {"customer_id"}),
      RateLimitTrips(counterFamily(registry, "postwick_rate_limit_trips_total", "Total rate limit trips by customer"),
                     {"customer_id"}),
      ProxyBytes(counterFamily(registry, "postwick_proxy_bytes_total", "Total bytes proxied by direction"),
                 {"direction"}),
      CooldownRejects(counterFamily(registry, "postwick_cooldown_rejects_total",
                                    "Connections rejected due to upstream rejection cooldown"),
                      {"customer_id"}),
      UpstreamRejections(counterFamily(registry, "postwick_upstream_rejections_total",
                                       "Upstream 4xx/5xx rejections observed"),
                         {"customer_id"}),
      RedisErrors(counterFamily(registry, "postwick_redis_errors_total", "Redis operation errors by operation type"),
                  {"operation"}),
      EncryptedSessions(counterFamily(registry, "postwick_encrypted_sessions_total",
                                      "SMTP sessions that switched to TLS, whose commands are no longer visible"),
                        {"customer_id"}),
      VerdictErrors(counterFamily(registry, "postwick_verdict_errors_total",
                                  "Total nfqueue verdicts that failed"),
                    {}),
      StoreAvailable(registerFamily<prometheus::Gauge>(
          registry, [] { return prometheus::BuildGauge(); }, "postwick_store_available",
          "Whether the store answers (0 while its circuit breaker fails calls fast)")),
      StoreWritesDropped(counterFamily(registry, "postwick_store_writes_dropped_total",
                                       "Statistics and event writes dropped because the write queue was full"),
                         {}),
      NftAdditionsDropped(counterFamily(registry, "postwick_nft_additions_dropped_total",
                                        "Rate-limited set additions dropped because the nft queue was full"),
                          {}),
      VerdictOverload(counterFamily(registry, "postwick_verdict_overload_total",
                                    "Packets accepted unjudged because too many judgements were pending"),
                      {}),
      QueueOverruns(counterFamily(registry, "postwick_queue_overruns_total",
                                  "Times the kernel dropped queue messages because the receive buffer was full"),
                    {}),
      TrackedConnections(registerFamily<prometheus::Gauge>(
          registry, [] { return prometheus::BuildGauge(); }, "postwick_tracked_connections",
          "Connections in the filter's connection table")) {}

std::unique_ptr<Metrics> NewMetricsWithRegistry(prometheus::Registry& registry) {
  return std::make_unique<Metrics>(registry);
}

// A second call meets names that DefaultRegistry already holds and aborts the process.
std::unique_ptr<Metrics> NewMetrics() { return NewMetricsWithRegistry(*DefaultRegistry()); }

}  // namespace postwick::api
