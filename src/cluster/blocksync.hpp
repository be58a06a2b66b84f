#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cluster/setsync.hpp"
#include "common/log.hpp"
#include "firewall/set_manager.hpp"
#include "store/interfaces.hpp"

namespace postwick::cluster {

struct BlockSyncOptions {
  std::string V4Set = "blocked_customers";     // IPv4 addresses
  std::string V6Set = "blocked_customers_v6";  // IPv6 addresses that are not IPv4-mapped
  std::chrono::milliseconds Interval{30000};   // between passes
  Logger Log;                                  // the "blocksync" component logger
};

// Mirrors the store's blocked-address list into an IPv4 and an IPv6 nftables
// set. Only addresses this syncer added are ever removed. Not for sharing:
// one task runs Run (or calls SyncOnce) and owns the record of what it added.
class BlockSyncer {
 public:
  // rc and nft must outlive the syncer.
  BlockSyncer(store::blockedLister& rc, firewall::SetManager& nft, BlockSyncOptions opts);

  // SyncOnce at once, then every interval until st is cancelled.
  void Run(std::stop_token st);

  // One pass: read the list, add what is new, remove what this syncer added
  // and is no longer listed. A failed read changes nothing.
  void SyncOnce();

  // The IPv6 set for a text that parses as an IPv6 address that is not
  // IPv4-mapped; the IPv4 set for anything else.
  const std::string& setFor(std::string_view text) const;

 private:
  store::blockedLister& rc_;
  firewall::SetManager& nft_;
  BlockSyncOptions opts_;
  ElementSet synced_;  // added by nft for this process and not removed since
};

std::unique_ptr<BlockSyncer> NewBlockSyncer(store::blockedLister& rc, firewall::SetManager& nft,
                                            BlockSyncOptions opts);

}  // namespace postwick::cluster
