#pragma once
// File paths and identities.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "utils/result.h"

namespace ferrow::utils {

struct RealPath {
  std::string path;     // absolute, symbolic links resolved
  struct stat info {};  // lstat of the resolved path
};

// Resolves links, makes the path absolute and looks it up. A dangling link or a
// missing file fails with a "does not exist" error of kind kNotFound.
Result<RealPath> GetRealPath(const std::string& path);

// "<device>_<inode>" in decimal.
std::string GetDevInodeWithFileInfo(const struct stat& info);
// The identity of the file at `path` (links followed); "" when it cannot be looked up.
std::string GetDevInodeWithFpath(const std::string& path);

}  // namespace ferrow::utils
