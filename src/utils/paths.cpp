#include "utils/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"

namespace ferrow::utils {

Result<RealPath> GetRealPath(const std::string& path) {
  // realpath(3) resolves every link and yields an absolute path in one step,
  // so the separate "make absolute" step cannot fail on its own here.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    const int err = errno;
    log::Errorf("get lstat path {} failed: {}", path, std::strerror(err));
    return Errorf(ErrnoKind(err), "lstat {}: file does not exist ({})", path, std::strerror(err));
  }
  RealPath out;
  out.path = buf;
  if (::lstat(buf, &out.info) != 0) {
    const int err = errno;
    log::Errorf("get lstat path {} failed: {}", out.path, std::strerror(err));
    return Errorf(ErrnoKind(err), "lstat {}: {}", out.path, std::strerror(err));
  }
  return out;
}

std::string GetDevInodeWithFileInfo(const struct stat& info) {
  return fmt::format("{}_{}", static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
}

std::string GetDevInodeWithFpath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  return GetDevInodeWithFileInfo(info);
}

}  // namespace ferrow::utils
