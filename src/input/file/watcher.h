#pragma once
// FileWatcher: tells the reader of a file that the file was removed or renamed.
//
// inotify(7) on the file itself. A removal is seen as soon as the last link is
// gone (IN_ATTRIB with a link count of 0 on the open file), even though the
// reader still holds the file open; a rename as IN_MOVE_SELF. Poll never
// waits: one read(2) per call, so the reader calls it once per batch.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace ferrow::input::file {

class FileWatcher {
 public:
  // Fails when no inotify instance can be made ("fsnotiy newWatcher failed").
  static Result<FileWatcher> New();
  FileWatcher(FileWatcher&& other) noexcept;
  FileWatcher& operator=(FileWatcher&&) = delete;
  ~FileWatcher();

  // Watches `path`; `fd` is the reader's open descriptor of it (for the link count).
  Status Add(const std::string& path, int fd);
  // "REMOVE" or "RENAME" once such an event arrived, else empty.
  std::string_view Poll();
  Status Close();

 private:
  explicit FileWatcher(int ifd) : ifd_(ifd) {}
  int ifd_ = -1;
  int wd_ = -1;
  int file_fd_ = -1;
};

}  // namespace ferrow::input::file
