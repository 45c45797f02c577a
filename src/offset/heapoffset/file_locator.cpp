/*
 * Keeps a map from file identity to path and searches the disk for files that were renamed.
 * Remember, Forget, PathOf and Prune share the map under mu_. Locate touches neither map nor lock:
 * it works from stat results and one pass over the directory of the old path.
 */
#include "offset/heapoffset/file_locator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "log/log.h"
#include "utils/paths.h"

namespace ferrow::heapoffset {

bool FileLocator::LooksLikePath(std::string_view key) { return key.find('/') != std::string_view::npos; }

void FileLocator::Remember(std::string_view key, std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = paths_.find(key);
  if (it == paths_.end()) {
    paths_.emplace(std::string(key), std::string(path));
  } else if (it->second != path) {
    it->second.assign(path);
  }
}

void FileLocator::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = paths_.find(key);
  if (it != paths_.end()) paths_.erase(it);
}

std::string FileLocator::PathOf(std::string_view key) const {
  if (!byInode_) return std::string(key);
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(key);
    if (it != paths_.end()) return it->second;
  }
  return LooksLikePath(key) ? std::string(key) : std::string();
}

void FileLocator::Prune() {
  if (!byInode_) return;
  // Works on a copy so that mu_ is not held while each path is examined on disk.
  std::vector<std::pair<std::string, std::string>> known;
  {
    std::lock_guard lock(mu_);
    known.assign(paths_.begin(), paths_.end());
  }
  for (const auto& [id, path] : known) {
    if (utils::GetDevInodeWithFpath(path) == id) continue;
    std::lock_guard lock(mu_);
    auto it = paths_.find(id);
    // Remember may have recorded a newer path since the copy was taken; comparing the path again
    // keeps that entry.
    if (it != paths_.end() && it->second == path) paths_.erase(it);
  }
}

FileLocator::Where FileLocator::Locate(const std::string& path, const std::string& identity,
                                       std::string* moved) const {
  struct ::stat st {};
  const int err = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  if (err == 0 && utils::GetDevInodeWithFileInfo(st) == identity) return Where::kThere;
  if (err != 0 && err != ENOENT) return Where::kThere;
  // A key without a slash names no directory to search, so only the stat result decides here.
  if (!LooksLikePath(path)) return err == ENOENT ? Where::kMissing : Where::kThere;
  // The path holds another file now, or none: look for the identity beside it.
  auto parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Where::kMissing;
  Where where = Where::kMissing;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string candidate = (std::filesystem::path(dir) / name).string();
    struct ::stat cst {};
    // stat follows symbolic links, so a link whose target is the file matches too; directories and
    // devices are skipped.
    if (::stat(candidate.c_str(), &cst) == 0 && S_ISREG(cst.st_mode) &&
        utils::GetDevInodeWithFileInfo(cst) == identity) {
      // Logged first, because the next statement moves the string out of candidate.
      log::Infof("file[{}] moved to {}", path, candidate);
      *moved = std::move(candidate);
      where = Where::kMoved;
      break;
    }
  }
  ::closedir(d);
  return where;
}

}  // namespace ferrow::heapoffset
