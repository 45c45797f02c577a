#pragma once
// Free local TCP ports.

#include <cstdint>

#include "utils/result.h"

namespace ferrow::utils {

// A port in [lo, hi) that nothing on this machine accepts connections on and
// that this process has not handed out before. Gives up after 10 candidates
// found in use: "cannot get port in range [lo~hi], quit after retry".
Result<int64_t> AvailablePort(int64_t lo, int64_t hi);

}  // namespace ferrow::utils
