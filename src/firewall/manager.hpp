#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"
#include "firewall/set_manager.hpp"

namespace postwick::firewall {

// Changes nftables set elements by running the `nft` program found on the
// search path: nft add|delete element <table> <set> "{ <element> }".
// A failure is logged at warn level and returned; success logs nothing.
// The Manager holds no mutable state: any number of threads may call it at
// once, each call being an independent run of nft that blocks its caller.
class Manager final : public SetManager {
 public:
  // table: address family and table name, e.g. "inet postwick", passed to nft
  // as one argument. log: the logger to warn on (component "nftables").
  Manager(std::string table, Logger log);

  Status AddToSet(std::string_view set, std::string_view element) override;
  // A delete that nft refuses because the element, its set or its table does
  // not exist is logged like any failure but succeeds: the set lacks the
  // element either way.
  Status RemoveFromSet(std::string_view set, std::string_view element) override;

  const std::string& Table() const { return table_; }

 private:
  // Runs nft; logs and returns its failure. With absentIsDone, a refusal
  // for want of the element, set or table counts as done.
  Status change(const char* verb, std::string_view failMessage, std::string_view set, std::string_view element,
                bool absentIsDone) const;

  std::string table_;
  Logger log_;
};

std::unique_ptr<Manager> NewManager(std::string table, Logger logger);

// True when element is a single nft value token (an address, a network in
// CIDR form, a port or a range of them) that cannot end the "{ ... }" set
// expression it is placed in.
bool ValidElement(std::string_view element);

}  // namespace postwick::firewall
