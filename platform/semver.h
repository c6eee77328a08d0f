#pragma once
// Semantic Versioning 2.0.0 precedence, for the launcher's own update check.

#include <string>

namespace vxh {

// -1 when a has lower precedence than b, 0 when equal, 1 when higher. Build metadata is
// ignored. Throws std::invalid_argument when either text is not a full semantic version
// ("1.0", leading zeros, empty identifiers, stray characters).
int compare_semver(const std::string& a, const std::string& b);

} // namespace vxh
