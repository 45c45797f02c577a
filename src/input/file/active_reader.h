#pragma once
// file::ActiveInputReader: reads one file for one pass of the file source.
//
// Everything it uses of its surroundings comes through its ReaderContext
// (queues, latest map and tracker, settings, progress and alert callbacks).
//
// Reads from the file's recorded offset up to the size the file had when it
// was listed (Limit) and offers every line to the source's line queue as an
// offset::Result (bytes with terminator, index key, start offset, size).
// Lines are read in batches (kDefaultReadBatch lines unless the settings say
// otherwise) and go to the queue as far as it has room, under one lock per
// hand-over; while the queue is full the reader tests every batch interval
// whether its file still exists. The file's offset counts only lines the
// queue accepted.
//
// Restart phase: after every line, until the tracker has nothing more to
// skip, the reader asks ReadInitOffset and jumps over ranges delivered before
// a restart.
//
// A line consumed without content (NUL bytes that stayed, or longer than the
// line limit) is not offered; its range goes to the offset tracker as done
// and invalid, with an error message and an alert naming the file and the
// range, so the file's committed offset passes it.
//
// The turn ends (kDone) at Limit, when the file is removed or renamed, when it
// vanishes while the reader waits for queue space, or on a read error (which
// goes to the error queue); kStopped when the token fired.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/file/reader_context.h"
#include "input/file/singlefile/single_file.h"
#include "offset/result.h"
#include "sync/cancel_token.h"
#include "sync/ticker.h"
#include "utils/result.h"

namespace ferrow::input::file {

class FileWatcher;

enum : int32_t { kRestartNone = 0, kRestartSkipping = 1, kRestartDone = 4 };

// Lines read per batch when the settings leave it open (or the queue's
// capacity when that is larger, up to 16384).
inline constexpr size_t kDefaultReadBatch = 1024;

class ActiveInputReader {
 public:
  enum class RunResult { kDone, kStopped };

  static Result<std::unique_ptr<ActiveInputReader>> NewActiveInputReader(
      const std::string& realpath, const std::string& index_key, std::shared_ptr<const ReaderContext> context,
      int64_t limit);
  ~ActiveInputReader();

  // Enters the restart phase, then runs the read loop.
  RunResult Start(const sync::CancelToken& token);
  RunResult Run(const sync::CancelToken& token);
  Status Close();

  int64_t offset() const { return offset_; }
  int32_t restart() const { return restart_.load(); }
  const std::string& path() const { return realpath_; }

 private:
  explicit ActiveInputReader(std::shared_ptr<const ReaderContext> context) : context_(std::move(context)) {}

  enum class Offer { kOk, kStopped, kGone };
  RunResult loop(const sync::CancelToken& token, FileWatcher& watcher);
  Offer offer(const sync::CancelToken& token, sync::Ticker& ticker, size_t* accepted);
  void consumedWithoutContent(const singlefile::Line& line, const sync::CancelToken& token);
  void finishReboot();
  void sendError(const Error& err, const sync::CancelToken& token);
  void publishProgress(const sync::CancelToken& token, bool force);
  void setOffset(int64_t offset);

  std::shared_ptr<const ReaderContext> context_;
  offset::Meta* meta_ = nullptr;  // context_->meta
  std::unique_ptr<singlefile::SingleFile> sf_;
  std::string realpath_;
  std::string runnerName_;
  offset::IndexKey key_;
  std::string baseName_;
  int64_t offset_ = 0;
  int64_t limit_ = 0;
  std::atomic<int32_t> restart_{kRestartNone};
  std::chrono::nanoseconds batchInterval_{0};
  size_t batchMax_ = 1;
  bool closed_ = false;

  std::vector<offset::Result> batch_;
  std::vector<int64_t> resume_;  // position to continue from once batch_[i] is accepted
  uint64_t offerAttempts_ = 0;

  int64_t progressBytes_ = 0;
  std::chrono::steady_clock::time_point lastProgress_{};
};

}  // namespace ferrow::input::file
