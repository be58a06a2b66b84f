/*
 * Checks operator input and rewrites it into the store's text forms, returning Fail with the
 * offending value quoted in fmt's debug form when it does not fit. Addresses go through ParseIP
 * and AddrText; the other functions check characters, ranges or the FIELD=VALUE shape directly.
 */
#include "ctl/values.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/addr.hpp"
#include "config/config.hpp"

namespace postwick::ctl {

Result<std::string> CanonicalAddr(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return Fail(fmt::format("{:?} is not an IP address", text));
  return AddrText(*ip);
}

Result<std::string> CanonicalCIDR(std::string_view text) {
  std::string_view addrPart = text;
  std::optional<int> length;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addrPart = text.substr(0, slash);
    std::string_view lenText = text.substr(slash + 1);
    int n = -1;
    // from_chars takes a leading minus but no plus, so "-1" fails on n < 0 and "+8" on the error
    // code; trailing text such as "8x" leaves end short of the view's end.
    auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), n);
    if (lenText.empty() || ec != std::errc() || end != lenText.data() + lenText.size() || n < 0)
      return Fail(fmt::format("{:?} is not an address range: bad prefix length", text));
    length = n;
  }
  auto ip = ParseIP(addrPart);
  if (!ip) return Fail(fmt::format("{:?} is not an address range", text));
  if (ip->v6 && ip->IsV4Mapped())
    return Fail(fmt::format("{:?}: write IPv4 ranges in dotted form", text));
  const int bits = ip->v6 ? 128 : 32;
  int len = length.value_or(bits);
  if (len > bits) return Fail(fmt::format("{:?} is not an address range: prefix length above {}", text, bits));
  // Clears each bit from position len onward, counting from the top bit of byte 0: an IPv4 /20
  // keeps bytes 0 and 1, masks byte 2 with 0xF0 and zeroes byte 3. Without a length the loop does
  // nothing.
  for (int i = len; i < bits; ++i) ip->bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return fmt::format("{}/{}", AddrText(*ip), len);
}

Status CheckCustomerID(std::string_view id) {
  if (id.empty()) return Fail("customer ID must not be empty");
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7f) return Fail(fmt::format("customer ID {:?} contains a blank or control character", id));
  return {};
}

Result<int64_t> PositiveInt(std::string_view field, std::string_view text) {
  auto v = config::ParseInt(text);
  if (!v || *v <= 0) return Fail(fmt::format("{} must be a positive integer, got {:?}", field, text));
  return *v;
}

Status CheckDate(std::string_view text) {
  auto digits = [&](size_t pos, size_t n, int lo, int hi) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return v >= lo && v <= hi;
  };
  // The length test comes first so digits never reads past the end. Days are checked only against
  // 1–31, so "2023-02-31" passes.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4, 1970, 9999) || !digits(5, 2, 1, 12) ||
      !digits(8, 2, 1, 31))
    return Fail(fmt::format("{:?} is not a date (YYYY-MM-DD)", text));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> FieldAssignments(const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : args) {
    auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) return Fail(fmt::format("{:?} is not FIELD=VALUE", a));
    std::string field = a.substr(0, eq);
    std::string value = a.substr(eq + 1);
    bool replaced = false;
    // A repeated field overwrites the value at its first position: "a=1", "b=2", "a=3" gives a=3
    // then b=2. Splitting at the first "=" lets a value contain "=" or be empty.
    for (auto& [f, v] : out)
      if (f == field) {
        v = value;
        replaced = true;
      }
    if (!replaced) out.emplace_back(std::move(field), std::move(value));
  }
  return out;
}

}  // namespace postwick::ctl
