#pragma once
// file::Remover: removal of uploaded files.
//
// A file that a pass finds read to its end (size equal to its recorded
// offset) and unmodified for `offset_remove` units of `unit_remove` ("d",
// "day", "daily": 24 h; "h", "hour", "hourly": 1 h; "qv-test-second": 1 s) is
// deleted and forgotten in the latest map (removeIfExpired). With
// `remove_dirs` its directory goes on a queue (capacity 10) that the
// "file-remove" thread drains, deleting each directory once it is empty;
// parents are never touched. offset_remove 0 or any other unit disables the
// feature (no thread).

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "configurations/records.h"
#include "offset/meta.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"

namespace ferrow::input::file {

class Remover {
 public:
  // Logs whether file and folder deletion are enabled; starts the thread when they are.
  explicit Remover(const configurations::DataSourceConfig& config);
  ~Remover();  // Stop, then joins the thread
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  // The age after which a completely read file is deleted; 0 while disabled.
  std::chrono::nanoseconds removeDur() const { return removeDur_; }

  // The removal rule for the file at `path` (index key `key`, information
  // `info`) that a pass found read to its end. Waits while the directory
  // queue is full (or until `token` fires).
  void removeIfExpired(const std::string& path, std::string_view key, const struct stat& info, offset::Meta& meta,
                       const sync::CancelToken& token);

  // Ends the thread's wait for directories.
  void Stop();

 private:
  void runDeleteFiles();
  void deleteFiles(const std::string& dir);

  bool removeDirs_ = false;
  std::chrono::nanoseconds removeDur_{0};
  sync::Chan<std::string> deleteDirs_{10};
  sync::CancelToken stop_;
  std::thread thread_;
};

// Whether `dir` can be opened and holds at least one entry.
bool hasChild(const std::string& dir);

}  // namespace ferrow::input::file
