#pragma once
// The offset file "offset.json" of a runner's meta directory, and its copies.
//
// Layout: a JSON object on one line with one member per tracked file (the
// file path -> the record's JSON form), a line feed, the index type the keys
// were written with ("fname" or "inode"), a line feed.
//
// Writing replaces the file atomically (utils::files::ReplaceFile: temporary
// file, fsync, rename), so a reader or a restart never meets a missing or
// half-written offset file. The file it replaces is kept beside it as
// offset-<UTC yyyy-mm-ddThh-mm-ss.mmm>.json (the rotation copy; only the
// newest stays). At start a runner keeps the content it restored from as
// offset.json-<nanoseconds>.old (the start-up copy; the previous start's
// copies are deleted first).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace ferrow::offset {

// --- Reading

struct OffsetFileParts {
  std::string_view object;      // text before the first line feed
  std::string_view index_type;  // text between the first and second line feed
};
OffsetFileParts SplitOffsetFile(std::string_view content);

// Calls `fn` for every member of the object whose value decoded completely, in
// file order (duplicates included). Ok when the whole object decoded; otherwise
// the parser's error (members before the damage were delivered).
Status ForEachMember(std::string_view object, const std::function<void(const std::string& key, const nlohmann::json& value)>& fn);

// --- Writing (the texts of failures name ExportOffsetsMap, the operation that writes)

// Replaces the offset file at `path` with `content`, keeping the rotation
// copy. Creates a missing directory; writes nothing when `path` is a directory
// or the content is larger than `max_size`. Failures are logged; the next
// export tries again. True once `content` is in place.
bool WriteOffsetFile(const std::string& path, std::string_view content, int64_t max_size);

// The path of the newest rotation copy beside the offset file at `path` (the
// offset file that the current one replaced), "" when there is none.
std::string NewestRotationCopy(const std::string& path);

// Deletes the start-up copies ("<path>-<digits>.old") of earlier starts.
void RemoveStartupCopies(const std::string& path, const std::string& runner_name);
// Writes the start-up copy of `content` beside the offset file at `path`.
void WriteStartupCopy(const std::string& path, std::string_view content);

}  // namespace ferrow::offset
