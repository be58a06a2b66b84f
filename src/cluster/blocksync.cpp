#include "cluster/blocksync.hpp"

#include "cluster/periodic.hpp"
#include "common/addr.hpp"

namespace postwick::cluster {

BlockSyncer::BlockSyncer(store::blockedLister& rc, firewall::SetManager& nft, BlockSyncOptions opts)
    : rc_(rc), nft_(nft), opts_(std::move(opts)) {}

void BlockSyncer::Run(std::stop_token st) {
  RunEvery(std::move(st), opts_.Interval, [this] { SyncOnce(); });
}

void BlockSyncer::SyncOnce() {
  auto listed = rc_.GetBlockedIPs();
  if (!listed) {
    opts_.Log.Warn("blocksync: failed to read blocked_ips", {Err(listed.error())});
    return;
  }

  ElementSet current;
  for (const std::string& text : *listed) {
    // Only plain addresses reach nft; networks, zones and host names are
    // left to the operator's own tooling.
    if (!ParseIP(text)) continue;
    current.insert(text);
    // Recorded only once nft took it: a refused add is tried again next pass.
    if (synced_.contains(text)) continue;
    if (nft_.AddToSet(setFor(text), text)) synced_.insert(text);
  }

  removeUnwanted(synced_, current, nft_, [this](std::string_view e) -> const std::string& { return setFor(e); });
}

const std::string& BlockSyncer::setFor(std::string_view text) const {
  auto ip = ParseIP(text);
  if (ip && !ip->Is4Family()) return opts_.V6Set;
  return opts_.V4Set;
}

std::unique_ptr<BlockSyncer> NewBlockSyncer(store::blockedLister& rc, firewall::SetManager& nft,
                                            BlockSyncOptions opts) {
  return std::make_unique<BlockSyncer>(rc, nft, std::move(opts));
}

}  // namespace postwick::cluster
