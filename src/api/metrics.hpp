#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace postwick::api {

// Label values of "postwick_connections_total" "result".
inline constexpr std::string_view kResultForwarded = "forwarded";
inline constexpr std::string_view kResultBlocked = "blocked";
inline constexpr std::string_view kResultCooldown = "cooldown";
inline constexpr std::string_view kResultConnRateLimited = "conn_rate_limited";
inline constexpr std::string_view kResultRateLimited = "rate_limited";
inline constexpr std::string_view kResultProxied = "proxied";
inline constexpr std::string_view kResultDialFailed = "dial_failed";

// Label values of "postwick_proxy_bytes_total" "direction".
inline constexpr std::string_view kDirectionClientToServer = "client_to_server";
inline constexpr std::string_view kDirectionServerToClient = "server_to_client";

// The process-wide registry: NewMetrics registers on it and "/metrics"
// serves it. It refuses a second family under a name it already holds.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

// Finds the counter of a family for given label values without building a
// label map: children are cached by the hash of their values in sharded
// maps under reader/writer locks, and created through the family on first
// use. Safe for use from any number of threads; a hit takes one shared lock.
class CounterCache {
 public:
  CounterCache(prometheus::Family<prometheus::Counter>& family, std::vector<std::string> labelNames);
  CounterCache(const CounterCache&) = delete;
  CounterCache& operator=(const CounterCache&) = delete;

  // values are in the order of the label names; the caller passes exactly
  // as many as there are names.
  prometheus::Counter& Get(std::span<const std::string_view> values);

  prometheus::Family<prometheus::Counter>& Family() const { return family_; }

 private:
  struct Entry {
    std::vector<std::string> values;
    prometheus::Counter* counter;
  };
  struct alignas(64) Shard {
    std::shared_mutex mu;
    std::unordered_multimap<std::size_t, Entry> entries;
  };
  static constexpr std::size_t kShards = 16;

  prometheus::Family<prometheus::Counter>& family_;
  std::vector<std::string> labelNames_;
  std::array<Shard, kShards> shards_;
};

// A counter family with N labels, Prometheus-client style:
// vec.WithLabelValues("c1", "forwarded").Increment().
template <std::size_t N>
class CounterVec {
 public:
  CounterVec(prometheus::Family<prometheus::Counter>& family, std::vector<std::string> labelNames)
      : cache_(family, std::move(labelNames)) {}

  // The counter for the given label values (in the order of the label
  // names), created on first use; the family shows in the exposition from
  // its first created counter on.
  template <class... V>
    requires(sizeof...(V) == N && (std::convertible_to<const V&, std::string_view> && ...))
  prometheus::Counter& WithLabelValues(const V&... values) {
    const std::array<std::string_view, N> vals{std::string_view(values)...};
    return cache_.Get(vals);
  }

  prometheus::Family<prometheus::Counter>& Family() const { return cache_.Family(); }

 private:
  mutable CounterCache cache_;
};

// The daemon's metric set. Built once at start and shared by reference;
// every update is atomic, so any thread may update any metric.
//
//   m.ConnectionsTotal.WithLabelValues(customerID, kResultForwarded).Increment();
//   m.ProxyBytes.WithLabelValues(kDirectionClientToServer).Increment(double(len + 2));
//   m.ConnectionsActive.Increment(); ... m.ConnectionsActive.Decrement();
class Metrics {
 public:
  explicit Metrics(prometheus::Registry& registry);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  CounterVec<2> ConnectionsTotal;      // "customer_id", "result"
  prometheus::Gauge& ConnectionsActive;
  CounterVec<1> MailFromTotal;         // "customer_id"
  CounterVec<1> RateLimitTrips;        // "customer_id"
  CounterVec<1> ProxyBytes;            // "direction"
  CounterVec<1> CooldownRejects;       // "customer_id"
  CounterVec<1> UpstreamRejections;    // "customer_id"
  CounterVec<1> RedisErrors;           // "operation"; declared, updated by no component yet
  CounterVec<1> EncryptedSessions;     // "customer_id"; sessions that switched to TLS
  CounterVec<0> VerdictErrors;         // no labels; shown from its first failed verdict on
  // 1 while the store answers, 0 while its circuit breaker fails calls fast;
  // shown from the first SetStoreAvailable on.
  prometheus::Family<prometheus::Gauge>& StoreAvailable;
  CounterVec<0> StoreWritesDropped;    // statistics and events dropped by a full write queue
  CounterVec<0> NftAdditionsDropped;   // rate-limited set additions dropped by a full nft queue
  CounterVec<0> VerdictOverload;       // packets accepted unjudged beyond the pending bound
  CounterVec<0> QueueOverruns;         // receive buffer overruns of the filter's queue (ENOBUFS)
  // Entries of the filter's connection table; shown once a filter runs.
  prometheus::Family<prometheus::Gauge>& TrackedConnections;

  void SetStoreAvailable(bool available) { StoreAvailable.Add({}).Set(available ? 1 : 0); }
};

// Registers the metric set on registry, in field order. A name already
// registered there is a fault of the program: it is reported on standard
// error and the process aborts.
std::unique_ptr<Metrics> NewMetricsWithRegistry(prometheus::Registry& registry);

// The same on DefaultRegistry(); called once by the entry.
std::unique_ptr<Metrics> NewMetrics();

}  // namespace postwick::api
