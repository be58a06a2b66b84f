#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cluster/setsync.hpp"
#include "common/log.hpp"
#include "firewall/set_manager.hpp"
#include "store/interfaces.hpp"

namespace postwick::cluster {

struct GlobalSyncOptions {
  std::string KillSet = "killswitch";         // holds KillPort while the kill switch is on
  std::string KillPort = "25";                // the kill-switch element
  std::string V4Set = "global_allow";         // IPv4 allowlist networks
  std::string V6Set = "global_allow_v6";      // IPv6 allowlist networks
  std::chrono::milliseconds Interval{30000};  // between syncs
  Logger Log;                                 // the "globalsync" component logger
};

// Keeps the kill-switch set and the IPv4/IPv6 allow sets in step with the
// store: the kill-switch port is in its set while the kill switch is on, and
// the allow sets hold the normalised allowlist. Sets are touched only on a
// change. Not for sharing: one task runs Run (or calls SyncOnce) and owns the
// last-applied state.
class GlobalSyncer {
 public:
  // rc and nft must outlive the syncer.
  GlobalSyncer(store::globalReader& rc, firewall::SetManager& nft, GlobalSyncOptions opts);

  // SyncOnce at once, then every interval until st is cancelled.
  void Run(std::stop_token st);

  // syncKillSwitch, then syncAllowlist.
  void SyncOnce();
  void syncKillSwitch();
  void syncAllowlist();

  // The IPv6 allow set for an element containing ":", else the IPv4 one.
  const std::string& setFor(std::string_view element) const;

 private:
  store::globalReader& rc_;
  firewall::SetManager& nft_;
  GlobalSyncOptions opts_;
  bool killOn_ = false;  // kill-switch state last applied to the set by a successful nft run
  ElementSet synced_;    // allow elements nft added and has not removed since
};

// The allow-set element for an allowlist entry: an address becomes a host
// network (IPv4 and IPv4-mapped as dotted "/32", other IPv6 as RFC 5952
// "/128"); a network in CIDR form becomes its masked text. nullopt for
// anything else.
std::optional<std::string> normalizeCIDR(std::string_view entry);

std::unique_ptr<GlobalSyncer> NewGlobalSyncer(store::globalReader& rc, firewall::SetManager& nft,
                                              GlobalSyncOptions opts);

}  // namespace postwick::cluster
