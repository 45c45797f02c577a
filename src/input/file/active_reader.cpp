/*
 * Follows one open file in passes: a Step reads complete lines into a batch shared by the thread's
 * readers, offers them to the line queue and then moves the recorded position. Two positions are
 * in play: the one in sf_ runs ahead while reading, and offset_ follows once the queue has
 * accepted the lines. After a restart, Step also asks the tracker line by line which ranges to
 * jump over. Bytes accepted by the queue add up until publishProgress reports them. Step keeps its
 * state without a lock, so one thread at a time may drive a reader.
 */
#include "input/file/active_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/format.h"
#include "log/log.h"

namespace ferrow::input::file {

namespace {
std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  // For "  ab\n" b is 2 and e is 3, which gives a length of 2 and "ab". A blank text has returned
  // empty above.
  return s.substr(b, e - b + 1);
}

// The batch a Step reads and offers. Steps of all readers on a thread use
// one (a source serves its files in turns on one thread), so a followed file
// costs no batch memory between its turns.
struct StepScratch {
  std::vector<offset::Result> batch;
  std::vector<int64_t> resume;  // position to continue from once batch[i] is accepted
};

// The reference is shared by whatever runs on this thread, so a Step must not start inside another
// Step.
StepScratch& Scratch() {
  thread_local StepScratch scratch;
  return scratch;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

Result<std::unique_ptr<ActiveInputReader>> ActiveInputReader::NewActiveInputReader(
    const std::string& realpath, offset::IndexKey key, std::string latest_key,
    std::shared_ptr<const ReaderContext> context, int64_t start, bool restart, int fd, const struct stat* info) {
  const Settings& set = context->settings;
  singlefile::Options so;
  so.pool = context->chunks;
  so.fd = fd;
  so.resolved = info;
  so.block_size = set.block_size;
  so.max_line = set.max_line;
  so.nul_retries = set.nul_retries;
  so.nul_retry_interval = set.nul_retry_interval;
  auto sf = singlefile::SingleFile::NewSingleFile(realpath, context->runner_name, context->encoding, start, so);
  if (!sf) return sf.error();
  std::unique_ptr<ActiveInputReader> r(new ActiveInputReader(context));
  r->meta_ = context->meta.get();
  r->sf_ = std::move(*sf);
  r->realpath_ = realpath;
  r->runnerName_ = context->runner_name;
  r->key_ = std::move(key);
  r->latestKey_ = std::move(latest_key);
  r->baseName_ = BaseName(r->sf_->Source());
  // Taken from the opened file and not from start, because a file smaller than start is read from
  // its beginning.
  r->offset_ = r->sf_->Offset();
  r->size_ = static_cast<int64_t>(r->sf_->Pfi().st_size);
  r->batchInterval_ = set.batch_interval;
  const size_t cap = context->lines->capacity();
  // A queue capacity of 256 gives 1024 lines, 4096 gives 4096 and 100000 gives 16384. An explicit
  // setting is used as it is, outside these bounds too.
  r->batchMax_ = set.batch_lines > 0 ? set.batch_lines : std::max(kDefaultReadBatch, std::min<size_t>(cap, 16384));
  r->lastProgress_ = std::chrono::steady_clock::now();
  if (restart) {
    int32_t expected = kRestartNone;
    if (r->restart_.compare_exchange_strong(expected, kRestartSkipping)) {
      log::Infof("Runner[{}] ActiveInputReader {} is invited", r->runnerName_, realpath);
    }
  }
  // Written directly because setOffset does nothing while the position is unchanged; the map thus
  // knows the file before its first Step.
  if (!r->latestKey_.empty()) r->meta_->UpdateOffset(r->latestKey_, r->offset_);
  log::Infof("Runner[{}] ActiveInputReader[{}] begin Running, offset:{}", r->runnerName_, realpath, r->offset_);
  return r;
}

ActiveInputReader::~ActiveInputReader() { (void)Close(); }

void ActiveInputReader::setOffset(int64_t offset) {
  // Idle passes end here and leave the latest map and the tracker untouched.
  if (offset == offset_) return;
  offset_ = offset;
  if (!latestKey_.empty()) meta_->UpdateOffset(latestKey_, offset_);
  if (meta_->OffsetsMap) meta_->OffsetsMap->SetReadPosition(key_, offset_);
}

void ActiveInputReader::Rebind(offset::IndexKey key, int64_t position) {
  key_ = std::move(key);
  // The ranges to skip belonged to the old content, so the restart phase must not go on in the new
  // one.
  restart_.store(kRestartDone);
  // Without this, an error in the new content at the position last reported would be taken for the
  // old one and stay silent.
  reportedAt_ = -1;
  if (auto st = sf_->UpdateOffset(position); !st) {
    log::Errorf("Runner[{}] ActiveInputReader[{}] update offset failed: {}", runnerName_, realpath_, st.error());
  }
  // Read back instead of copying position, so that after a failed move offset_ still says where
  // reading goes on.
  offset_ = sf_->Offset();
  if (!latestKey_.empty()) meta_->UpdateOffset(latestKey_, offset_);
}

ActiveInputReader::StepResult ActiveInputReader::Step(const sync::CancelToken& token) {
  if (closed_) return StepResult::kIdle;
  if (token.Cancelled()) {
    log::Warnf("Runner[{}] ActiveInputReader was stopped [{}]", runnerName_, realpath_);
    return StepResult::kStopped;
  }
  const int64_t before = sf_->Offset();
  // Nothing new (or a shorter file, which the source looks into): no read.
  struct stat st {};
  // If fstat fails, the step goes on to the read and leaves size_ at its last value.
  if (::fstat(sf_->fd(), &st) == 0) {
    size_ = st.st_size;
    if (st.st_size <= before) {
      sf_->Release();
      return StepResult::kIdle;
    }
  }
  StepScratch& scratch = Scratch();
  std::vector<offset::Result>& batch_ = scratch.batch;
  std::vector<int64_t>& resume_ = scratch.resume;
  batch_.clear();
  resume_.clear();
  // Whatever way the step ends, the batch holds no lines (and no blocks) after it.
  struct Clear {
    std::vector<offset::Result>& b;
    ~Clear() { b.clear(); }
  } clear{batch_};
  bool failed = false;
  bool drained = false;  // read to the end: the block is let go once offered
  Error failure;
  // Counts data lines alone; lines consumed without content do not fill the batch.
  while (batch_.size() < batchMax_) {
    singlefile::Line line;
    Error err;
    const auto st = sf_->Read(line, token, &err);
    if (st == singlefile::ReadStatus::kCancelled) {
      log::Warnf("Runner[{}] ActiveInputReader was stopped [{}]", runnerName_, realpath_);
      return StepResult::kStopped;
    }
    if (st == singlefile::ReadStatus::kEof) {
      drained = true;
      break;
    }
    if (st == singlefile::ReadStatus::kReplaced) {
      // Ends the reading but not the step: lines read before the change are still offered below.
      replaced_ = true;
      break;
    }
    if (st != singlefile::ReadStatus::kLine) {
      failed = true;
      failure = err;
      break;
    }
    // The end of the line, terminator included: a line at 100 with size 20 gives 120, where the
    // next one starts.
    int64_t next = line.offset + line.size;
    if (line.kind == singlefile::Line::kData) {
      offset::Result r;
      r.Type = offset::kFileResult;
      r.Content = std::move(line.content);
      r.Index = key_;
      r.Offset = line.offset;
      r.Size = line.size;
      batch_.push_back(std::move(r));
      resume_.push_back(next);
    } else {
      if (line.kind == singlefile::Line::kNul) log::Errorf("{}: readline err: {}", realpath_, err);
      consumedWithoutContent(line);
    }
    if (restart_.load(std::memory_order_relaxed) == kRestartSkipping) {
      const offset::InitOffset init =
          meta_->OffsetsMap ? meta_->OffsetsMap->ReadInitOffset(next, offset::KeyView(key_)) : offset::InitOffset{};
      // The phase ends when there is nothing to skip or the recorded maximum lies before this
      // line's end. With next 120, Skip 500 and CurrentMax 800 the reader jumps to 500. A Skip at
      // or below next changes nothing, and the question is asked again after the following line.
      if (init.Skip < 1 || init.CurrentMax < next) {
        finishReboot();
      } else if (init.Skip > next) {  // only ever forward
        if (auto s = sf_->UpdateOffset(init.Skip); !s) {
          log::Errorf("Runner[{}] ActiveInputReader[{}] update offset failed: {}", runnerName_, realpath_, s.error());
        } else {
          next = init.Skip;
          // Accepting this line then also covers the jump. After a line without content the last
          // entry belongs to an earlier line and must stay as it is.
          if (!resume_.empty() && line.kind == singlefile::Line::kData) resume_.back() = next;
        }
      }
    }
  }

  if (!batch_.empty()) {
    size_t accepted = 0;
    const Offer res = offer(batch_, token, &accepted);
    // When the whole batch is taken, the file's own position is used, as it also covers lines
    // without content after the last data line. Otherwise the last accepted line decides: with
    // ends at 120, 150 and 180 and two accepted, the offset becomes 150. With none accepted it
    // stays.
    if (accepted == batch_.size()) {
      setOffset(sf_->Offset());
    } else if (accepted > 0) {
      setOffset(resume_[accepted - 1]);
    }
    if (res == Offer::kStopped) {
      // What the queue did not take is read again by the next start.
      (void)sf_->UpdateOffset(offset_);
      return StepResult::kStopped;
    }
  } else {
    // Lines without content may have moved the position although there is nothing to offer.
    setOffset(sf_->Offset());
  }
  publishProgress(token, false);
  if (drained) sf_->Release();

  // reportedAt_ starts at -1, which is no file position, so an error at offset 0 is reported too.
  if (failed && reportedAt_ != sf_->Offset()) {
    reportedAt_ = sf_->Offset();
    log::Errorf("{}: readline err: {}", realpath_, failure);
    log::Warnf("Runner[{}] ActiveInputReader[{}] read error: {}, stop it", runnerName_, realpath_, failure);
    sendError(failure, token);
  }
  // Replaced: the source looks into the file before anything more is read.
  return sf_->Offset() != before && !replaced_ ? StepResult::kRead : StepResult::kIdle;
}

// Hands over in bulk while there is room and falls back to waiting with a single line when there
// is none. The order of lines is kept, because sent moves past a line only after the queue took
// it.
ActiveInputReader::Offer ActiveInputReader::offer(std::vector<offset::Result>& batch_, const sync::CancelToken& token,
                                                  size_t* accepted) {
  auto& lines = *context_->lines;
  size_t sent = 0;
  sync::Ticker ticker(batchInterval_);
  // The batch is ready in memory: the runner is woken for a full hand-over
  // (or the end of the batch), not for the first few lines.
  LineChan::Burst burst(lines);
  while (sent < batch_.size()) {
    // As many as there is room for, under one lock.
    if (const size_t n = lines.TrySendSome(batch_, sent); n > 0) {
      // Sizes are read after the hand-over, so taking an element out of the batch must leave its
      // Size intact.
      for (size_t i = sent; i < sent + n; ++i) progressBytes_ += batch_[i].Size;
      sent += n;
      continue;
    }
    if (token.Cancelled()) break;
    // Full: wait for room or the token. A file that vanished meanwhile is
    // still read to its end through its descriptor: nothing is given up.
    ++offerAttempts_;
    // The counter belongs to the reader and runs on across batches. It counts each wait, including
    // those that end with room.
    if (offerAttempts_ % 3000 == 0) {
      log::Debugf("Runner[{}] ActiveInputReader[{}] has timeout 3000 times with readCache {}", runnerName_, realpath_,
                  Trim(batch_[sent].Content.view()));
    }
    const int64_t size = batch_[sent].Size;
    const auto st = lines.Send(batch_[sent], token, ticker.next());  // a copy: kept on time-out
    if (st == sync::ChanStatus::kOk) {
      progressBytes_ += size;
      ++sent;
      continue;
    }
    if (st == sync::ChanStatus::kTimeout) {
      // The same line is tried again, without a limit on attempts; room, the token or a closed
      // queue ends the loop.
      ticker.Advance();
      continue;
    }
    // A cancelled wait and a closed queue both end as kStopped, and accepted tells the caller how
    // far the batch got.
    break;
  }
  *accepted = sent;
  if (sent == batch_.size()) return Offer::kOk;
  log::Debugf("Runner[{}] ActiveInputReader[{}] was stopped when waiting to send data", runnerName_, realpath_);
  return Offer::kStopped;
}

// Runs during reading, so the tracker learns of this range before earlier lines of the same batch
// are offered. The range is half open: offset 100 with size 20 is recorded as 100 up to, but not
// including, 120.
void ActiveInputReader::consumedWithoutContent(const singlefile::Line& line) {
  const bool nul = line.kind == singlefile::Line::kNul;
  if (nul) log::Warnf("founded null char,replace them");
  const std::string msg =
      fmt::format("Runner[{}] ActiveInputReader[{}] line [{}, {}) consumed without content: {}", runnerName_,
                  realpath_, line.offset, line.offset + line.size,
                  nul ? singlefile::kErrNullByte : "longer than the line limit");
  log::Errorf("{}", msg);
  offset::Offset range;
  range.Start = line.offset;
  range.End = line.offset + line.size;
  range.Name = key_;
  range.Invalid = true;
  if (meta_->OffsetsMap) meta_->OffsetsMap->UpdateOffsetRecords(std::span<const offset::Offset>(&range, 1));
  context_->reporting.alert(runnerName_, msg);
}

void ActiveInputReader::finishReboot() {
  int32_t state = restart_.load();
  // Step calls this just in the skipping state; the other branches only log. The exchange lets a
  // single caller end the phase should the state change after the load.
  if (state == kRestartDone) {
    log::Warnf("Runner[{}] ActiveInputReader {} was already finished restart", runnerName_, realpath_);
  } else if (state == kRestartSkipping && restart_.compare_exchange_strong(state, kRestartDone)) {
    log::Infof("Runner[{}] ActiveInputReader {} is running", runnerName_, realpath_);
  } else {
    log::Warnf("Runner[{}] ActiveInputReader {} is not under restart state", runnerName_, realpath_);
  }
}

void ActiveInputReader::sendError(const Error& err, const sync::CancelToken& token) {
  // An empty message stands for no error, so nothing is queued.
  if (err.message.empty()) return;
  if (context_->errors->Send(err, token) == sync::ChanStatus::kClosed) {
    context_->reporting.alert(runnerName_, "send on closed channel");
    log::Errorf("Runner[{}] ActiveInputReader {} Recovered from {}", runnerName_, realpath_, "send on closed channel");
  }
}

void ActiveInputReader::publishProgress(const sync::CancelToken& token, bool force) {
  // Holds for a forced call too: no event goes out without newly accepted bytes.
  if (progressBytes_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // The bytes stay counted for a later call. Three steps of 4000 bytes within one interval end up
  // as one event of 12000.
  if (!force && now - lastProgress_ < context_->settings.progress_interval) return;
  lastProgress_ = now;
  const int64_t bytes = progressBytes_;
  progressBytes_ = 0;
  context_->reporting.progress(
      runtime::NewInputStatus(baseName_, size_, bytes, offset_), token);
}

Status ActiveInputReader::Close() {
  // The destructor closes again after an explicit Close, and this makes the second call harmless.
  // Progress still held back is not published here; that takes a Flush beforehand.
  if (closed_) return OkStatus();
  closed_ = true;
  // A close error is logged and not returned, so callers get an OK status either way.
  if (auto st = sf_->Close(); !st) log::Errorf("ActiveInputReader[{}] close error: {}", realpath_, st.error());
  log::Infof("ActiveInputReader exit.");
  return OkStatus();
}

}  // namespace ferrow::input::file
