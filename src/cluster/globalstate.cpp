#include "cluster/globalstate.hpp"

#include <mutex>

#include "cluster/periodic.hpp"
#include "store/client.hpp"

namespace postwick::globalstate {

namespace {

class clientReader final : public globalReader {
 public:
  explicit clientReader(store::Client& rc) : rc_(rc) {}
  Result<std::vector<std::string>> GetAllowlist() override { return rc_.GetAllowlist(); }
  Result<bool> IsGloballyDisabled() override { return rc_.IsGloballyDisabled(); }

 private:
  store::Client& rc_;
};

}  // namespace

std::shared_ptr<globalReader> ClientReader(store::Client& rc) { return std::make_shared<clientReader>(rc); }

State::State(std::shared_ptr<globalReader> rc, std::chrono::milliseconds interval, Logger log)
    : rc_(std::move(rc)), interval_(interval), log_(std::move(log)) {}

void State::Run(std::stop_token st) {
  cluster::RunEvery(std::move(st), interval_, [this] { RefreshOnce(); });
}

void State::RefreshOnce() {
  auto flag = rc_->IsGloballyDisabled();
  if (!flag) {
    log_.Warn("globalstate: failed to read global disabled flag — keeping last-known state", {Err(flag.error())});
  }

  auto entries = rc_->GetAllowlist();
  std::vector<cluster::Network> fresh;
  if (!entries) {
    log_.Warn("globalstate: failed to read allowlist — keeping last-known state", {Err(entries.error())});
  } else {
    fresh.reserve(entries->size());
    for (const std::string& entry : *entries) {
      auto net = cluster::ParseCIDR(entry);
      if (!net) {
        log_.Debug("globalstate: skipping un-parseable allowlist entry", {{"cidr", entry}});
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

bool State::Disabled() const {
  std::shared_lock lock(mu_);
  return disabled_;
}

bool State::Allowlisted(const std::optional<IPAddr>& addr) const {
  if (!addr) return false;
  std::shared_lock lock(mu_);
  for (const cluster::Network& net : allowlist_) {
    if (net.Contains(*addr)) return true;
  }
  return false;
}

std::unique_ptr<State> New(std::shared_ptr<globalReader> rc, std::chrono::milliseconds interval, Logger log) {
  return std::make_unique<State>(std::move(rc), interval, std::move(log));
}

std::unique_ptr<State> New(store::Client& rc, std::chrono::milliseconds interval, Logger log) {
  return New(ClientReader(rc), interval, std::move(log));
}

}  // namespace postwick::globalstate
