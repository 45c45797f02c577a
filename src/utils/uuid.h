#pragma once

#include <string>

namespace ferrow::utils {

// A version-1 (time-based) UUID: 36 lower-case characters, 8-4-4-4-12.
// Logs "generate uuid failed: %v" and returns "" when none can be made.
std::string GenerateUUID();

}  // namespace ferrow::utils
