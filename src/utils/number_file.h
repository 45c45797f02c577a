#pragma once
// Number files: a file whose whole content is one signed decimal integer,
// without a line break (the pid and port files under runtime/).

#include <cstdint>
#include <string>

#include "utils/result.h"

namespace ferrow::utils {

// The number in the file; fails (and callers use -1) when the file is missing
// or holds anything else, a trailing line break included.
Result<int64_t> ReadNumberFromFile(const std::string& path);
// Writes the digits to a temporary file and renames it over `path`, so a
// reader never sees the file empty or half written.
Status WriteNumberToFile(int64_t number, const std::string& path);

}  // namespace ferrow::utils
