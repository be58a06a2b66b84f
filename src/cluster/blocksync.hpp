#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "cluster/setsync.hpp"
#include "common/log.hpp"
#include "firewall/set_manager.hpp"

namespace postwick::store {
class Client;
}

namespace postwick::blocksync {

// The one store operation the sync needs: every member of the store's
// blocked-address list, in no particular order.
class blockedLister {
 public:
  virtual ~blockedLister() = default;
  virtual Result<std::vector<std::string>> GetBlockedIPs() = 0;
};

// A blockedLister over the store client; rc must outlive it.
std::shared_ptr<blockedLister> ClientLister(store::Client& rc);

// Mirrors the store's blocked-address list into an IPv4 and an IPv6 nftables
// set. Only addresses this syncer added are ever removed. Not for sharing:
// one task runs Run (or calls SyncOnce) and owns the record of what it added.
class Syncer {
 public:
  // nft must outlive the syncer. log is the "blocksync" component logger.
  Syncer(std::shared_ptr<blockedLister> rc, firewall::SetManager& nft, std::string v4Set, std::string v6Set,
         std::chrono::milliseconds interval, Logger log);

  // SyncOnce at once, then every interval until st is cancelled.
  void Run(std::stop_token st);

  // One pass: read the list, add what is new, remove what this syncer added
  // and is no longer listed. A failed read changes nothing.
  void SyncOnce();

  // The IPv6 set for a text that parses as an IPv6 address that is not
  // IPv4-mapped; the IPv4 set for anything else.
  const std::string& setFor(std::string_view text) const;

 private:
  std::shared_ptr<blockedLister> rc_;
  firewall::SetManager& nft_;
  std::string v4Set_;
  std::string v6Set_;
  std::chrono::milliseconds interval_;
  Logger log_;
  cluster::ElementSet synced_;  // added by this process and not removed since
};

std::unique_ptr<Syncer> New(store::Client& rc, firewall::SetManager& nft, std::string v4Set, std::string v6Set,
                            std::chrono::milliseconds interval, Logger log);
std::unique_ptr<Syncer> New(std::shared_ptr<blockedLister> rc, firewall::SetManager& nft, std::string v4Set,
                            std::string v6Set, std::chrono::milliseconds interval, Logger log);

}  // namespace postwick::blocksync
