#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "policy/sources.hpp"
#include "store/client.hpp"

namespace postwick::nodestate {

// The store operations the provider needs.
class store {
 public:
  virtual ~store() = default;
  // The whole shared-defaults hash; empty when it does not exist.
  virtual Result<std::map<std::string, std::string>> GetSharedDefaults() = 0;
  // Writes the node's heartbeat record with that lifetime and lists the node.
  virtual Status PublishNode(std::string_view nodeID, const postwick::store::NodeFields& fields,
                             std::chrono::seconds ttl) = 0;
};

// A store over the store client; rc must outlive it.
std::shared_ptr<store> ClientStore(postwick::store::Client& rc);

// The static node information copied into every heartbeat, from the
// configuration: "distinct_dest_limit", "null_sender_limit",
// "abuse_trip_threshold" (integers) and "reputation_enabled" ("true"/"false").
postwick::store::NodeFields StaticInfo(const config::Config& cfg);

// Lays the store's shared default limits over the node's configured ones and
// publishes the node's heartbeat. One task runs Run and alone replaces the
// defaults in force; any number of threads call Current: the defaults are an
// immutable record behind one atomic reference, replaced whole, so a reader
// never sees a half-written record and takes no lock of its own. Every other
// member is read-only after construction.
class Provider final : public policy::DefaultsSource {
 public:
  // interval is the heartbeat period; the record lives three intervals.
  // startedAt is the node's start time. log is the "nodestate" component
  // logger; clock gives the heartbeat's times.
  Provider(std::shared_ptr<store> rc, std::string nodeID, std::string mode, std::string version,
           config::Defaults base, postwick::store::NodeFields staticInfo, std::chrono::milliseconds interval,
           std::chrono::system_clock::time_point startedAt, Logger log, WallClock clock = SystemWallClock());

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

  std::shared_ptr<store> rc_;
  std::string nodeID_;
  std::string mode_;
  std::string version_;
  config::Defaults base_;
  postwick::store::NodeFields staticInfo_;
  std::chrono::milliseconds interval_;
  std::chrono::system_clock::time_point startedAt_;
  Logger log_;
  WallClock clock_;
  std::atomic<std::shared_ptr<const config::Defaults>> cur_;
};

std::unique_ptr<Provider> New(postwick::store::Client& rc, std::string nodeID, std::string mode,
                              std::string version, config::Defaults base, postwick::store::NodeFields staticInfo,
                              std::chrono::milliseconds interval, std::chrono::system_clock::time_point startedAt,
                              Logger log, WallClock clock = SystemWallClock());
std::unique_ptr<Provider> New(std::shared_ptr<store> rc, std::string nodeID, std::string mode, std::string version,
                              config::Defaults base, postwick::store::NodeFields staticInfo,
                              std::chrono::milliseconds interval, std::chrono::system_clock::time_point startedAt,
                              Logger log, WallClock clock = SystemWallClock());

// UTC RFC 3339 at whole seconds: "2024-03-07T09:15:02Z".
std::string UTCText(std::chrono::system_clock::time_point t);

}  // namespace postwick::nodestate
