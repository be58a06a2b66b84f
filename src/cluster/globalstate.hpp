#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "cluster/network.hpp"
#include "common/addr.hpp"
#include "common/log.hpp"
#include "policy/sources.hpp"
#include "store/interfaces.hpp"

namespace postwick::cluster {

struct GlobalStateOptions {
  std::chrono::milliseconds Interval{5000};  // between refreshes
  Logger Log;                                // the "globalstate" component logger
};

// A last-known copy of the kill switch and the allowlist, refreshed from the
// store by one task and read by any number of threads: a reader/writer lock
// guards the two fields and is held only for the flag read, the list scan or
// the swap; store reads and parsing happen outside it.
class GlobalStateCache final : public policy::GlobalState {
 public:
  // rc must outlive the cache.
  GlobalStateCache(store::globalReader& rc, GlobalStateOptions opts);

  // RefreshOnce at once, then every interval until st is cancelled.
  void Run(std::stop_token st);

  // Reads both halves; each half that was read replaces its last-known value,
  // a half whose read failed keeps it.
  void RefreshOnce();

  bool Disabled() const override;
  // True when the address lies in one of the allowlist networks. No
  // allocation, no store access.
  bool Allowlisted(const std::optional<IPAddr>& addr) const override;

 private:
  store::globalReader& rc_;
  GlobalStateOptions opts_;
  mutable std::shared_mutex mu_;
  bool disabled_ = false;
  std::vector<Network> allowlist_;  // in the order the store returned it
};

std::unique_ptr<GlobalStateCache> NewGlobalStateCache(store::globalReader& rc, GlobalStateOptions opts);

}  // namespace postwick::cluster
