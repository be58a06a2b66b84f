#pragma once
#include <cstdint>
namespace postwick {
// The longest duration any setting or stored window may have: one year.
inline constexpr int64_t MaxDurationSecs = 31536000;
}  // namespace postwick
