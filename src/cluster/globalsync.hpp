#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "cluster/globalstate.hpp"
#include "cluster/setsync.hpp"
#include "common/log.hpp"
#include "firewall/set_manager.hpp"

namespace postwick::store {
class Client;
}

namespace postwick::globalsync {

// The same reader the global state cache uses.
using globalReader = globalstate::globalReader;

// Keeps the kill-switch set and the IPv4/IPv6 allow sets in step with the
// store: the kill-switch port is in its set while the kill switch is on, and
// the allow sets hold the normalised allowlist. Sets are touched only on a
// change. Not for sharing: one task runs Run (or calls SyncOnce) and owns the
// last-applied state.
class Syncer {
 public:
  // nft must outlive the syncer. log is the "globalsync" component logger.
  Syncer(std::shared_ptr<globalReader> rc, firewall::SetManager& nft, std::string killSet, std::string killPort,
         std::string v4Set, std::string v6Set, std::chrono::milliseconds interval, Logger log);

  // SyncOnce at once, then every interval until st is cancelled.
  void Run(std::stop_token st);

  // syncKillSwitch, then syncAllowlist.
  void SyncOnce();
  void syncKillSwitch();
  void syncAllowlist();

  // The IPv6 allow set for an element containing ":", else the IPv4 one.
  const std::string& setFor(std::string_view element) const;

 private:
  std::shared_ptr<globalReader> rc_;
  firewall::SetManager& nft_;
  std::string killSet_;
  std::string killPort_;
  std::string v4Set_;
  std::string v6Set_;
  std::chrono::milliseconds interval_;
  Logger log_;
  bool killOn_ = false;                         // kill-switch state last applied to the set
  cluster::ElementSet synced_;  // allow elements added and not removed since
};

// The allow-set element for an allowlist entry: an address becomes a host
// network (IPv4 and IPv4-mapped as dotted "/32", other IPv6 as RFC 5952
// "/128"); a network in CIDR form becomes its masked text. nullopt for
// anything else.
std::optional<std::string> normalizeCIDR(std::string_view entry);

std::unique_ptr<Syncer> New(store::Client& rc, firewall::SetManager& nft, std::string killSet, std::string killPort,
                            std::string v4Set, std::string v6Set, std::chrono::milliseconds interval, Logger log);
std::unique_ptr<Syncer> New(std::shared_ptr<globalReader> rc, firewall::SetManager& nft, std::string killSet,
                            std::string killPort, std::string v4Set, std::string v6Set,
                            std::chrono::milliseconds interval, Logger log);

}  // namespace postwick::globalsync
