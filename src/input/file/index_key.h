#pragma once
// Index keys of the file source: the name of a file in the latest map, the
// offset tracker and every line's result. file_identify_type "fname" (the
// default; any unknown value too) keys a file by its real path, "inode" by
// its "<device>_<inode>" identity.

#include <sys/stat.h>

#include <string>

namespace ferrow::input::file {

// (real path, file information) -> key.
using IndexGenerator = std::string (*)(const std::string& path, const struct stat& info);
std::string fnameIndexGenerator(const std::string& path, const struct stat& info);
std::string inodeIndexGenerator(const std::string& path, const struct stat& info);
IndexGenerator LookupIndexGenerator(const std::string& type);

}  // namespace ferrow::input::file
