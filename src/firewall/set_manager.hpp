#pragma once

#include <string_view>

#include "common/error.hpp"

namespace postwick::firewall {

// Adds or removes one element of a named nftables set. A failure is logged by
// the implementation; the result says whether the change holds, so that a
// caller keeping a record of what it applied can try a failed change again.
// Callers without such a record may ignore it. Implementations are safe to
// call from any number of threads at once.
class SetManager {
 public:
  virtual ~SetManager() = default;
  // Success once the set holds element.
  virtual Status AddToSet(std::string_view set, std::string_view element) = 0;
  // Success once the set lacks element.
  virtual Status RemoveFromSet(std::string_view set, std::string_view element) = 0;
};

}  // namespace postwick::firewall
