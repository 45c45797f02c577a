/*
 * Creates a directory and its missing parents, setting mode 0755 only on one it has just made.
 */
#include <filesystem>

#include "ctrl/ctrl.h"

namespace ferrow::ctrl {

std::error_code makeDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::create_directories(dir, ec) && !ec) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                    ec);
    // A failed permission change is dropped; only creation errors reach the caller.
    ec.clear();
  }
  return ec;
}

}  // namespace ferrow::ctrl
