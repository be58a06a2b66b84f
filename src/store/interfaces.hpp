#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace postwick::store {

// Each background consumer of the store sees only the operations it needs
// through one of these; Client implements all three.

// A field value of a node heartbeat: text, or an integer written in decimal.
using NodeFieldValue = std::variant<std::string, int64_t>;
using NodeFields = std::vector<std::pair<std::string, NodeFieldValue>>;

// What the blocked-address sync reads.
class blockedLister {
 public:
  virtual ~blockedLister() = default;
  // Every member of the store's blocked-address list, in no particular order.
  virtual Result<std::vector<std::string>> GetBlockedIPs() = 0;
};

// What the global state cache and the kill switch and allowlist sync read.
class globalReader {
 public:
  virtual ~globalReader() = default;
  // The allowlist entries as stored, in no particular order.
  virtual Result<std::vector<std::string>> GetAllowlist() = 0;
  // The kill-switch flag; absent counts as off.
  virtual Result<bool> IsGloballyDisabled() = 0;
};

// What the node heartbeat reads and writes.
class nodeStore {
 public:
  virtual ~nodeStore() = default;
  // The whole shared-defaults hash; empty when it does not exist.
  virtual Result<std::map<std::string, std::string>> GetSharedDefaults() = 0;
  // Writes the node's heartbeat record with that lifetime and lists the node.
  virtual Status PublishNode(std::string_view nodeID, const NodeFields& fields, std::chrono::seconds ttl) = 0;
};

}  // namespace postwick::store
