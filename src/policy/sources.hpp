#pragma once

#include <optional>

#include "common/addr.hpp"
#include "config/config.hpp"

namespace postwick::policy {

// The kill switch and the allowlist as the engine sees them. Both calls are
// made from many threads at once and must be safe for that.
class GlobalState {
 public:
  virtual ~GlobalState() = default;
  // True when the address lies in an allowlisted range; false for none.
  virtual bool Allowlisted(const std::optional<IPAddr>& addr) const = 0;
  // True while the kill switch is on.
  virtual bool Disabled() const = 0;
};

// Where the engine takes its default limits from. Current() is called from
// many threads at once and must be safe for that.
class DefaultsSource {
 public:
  virtual ~DefaultsSource() = default;
  virtual config::Limits Current() const = 0;
};

// A fixed set of defaults.
class staticDefaults final : public DefaultsSource {
 public:
  explicit staticDefaults(config::Limits d) : d_(d) {}
  config::Limits Current() const override { return d_; }

 private:
  config::Limits d_;
};

}  // namespace postwick::policy
