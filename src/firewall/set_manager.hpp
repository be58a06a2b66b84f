#pragma once

#include <string_view>

namespace postwick::firewall {

// Adds or removes one element of a named nftables set. Fire-and-forget: a
// failure is logged by the implementation and never reported to the caller.
// Implementations are safe to call from any number of threads at once.
class SetManager {
 public:
  virtual ~SetManager() = default;
  virtual void AddToSet(std::string_view set, std::string_view element) = 0;
  virtual void RemoveFromSet(std::string_view set, std::string_view element) = 0;
};

}  // namespace postwick::firewall
