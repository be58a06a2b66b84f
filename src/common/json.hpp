#pragma once

#include <string>
#include <string_view>

namespace postwick {

// Appends s as a JSON string literal (quotes included). Control characters
// are escaped; bytes that are not valid UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace postwick
