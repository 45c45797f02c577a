#pragma once
// A size-rotated log file.
//
// The file is created (with its directory) and opened for appending on the
// first write. A write that would take the file beyond max_size moves it to
// <stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> and starts a new file; rotated files
// beyond max_backups or older than max_age days are deleted. Writes and
// rotation are serialised by the writer's own lock. Errors are swallowed.
//
// A line is written whole or not at all, so a full disk never leaves a torn
// line that the next one joins: a line cut short keeps its rest and the next
// write finishes it first; a line of which nothing could be written is
// dropped and counted, and once writing works again a notice with the count
// (see SetDropNotice) goes before the next line. A file found ending in the
// middle of a line (a process cut off) gets a newline before the first line.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ferrow::log {

class RotatingFileWriter {
 public:
  RotatingFileWriter(std::string filename, int64_t max_size_bytes, int64_t max_backups, int64_t max_age_days);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // `line` ends with its newline.
  void Write(std::string_view line);
  // Formats the notice for `dropped` lines (ending with a newline); by default
  // a plain text line.
  void SetDropNotice(std::function<std::string(uint64_t dropped)> notice);
  // Rotates now, whatever the size.
  void Rotate();
  const std::string& filename() const { return filename_; }

 private:
  bool OpenLocked(size_t incoming);
  void RotateLocked();
  void RemoveOldBackupsLocked();
  // Writes as much of `data` as fits; returns the count written.
  size_t WriteSomeLocked(std::string_view data);
  // Writes `data` whole, or as much as fits with the rest kept in pending_;
  // false when nothing could be written.
  bool WriteLineLocked(std::string_view data);

  std::mutex mu_;
  std::string filename_;
  int64_t max_size_;
  int64_t max_backups_;
  int64_t max_age_days_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::string pending_;   // the unwritten rest of the last line
  uint64_t dropped_ = 0;  // lines dropped since the last notice
  std::function<std::string(uint64_t)> notice_;
};

}  // namespace ferrow::log
