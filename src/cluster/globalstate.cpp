/*
 * Keeps a lock-guarded copy of the kill-switch flag and the parsed allowlist so readers never
 * touch the store. RefreshOnce reads and parses both halves outside the lock and takes the
 * exclusive lock only to store what was read. Disabled and Allowlisted take the shared lock, and
 * Run drives RefreshOnce on the interval.
 */
#include "cluster/globalstate.hpp"

#include <mutex>

#include "cluster/periodic.hpp"

namespace postwick::cluster {

GlobalStateCache::GlobalStateCache(store::globalReader& rc, GlobalStateOptions opts)
    : rc_(rc), opts_(std::move(opts)) {}

void GlobalStateCache::Run(std::stop_token st) {
  RunEvery(std::move(st), opts_.Interval, [this] { RefreshOnce(); });
}

void GlobalStateCache::RefreshOnce() {
  auto flag = rc_.IsGloballyDisabled();
  if (!flag) {
    opts_.Log.Warn("globalstate: failed to read global disabled flag — keeping last-known state",
                   {Err(flag.error())});
  }

  auto entries = rc_.GetAllowlist();
  std::vector<Network> fresh;
  if (!entries) {
    opts_.Log.Warn("globalstate: failed to read allowlist — keeping last-known state", {Err(entries.error())});
  } else {
    fresh.reserve(entries->size());
    for (const std::string& entry : *entries) {
      auto net = ParseCIDR(entry);
      if (!net) {
        opts_.Log.Debug("globalstate: skipping un-parseable allowlist entry", {{"cidr", entry}});
        continue;
      }
      fresh.push_back(*net);
    }
  }

  {
    std::unique_lock lock(mu_);
    if (flag) disabled_ = *flag;
    if (entries) allowlist_.swap(fresh);
  }
  // fresh now holds the replaced list and is freed outside the lock.
}

bool GlobalStateCache::Disabled() const {
  std::shared_lock lock(mu_);
  return disabled_;
}

bool GlobalStateCache::Allowlisted(const std::optional<IPAddr>& addr) const {
  // An address that failed to parse never counts as allowlisted.
  if (!addr) return false;
  std::shared_lock lock(mu_);
  for (const Network& net : allowlist_) {
    if (net.Contains(*addr)) return true;
  }
  return false;
}

std::unique_ptr<GlobalStateCache> NewGlobalStateCache(store::globalReader& rc, GlobalStateOptions opts) {
  return std::make_unique<GlobalStateCache>(rc, std::move(opts));
}

}  // namespace postwick::cluster
