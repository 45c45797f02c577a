#pragma once
// Whole-file reading and crash-safe replacement of small state files (the
// offset file, the written configuration copies).
//
// ReplaceFile writes the new content beside the target ("<path>.tmp" unless
// the options name another suffix),
// flushes it to disk, renames it over the target and flushes the directory:
// a reader, a crash or a power loss sees the old file or the new one, whole,
// never a missing or half-written file. The temporary file is removed on
// every failure. One writer per target at a time (callers serialise).
//
// Error texts name the operation and the path, like "open <tmp>: <reason>";
// `failed` tells the caller at which step it went wrong.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace ferrow::utils::files {

enum class ReplaceStage { kNone, kOpen, kWrite, kSync, kClose, kRename };

struct ReplaceOptions {
  mode_t mode = 0600;  // permission bits of the new file (the umask does not apply)
  // Appended to the target's path to name the temporary file; writers in
  // different processes that may replace one target at the same time each
  // need a suffix of their own.
  std::string temporary_suffix = ".tmp";
  // Runs once the new content is on disk under the temporary name, right
  // before it replaces the target: the moment to keep a copy of the old file.
  std::function<void()> before_rename;
};

Status ReplaceFile(const std::string& path, std::string_view content, const ReplaceOptions& options = {},
                   ReplaceStage* failed = nullptr);

// ReplaceFile with the content written in pieces as it is made, so that a
// large file is never whole in memory: Write each piece in order, then Commit.
// The first failure removes the temporary file and is returned by every later
// call; a replacement destroyed before its Commit removes it too.
class FileReplacement {
 public:
  FileReplacement(std::string path, ReplaceOptions options = {});
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  Status Write(std::string_view piece);  // the first one creates the temporary file
  Status Commit();
  ReplaceStage failed() const { return failed_; }

 private:
  Status open();
  Status fail(ReplaceStage at, Error err);

  std::string path_;
  std::string tmp_;
  ReplaceOptions options_;
  int fd_ = -1;
  bool opened_ = false;
  bool done_ = false;  // committed, or failed
  ReplaceStage failed_ = ReplaceStage::kNone;
  std::optional<Error> error_;
};

enum class ReadStage { kNone, kOpen, kRead };

// The whole file. On a read error after a successful open, *partial (when
// given) holds the bytes read before it.
Result<std::string> ReadFile(const std::string& path, std::string* partial = nullptr, ReadStage* failed = nullptr);

}  // namespace ferrow::utils::files
