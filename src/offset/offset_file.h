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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/files/file_io.h"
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

// A member of the object in the form this agent writes it: its name and the
// record {"Offsets":[{"Start":a,"End":b},...],"Latest":n,"CurrentMax":n,
// "Size":n,"Fname":"...","Inode":"...","LastUpdated":"...","Fingerprint":"..."}
// (the fingerprint optional), its members in that order. Views and the
// ranges are valid during the call that hands the record over.
struct WrittenRecord {
  struct Range {
    int64_t start = 0;
    int64_t end = 0;
  };
  std::string_view key;
  std::vector<Range> offsets;
  int64_t latest = 0;
  int64_t current_max = 0;
  int64_t size = 0;
  std::string_view fname;
  std::string_view inode;
  std::string_view last_updated;
  bool has_fingerprint = false;
  std::string_view fingerprint;
};

// Reads an object that holds nothing but members in the written form (no
// white space, numbers that fit 64 bits) in one validating pass and then calls
// `fn` for every member in file order, allocating nothing per member. Returns
// false, having called nothing, for any other text (damaged, edited or
// written by something else): ForEachMember reads those. The number of
// members goes to *members before the first call.
bool ForEachWrittenRecord(std::string_view object, const std::function<void(const WrittenRecord&)>& fn,
                          size_t* members = nullptr);

// --- Writing (the texts of failures name ExportOffsetsMap, the operation that writes)

// Replaces the offset file at `path` with `content`, keeping the rotation
// copy. Creates a missing directory; writes nothing when `path` is a directory
// or the content is larger than `max_size`. Failures are logged; the next
// export tries again. True once `content` is in place.
bool WriteOffsetFile(const std::string& path, std::string_view content, int64_t max_size);

// WriteOffsetFile with the content handed over in pieces as it is encoded, so
// that the text of many records is never whole in memory: Append each piece
// in order, then Finish (false when nothing was put in place). A writer
// destroyed before Finish leaves the offset file as it was.
class OffsetFileWriter {
 public:
  OffsetFileWriter(const std::string& path, int64_t max_size);
  ~OffsetFileWriter();
  OffsetFileWriter(const OffsetFileWriter&) = delete;
  OffsetFileWriter& operator=(const OffsetFileWriter&) = delete;

  void Append(std::string_view piece);
  int64_t size() const { return size_; }  // bytes appended
  bool Finish();

 private:
  std::string path_;
  std::string dir_;
  int64_t maxSize_;
  int64_t size_ = 0;
  bool refused_ = false;  // the path is a directory
  std::optional<utils::files::FileReplacement> replacement_;
  Status writeStatus_;
  std::string copyName_;
};

// The path of the newest rotation copy beside the offset file at `path` (the
// offset file that the current one replaced), "" when there is none.
std::string NewestRotationCopy(const std::string& path);

// Deletes the start-up copies ("<path>-<digits>.old") of earlier starts.
void RemoveStartupCopies(const std::string& path, const std::string& runner_name);
// Writes the start-up copy of `content` beside the offset file at `path`.
void WriteStartupCopy(const std::string& path, std::string_view content);

}  // namespace ferrow::offset
