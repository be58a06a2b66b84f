#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/set_manager.hpp"

namespace postwick::testing {

// A set manager that records every change and applies none; safe to call
// from any thread.
class RecordingSets final : public firewall::SetManager {
 public:
  using Change = std::pair<std::string, std::string>;  // (set, element)

  Status AddToSet(std::string_view set, std::string_view element) override {
    std::lock_guard lk(mu_);
    added_.emplace_back(set, element);
    return {};
  }
  Status RemoveFromSet(std::string_view set, std::string_view element) override {
    std::lock_guard lk(mu_);
    removed_.emplace_back(set, element);
    return {};
  }
  std::vector<Change> Added() const {
    std::lock_guard lk(mu_);
    return added_;
  }
  std::vector<Change> Removed() const {
    std::lock_guard lk(mu_);
    return removed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Change> added_, removed_;
};

}  // namespace postwick::testing
