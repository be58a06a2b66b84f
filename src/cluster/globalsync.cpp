#include "cluster/globalsync.hpp"

#include "cluster/network.hpp"
#include "cluster/periodic.hpp"
#include "cluster/setsync.hpp"
#include "common/addr.hpp"
#include "store/client.hpp"

namespace postwick::globalsync {

std::optional<std::string> normalizeCIDR(std::string_view entry) {
  if (auto ip = ParseIP(entry)) {
    if (ip->Is4Family()) return IPv4Text(ip->Unmap().bytes.data()) + "/32";
    return IPv6Text(ip->bytes.data()) + "/128";
  }
  if (auto net = cluster::ParseCIDR(entry)) return net->Text();
  return std::nullopt;
}

Syncer::Syncer(std::shared_ptr<globalReader> rc, firewall::SetManager& nft, std::string killSet,
               std::string killPort, std::string v4Set, std::string v6Set, std::chrono::milliseconds interval,
               Logger log)
    : rc_(std::move(rc)),
      nft_(nft),
      killSet_(std::move(killSet)),
      killPort_(std::move(killPort)),
      v4Set_(std::move(v4Set)),
      v6Set_(std::move(v6Set)),
      interval_(interval),
      log_(std::move(log)) {}

void Syncer::Run(std::stop_token st) {
  cluster::RunEvery(std::move(st), interval_, [this] { SyncOnce(); });
}

void Syncer::SyncOnce() {
  syncKillSwitch();
  syncAllowlist();
}

void Syncer::syncKillSwitch() {
  auto flag = rc_->IsGloballyDisabled();
  if (!flag) {
    log_.Warn("globalsync: failed to read global disabled flag — keeping last-known kill-switch state",
              {Err(flag.error())});
    return;
  }
  if (*flag == killOn_) return;
  if (*flag) {
    nft_.AddToSet(killSet_, killPort_);
    log_.Warn("globalsync: SMTP kill switch ON — nftables now dropping all non-allow-listed outbound port 25");
  } else {
    nft_.RemoveFromSet(killSet_, killPort_);
    log_.Info("globalsync: SMTP kill switch OFF — port 25 returned to rate-limit inspection");
  }
  // The set manager reports nothing back: a refused command is not retried
  // until the store changes again.
  killOn_ = *flag;
}

void Syncer::syncAllowlist() {
  auto entries = rc_->GetAllowlist();
  if (!entries) {
    log_.Warn("globalsync: failed to read allowlist — keeping last-known exemptions", {Err(entries.error())});
    return;
  }

  cluster::ElementSet wanted;
  for (const std::string& entry : *entries) {
    auto element = normalizeCIDR(entry);
    if (!element) {
      log_.Debug("globalsync: skipping un-parseable allowlist entry", {{"cidr", entry}});
      continue;
    }
    wanted.insert(*element);
    if (synced_.contains(*element)) continue;
    nft_.AddToSet(setFor(*element), *element);
    synced_.insert(*element);
  }

  cluster::removeUnwanted(synced_, wanted, nft_,
                          [this](std::string_view e) -> const std::string& { return setFor(e); });
}

const std::string& Syncer::setFor(std::string_view element) const {
  return element.find(':') != std::string_view::npos ? v6Set_ : v4Set_;
}

std::unique_ptr<Syncer> New(std::shared_ptr<globalReader> rc, firewall::SetManager& nft, std::string killSet,
                            std::string killPort, std::string v4Set, std::string v6Set,
                            std::chrono::milliseconds interval, Logger log) {
  return std::make_unique<Syncer>(std::move(rc), nft, std::move(killSet), std::move(killPort), std::move(v4Set),
                                  std::move(v6Set), interval, std::move(log));
}

std::unique_ptr<Syncer> New(store::Client& rc, firewall::SetManager& nft, std::string killSet, std::string killPort,
                            std::string v4Set, std::string v6Set, std::chrono::milliseconds interval, Logger log) {
  return New(globalstate::ClientReader(rc), nft, std::move(killSet), std::move(killPort), std::move(v4Set),
             std::move(v6Set), interval, std::move(log));
}

}  // namespace postwick::globalsync
