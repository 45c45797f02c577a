#pragma once
// A size-rotated log file.
//
// The file is created (with its directory) and opened for appending on the
// first write. A write that would take the file beyond max_size moves it to
// <stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> and starts a new file; rotated files
// beyond max_backups or older than max_age days are deleted. Writes and
// rotation are serialised by the writer's own lock. Errors are swallowed.

#include <cstdint>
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

  void Write(std::string_view line);
  // Rotates now, whatever the size.
  void Rotate();
  const std::string& filename() const { return filename_; }

 private:
  bool OpenLocked(size_t incoming);
  void RotateLocked();
  void RemoveOldBackupsLocked();

  std::mutex mu_;
  std::string filename_;
  int64_t max_size_;
  int64_t max_backups_;
  int64_t max_age_days_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace ferrow::log
