/*
 * Pushes the store's kill-switch flag and allowlist into nftables sets. SyncOnce first applies the
 * flag, adding or removing the kill-switch port only when it differs from the state last applied.
 * It then normalises each allowlist entry into a host or network element, adds the elements not
 * yet recorded and removes recorded ones that are no longer listed. The record lives only in this
 * object, so a new process starts from kill switch off and an empty record.
 */
#include "cluster/globalsync.hpp"

#include "cluster/network.hpp"
#include "cluster/periodic.hpp"
#include "cluster/setsync.hpp"
#include "common/addr.hpp"

namespace postwick::cluster {

std::optional<std::string> normalizeCIDR(std::string_view entry) {
  if (auto ip = ParseIP(entry)) {
    if (ip->Is4Family()) return IPv4Text(ip->Unmap().bytes.data()) + "/32";
    return IPv6Text(ip->bytes.data()) + "/128";
  }
  if (auto net = ParseCIDR(entry)) return net->Text();
  return std::nullopt;
}

GlobalSyncer::GlobalSyncer(store::globalReader& rc, firewall::SetManager& nft, GlobalSyncOptions opts)
    : rc_(rc), nft_(nft), opts_(std::move(opts)) {}

void GlobalSyncer::Run(std::stop_token st) {
  RunEvery(std::move(st), opts_.Interval, [this] { SyncOnce(); });
}

void GlobalSyncer::SyncOnce() {
  syncKillSwitch();
  syncAllowlist();
}

void GlobalSyncer::syncKillSwitch() {
  auto flag = rc_.IsGloballyDisabled();
  if (!flag) {
    opts_.Log.Warn("globalsync: failed to read global disabled flag — keeping last-known kill-switch state",
                   {Err(flag.error())});
    return;
  }
  // An unchanged flag touches no set. Since killOn_ starts false, a first read of off does nothing
  // and a first read of on adds the port.
  if (*flag == killOn_) return;
  // The state counts as applied only once nft has changed the set; until
  // then every sync tries again.
  if (*flag) {
    if (auto st = nft_.AddToSet(opts_.KillSet, opts_.KillPort); !st) {
      opts_.Log.Warn("globalsync: could not turn SMTP kill switch ON — retrying at the next sync",
                     {Err(st.error())});
      return;
    }
    opts_.Log.Warn("globalsync: SMTP kill switch ON — nftables now dropping all non-allow-listed outbound port 25");
  } else {
    if (auto st = nft_.RemoveFromSet(opts_.KillSet, opts_.KillPort); !st) {
      opts_.Log.Warn("globalsync: could not turn SMTP kill switch OFF — retrying at the next sync",
                     {Err(st.error())});
      return;
    }
    opts_.Log.Info("globalsync: SMTP kill switch OFF — port 25 returned to rate-limit inspection");
  }
  killOn_ = *flag;
}

void GlobalSyncer::syncAllowlist() {
  auto entries = rc_.GetAllowlist();
  if (!entries) {
    opts_.Log.Warn("globalsync: failed to read allowlist — keeping last-known exemptions", {Err(entries.error())});
    return;
  }

  ElementSet wanted;
  for (const std::string& entry : *entries) {
    auto element = normalizeCIDR(entry);
    if (!element) {
      opts_.Log.Debug("globalsync: skipping un-parseable allowlist entry", {{"cidr", entry}});
      continue;
    }
    wanted.insert(*element);
    // Recorded only once nft took it: a refused add is tried again next sync.
    if (synced_.contains(*element)) continue;
    if (nft_.AddToSet(setFor(*element), *element)) synced_.insert(*element);
  }

  removeUnwanted(synced_, wanted, nft_, [this](std::string_view e) -> const std::string& { return setFor(e); });
}

const std::string& GlobalSyncer::setFor(std::string_view element) const {
  // Only sees normalised elements: IPv6Text output always contains a colon and dotted IPv4 text
  // never does.
  return element.find(':') != std::string_view::npos ? opts_.V6Set : opts_.V4Set;
}

std::unique_ptr<GlobalSyncer> NewGlobalSyncer(store::globalReader& rc, firewall::SetManager& nft,
                                              GlobalSyncOptions opts) {
  return std::make_unique<GlobalSyncer>(rc, nft, std::move(opts));
}

}  // namespace postwick::cluster
