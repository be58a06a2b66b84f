#pragma once

#include <set>
#include <string>

#include "firewall/set_manager.hpp"

namespace postwick::cluster {

// Elements this process put into firewall sets, compared as written.
using ElementSet = std::set<std::string, std::less<>>;

// Deletes from the firewall every element of synced that is no longer in
// wanted, and forgets it once the delete holds; a failed delete stays in
// synced and is tried again at the next call. setFor names the set an
// element lives in.
template <class SetFor>
void removeUnwanted(ElementSet& synced, const ElementSet& wanted, firewall::SetManager& nft, SetFor setFor) {
  for (auto it = synced.begin(); it != synced.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    if (nft.RemoveFromSet(setFor(*it), *it))
      it = synced.erase(it);
    else
      ++it;
  }
}

}  // namespace postwick::cluster
