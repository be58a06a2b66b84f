#include "cluster/blocksync.hpp"

#include "cluster/periodic.hpp"
#include "cluster/setsync.hpp"
#include "common/addr.hpp"
#include "store/client.hpp"

namespace postwick::blocksync {

namespace {

class clientLister final : public blockedLister {
 public:
  explicit clientLister(store::Client& rc) : rc_(rc) {}
  Result<std::vector<std::string>> GetBlockedIPs() override { return rc_.GetBlockedIPs(); }

 private:
  store::Client& rc_;
};

}  // namespace

std::shared_ptr<blockedLister> ClientLister(store::Client& rc) { return std::make_shared<clientLister>(rc); }

Syncer::Syncer(std::shared_ptr<blockedLister> rc, firewall::SetManager& nft, std::string v4Set, std::string v6Set,
               std::chrono::milliseconds interval, Logger log)
    : rc_(std::move(rc)),
      nft_(nft),
      v4Set_(std::move(v4Set)),
      v6Set_(std::move(v6Set)),
      interval_(interval),
      log_(std::move(log)) {}

void Syncer::Run(std::stop_token st) {
  cluster::RunEvery(std::move(st), interval_, [this] { SyncOnce(); });
}

void Syncer::SyncOnce() {
  auto listed = rc_->GetBlockedIPs();
  if (!listed) {
    log_.Warn("blocksync: failed to read blocked_ips", {Err(listed.error())});
    return;
  }

  cluster::ElementSet current;
  for (const std::string& text : *listed) {
    // Only plain addresses reach nft; networks, zones and host names are
    // left to the operator's own tooling.
    if (!ParseIP(text)) continue;
    current.insert(text);
    if (synced_.contains(text)) continue;
    nft_.AddToSet(setFor(text), text);
    synced_.insert(text);
  }

  cluster::removeUnwanted(synced_, current, nft_,
                          [this](std::string_view e) -> const std::string& { return setFor(e); });
}

const std::string& Syncer::setFor(std::string_view text) const {
  auto ip = ParseIP(text);
  if (ip && !ip->Is4Family()) return v6Set_;
  return v4Set_;
}

std::unique_ptr<Syncer> New(std::shared_ptr<blockedLister> rc, firewall::SetManager& nft, std::string v4Set,
                            std::string v6Set, std::chrono::milliseconds interval, Logger log) {
  return std::make_unique<Syncer>(std::move(rc), nft, std::move(v4Set), std::move(v6Set), interval,
                                  std::move(log));
}

std::unique_ptr<Syncer> New(store::Client& rc, firewall::SetManager& nft, std::string v4Set, std::string v6Set,
                            std::chrono::milliseconds interval, Logger log) {
  return New(ClientLister(rc), nft, std::move(v4Set), std::move(v6Set), interval, std::move(log));
}

}  // namespace postwick::blocksync
