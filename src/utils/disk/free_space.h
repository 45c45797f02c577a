#pragma once

#include <cstdint>

#include "utils/result.h"

namespace ferrow::utils::disk {

// Bytes available to unprivileged users on the file system of the working directory.
Result<uint64_t> GetFreeSpaceB();

}  // namespace ferrow::utils::disk
