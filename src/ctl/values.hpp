#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace postwick::ctl {

// Operator input checked and put into the store's text forms before anything
// is written. Each returns a message that names the offending value.

// A plain IPv4 or IPv6 address in canonical text (dotted decimal for IPv4 and
// IPv4-mapped IPv6, RFC 5952 otherwise).
Result<std::string> CanonicalAddr(std::string_view text);

// An address range as "address/length" with the host bits cleared; a bare
// address becomes a single-host range (/32 or /128). IPv4-mapped IPv6
// ranges are refused: IPv4 ranges are written in dotted form.
Result<std::string> CanonicalCIDR(std::string_view text);

// A customer ID: non-empty, printable, without blanks.
Status CheckCustomerID(std::string_view id);

// A decimal integer above zero (an optional "+" is accepted and dropped).
Result<int64_t> PositiveInt(std::string_view field, std::string_view text);

// A UTC date as YYYY-MM-DD.
Status CheckDate(std::string_view text);

// "FIELD=VALUE" arguments split into pairs, in the order given; a later
// pair for the same field replaces the earlier one.
Result<std::vector<std::pair<std::string, std::string>>> FieldAssignments(const std::vector<std::string>& args);

}  // namespace postwick::ctl
