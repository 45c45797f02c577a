/*
 * Derives a file's key from its path or its stat data, through one of two stateless functions
 * picked by name.
 */
#include "input/file/index_key.h"

#include "log/log.h"
#include "utils/paths.h"

namespace ferrow::input::file {

std::string fnameIndexGenerator(const std::string& path, const struct stat&) { return path; }

std::string inodeIndexGenerator(const std::string& path, const struct stat& info) {
  std::string key = utils::GetDevInodeWithFileInfo(info);
  if (key.empty()) {
    log::Errorf("cannot tranfer fileinfo into inode related data, use filepath as identifier: {}", path);
    // Unlike an inode key, this one changes when the file is renamed.
    return path;
  }
  return key;
}

IndexGenerator LookupIndexGenerator(const std::string& type) {
  // The match is case-sensitive: "Inode" gets path keys.
  if (type == "inode") return &inodeIndexGenerator;
  return &fnameIndexGenerator;
}

}  // namespace ferrow::input::file
