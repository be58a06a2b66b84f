#pragma once

#include <cstdint>

namespace postwick {

// The longest duration any setting may hold, in seconds: one year. Every
// configured duration and every window read from the store stays at or below
// it, so sums and products of times and durations cannot overflow.
inline constexpr int64_t MaxDurationSecs = 31536000;

}  // namespace postwick
