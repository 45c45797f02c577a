#pragma once
// file::ActiveInputReader: follows one open file for the file source.
//
// Everything it uses of its surroundings comes through its ReaderContext
// (queues, latest map and tracker, settings, progress and alert callbacks).
//
// The reader keeps its file open between passes: each Step reads up to one
// batch of the complete lines the file holds now (kDefaultReadBatch lines
// unless the settings say otherwise) and offers them to the source's line
// queue as offset::Results (bytes with terminator, index key, start offset,
// size), as far as the queue has room under one lock per hand-over, waiting
// while it is full. The file's offset counts only lines the queue accepted.
// The traversal thread serves all its readers in turns with Step; a renamed
// or deleted file is still read through its descriptor (the source decides
// when to let go).
//
// The index key object given at creation (offset::Wrapper::Bind) names every
// line, so delivered ranges reach the record of this file even after the key
// text names another file. The read position goes to the latest map under
// the file's current key text (SetLatestKey; none once the file is deleted)
// and to the tracker.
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
// An incomplete last line is left for a later Step; like a read error it is
// reported on the error queue once per position.
//
// Identity: every block is read only as long as the file still starts with
// the bytes of its identity (SetIdentity). A file truncated and written past
// the read position again before anyone looked (copytruncate on a busy
// reader) would otherwise go on at the old position in the new content, so
// that the old content's record and read position describe bytes of another
// file. Such a Step offers what it read before the change and stops;
// TakeReplaced tells the source to look into the file.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input/file/reader_context.h"
#include "input/file/singlefile/single_file.h"
#include "offset/result.h"
#include "sync/cancel_token.h"
#include "sync/ticker.h"
#include "utils/result.h"

namespace ferrow::input::file {

enum : int32_t { kRestartNone = 0, kRestartSkipping = 1, kRestartDone = 4 };

// Lines read per batch when the settings leave it open (or the queue's
// capacity when that is larger, up to 16384).
inline constexpr size_t kDefaultReadBatch = 1024;

class ActiveInputReader {
 public:
  enum class StepResult { kIdle, kRead, kStopped };

  // Opens `realpath` at `start` (from its start when the file is smaller).
  // `key` names the lines; `latest_key` is where the read position is kept in
  // the latest map. With `restart` the reader begins in the restart phase.
  // A caller that opened the file already hands over its descriptor `fd`
  // (taken over, closed on failure too) and its information `info`.
  static Result<std::unique_ptr<ActiveInputReader>> NewActiveInputReader(
      const std::string& realpath, offset::IndexKey key, std::string latest_key,
      std::shared_ptr<const ReaderContext> context, int64_t start, bool restart, int fd = -1,
      const struct stat* info = nullptr);
  ~ActiveInputReader();

  // Reads and offers up to one batch. kIdle: nothing new in the file (or only
  // an incomplete line); kStopped: the token fired.
  StepResult Step(const sync::CancelToken& token);
  // The file was truncated: continue at `position` with lines named by `key`.
  void Rebind(offset::IndexKey key, int64_t position);
  void SetLatestKey(std::string key) { latestKey_ = std::move(key); }
  // The fingerprint of the content this reader reads (see Identity above).
  void SetIdentity(const utils::files::Fingerprint& fp) { sf_->SetIdentity(fp); }
  const utils::files::Fingerprint& identity() const { return sf_->identity(); }
  // Whether a Step stopped because the file no longer starts as its identity
  // says (once per such Step).
  bool TakeReplaced() { return std::exchange(replaced_, false); }
  Status Close();

  int64_t offset() const { return offset_; }
  int32_t restart() const { return restart_.load(); }
  const std::string& path() const { return realpath_; }
  const offset::IndexKey& key() const { return key_; }
  int fd() const { return sf_->fd(); }
  const struct stat& info() const { return sf_->Pfi(); }
  // Progress not yet published goes out now.
  void Flush(const sync::CancelToken& token) { publishProgress(token, true); }

 private:
  explicit ActiveInputReader(std::shared_ptr<const ReaderContext> context) : context_(std::move(context)) {}

  enum class Offer { kOk, kStopped };
  Offer offer(std::vector<offset::Result>& batch, const sync::CancelToken& token, size_t* accepted);
  void consumedWithoutContent(const singlefile::Line& line);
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
  std::string latestKey_;
  std::string baseName_;
  int64_t offset_ = 0;
  int64_t size_ = 0;  // of the file when last looked at (progress events)
  int64_t reportedAt_ = -1;  // position of the last error sent to the error queue
  std::atomic<int32_t> restart_{kRestartNone};
  std::chrono::nanoseconds batchInterval_{0};
  size_t batchMax_ = 1;
  bool closed_ = false;
  bool replaced_ = false;

  uint64_t offerAttempts_ = 0;

  int64_t progressBytes_ = 0;
  std::chrono::steady_clock::time_point lastProgress_{};
};

}  // namespace ferrow::input::file
