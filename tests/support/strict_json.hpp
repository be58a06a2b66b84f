#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace postwick::testing {

// The first key that appears twice in one object of the JSON text, if any.
// nlohmann's parser (like jq) keeps the last of two equal keys without a
// word; this looks at the keys as they are read. Invalid JSON is nullopt
// here: parse it as well to see that it is valid.
inline std::optional<std::string> DuplicateKey(std::string_view text) {
  std::vector<std::set<std::string>> open;  // the keys of each object being read
  std::optional<std::string> dup;
  auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !dup)
          dup = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  [[maybe_unused]] auto doc = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  return dup;
}

}  // namespace postwick::testing
