#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "policy/sources.hpp"
#include "store/interfaces.hpp"

namespace postwick::cluster {

// The static node information copied into every heartbeat, from the
// configuration: "distinct_dest_limit", "null_sender_limit",
// "abuse_trip_threshold" (integers) and "reputation_enabled" ("true"/"false").
store::NodeFields StaticInfo(const config::Config& cfg);

struct ProviderOptions {
  std::string NodeID;                               // "node_id"
  std::string Mode;                                 // the configured mode, as configured
  std::string Version;                              // the program's version
  config::Defaults Base{};                          // the configured default limits
  store::NodeFields StaticInfo{};                   // copied into every heartbeat
  std::chrono::milliseconds Interval{30000};        // heartbeat period; the record lives three of them
  std::chrono::system_clock::time_point StartedAt;  // the node's start time
  Logger Log;                                       // the "nodestate" component logger
  WallClock Clock = SystemWallClock();              // the heartbeat's times
};

// Lays the store's shared default limits over the node's configured ones and
// publishes the node's heartbeat. One task runs Run and alone replaces the
// defaults in force; any number of threads call Current: the defaults are an
// immutable record behind one atomic reference, replaced whole, so a reader
// never sees a half-written record and takes no lock of its own. Every other
// member is read-only after construction.
class Provider final : public policy::DefaultsSource {
 public:
  // rc must outlive the provider.
  Provider(store::nodeStore& rc, ProviderOptions opts);

  // The defaults in force; the base defaults until the first refresh.
  config::Defaults Current() const override;

  // RefreshOnce at once, then every interval until st is cancelled.
  void Run(std::stop_token st);

  // Resolves the defaults, puts them in force and publishes the heartbeat.
  void RefreshOnce();

 private:
  struct resolution {
    config::Defaults values;
    bool sharedOverride = false;
  };
  resolution resolve() const;
  void publish(const config::Defaults& values, bool sharedOverride);

  store::nodeStore& rc_;
  ProviderOptions opts_;
  std::atomic<std::shared_ptr<const config::Defaults>> cur_;
};

std::unique_ptr<Provider> NewProvider(store::nodeStore& rc, ProviderOptions opts);

// UTC RFC 3339 at whole seconds: "2024-03-07T09:15:02Z".
std::string UTCText(std::chrono::system_clock::time_point t);

}  // namespace postwick::cluster
