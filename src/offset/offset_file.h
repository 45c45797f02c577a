#pragma once
// Reading the offset file: its first line is a JSON object with one member per
// tracked file, the second line the index type the file was written with.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace ferrow::offset {

struct OffsetFileParts {
  std::string_view object;      // text before the first line feed
  std::string_view index_type;  // text between the first and second line feed
};
OffsetFileParts SplitOffsetFile(std::string_view content);

// Calls `fn` for every member of the object whose value decoded completely, in
// file order (duplicates included). Ok when the whole object decoded; otherwise
// the parser's error (members before the damage were delivered).
Status ForEachMember(std::string_view object, const std::function<void(const std::string& key, const nlohmann::json& value)>& fn);

// File system helpers shared by the offsets code.
namespace fs {
// "<device>_<inode>" of a stat record.
std::string DevInode(const struct ::stat& info);
// The identity of the file at `path` (links followed); "" when it cannot be looked up.
std::string DevInodeOfPath(const std::string& path);
// The whole file; an error when it cannot be opened or read. On a read error
// *partial (when given) holds the bytes read before it.
ferrow::Result<std::string> ReadFile(const std::string& path, std::string* partial = nullptr);
}  // namespace fs

}  // namespace ferrow::offset
