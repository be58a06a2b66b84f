#pragma once

#include <string>

namespace postwick {
// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewUUID();
}  // namespace postwick
