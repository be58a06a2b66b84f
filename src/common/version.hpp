#pragma once

namespace postwick {
// Stamped by the build: a version label and the build's time (UTC, RFC 3339).
extern const char* const Version;
extern const char* const BuildTime;
}  // namespace postwick
