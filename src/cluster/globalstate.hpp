#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cluster/network.hpp"
#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "policy/sources.hpp"

namespace postwick::store {
class Client;
}

namespace postwick::globalstate {

// The store operations that read the kill switch and the allowlist.
class globalReader {
 public:
  virtual ~globalReader() = default;
  // The allowlist entries as stored, in no particular order.
  virtual Result<std::vector<std::string>> GetAllowlist() = 0;
  // The kill-switch flag; absent counts as off.
  virtual Result<bool> IsGloballyDisabled() = 0;
};

// A globalReader over the store client; rc must outlive it.
std::shared_ptr<globalReader> ClientReader(store::Client& rc);

// A last-known copy of the kill switch and the allowlist, refreshed from the
// store by one task and read by any number of threads: a reader/writer lock
// guards the two fields and is held only for the flag read, the list scan or
// the swap; store reads and parsing happen outside it.
class State final : public policy::GlobalState {
 public:
  // log is the "globalstate" component logger.
  State(std::shared_ptr<globalReader> rc, std::chrono::milliseconds interval, Logger log);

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
  std::shared_ptr<globalReader> rc_;
  std::chrono::milliseconds interval_;
  Logger log_;
  mutable std::shared_mutex mu_;
  bool disabled_ = false;
  std::vector<cluster::Network> allowlist_;  // in the order the store returned it
};

std::unique_ptr<State> New(store::Client& rc, std::chrono::milliseconds interval, Logger log);
std::unique_ptr<State> New(std::shared_ptr<globalReader> rc, std::chrono::milliseconds interval, Logger log);

}  // namespace postwick::globalstate
