#include "input/file/bufio/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace ferrow::input::file::bufio {

namespace {
constexpr size_t kNone = static_cast<size_t>(-1);
// Room for bytes appended between the size check and the read.
constexpr size_t kTailRoom = 16 * 1024;
// Less room than this left in a chunk: the next read takes a fresh one.
constexpr size_t kMinAppend = 2 * 1024;
}

std::unique_ptr<Chunk> ChunkPool::Take(size_t capacity) {
  std::lock_guard lock(mu_);
  while (!chunks_.empty()) {
    std::unique_ptr<Chunk> c = std::move(chunks_.back());
    chunks_.pop_back();
    if (c->capacity() == capacity) return c;
  }
  return nullptr;
}

void ChunkPool::Give(std::unique_ptr<Chunk> chunk) {
  std::lock_guard lock(mu_);
  if (chunks_.size() < max_) chunks_.push_back(std::move(chunk));
}

Reader::Reader(int fd, int64_t position, Options options)
    : fd_(fd), opt_(options), recycled_(opt_.pool ? opt_.pool : std::make_shared<ChunkPool>()) {
  opt_.pool.reset();
  if (opt_.block_size < 64) opt_.block_size = 64;
  if (opt_.unit != 2 && opt_.unit != 4) opt_.unit = 1;
  if (opt_.lf_at >= opt_.unit) opt_.lf_at = opt_.unit - 1;
  Reset(position);
}

void Reader::Release() {
  if (chunk_ && start_ == end_ && skipped_ == 0 && !skipping_) {
    released_ = chunk_;
    released_end_ = end_;
    chunk_.reset();
    start_ = end_ = scan_ = 0;
    nul_ = kNone;
  }
}

void Reader::Reset(int64_t position) {
  // Ahead within the buffered bytes (a restart skipping the ranges delivered
  // before it): move there in the chunk. Dropping it would read the rest of
  // the file into a fresh chunk at every skip, and each of those chunks
  // lives as long as the few lines read from it before the next skip.
  if (chunk_ && !skipping_ && skipped_ == 0 && position > line_pos_ && position <= file_pos_ &&
      (position - line_pos_) % static_cast<int64_t>(opt_.unit) == 0) {
    start_ += static_cast<size_t>(position - line_pos_);
    scan_ = 0;
    line_pos_ = position;
    if (nul_ != kNone && nul_ < start_) {
      const void* p = std::memchr(chunk_->data() + start_, '\0', end_ - start_);
      nul_ = p ? static_cast<const char*>(p) - chunk_->data() : kNone;
    }
    eof_ = false;
    return;
  }
  // Slices handed out may still point into the chunk, so it is never refilled
  // from the front; the next Fill starts a fresh one.
  chunk_.reset();
  released_.reset();
  start_ = end_ = scan_ = 0;
  nul_ = kNone;
  file_pos_ = position;
  line_pos_ = position;
  skipped_ = 0;
  skipping_ = false;
  eof_ = false;
}

size_t Reader::TailChunkSize(size_t pending) const {
  // A file followed at its end is read a little at a time, each read into a
  // fresh chunk (handed-out lines still point into the old one), and every
  // queued line keeps its chunk alive: block-sized chunks for a few lines
  // each would hold a block per read while the receiver is slow. A read that
  // finds less than a block gets a chunk its size (and room for what is
  // appended meanwhile).
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size < file_pos_) return opt_.block_size;
  const size_t need = pending + static_cast<size_t>(st.st_size - file_pos_) + kTailRoom;
  if (need >= opt_.block_size / 2) return opt_.block_size;
  return std::max(kTailRoom, (need + 4095) / 4096 * 4096);
}

std::shared_ptr<Chunk> Reader::NewChunk(size_t capacity) {
  if (capacity != opt_.block_size) return Chunk::MakeForOverwrite(capacity);
  std::unique_ptr<Chunk> chunk = recycled_->Take(capacity);
  if (!chunk) chunk = Chunk::NewForOverwrite(capacity);
  // The last reference's release orders every use of the chunk before the
  // deleter; the pool's lock orders the deleter before the next Take.
  return std::shared_ptr<Chunk>(chunk.release(),
                                [pool = recycled_](Chunk* c) { pool->Give(std::unique_ptr<Chunk>(c)); });
}

int64_t Reader::FindEnd() const {
  if (!chunk_) return -1;
  const char* base = chunk_->data();
  size_t from = start_ + scan_;
  if (opt_.unit == 1) {
    const void* p = std::memchr(base + from, '\n', end_ - from);
    return p ? static_cast<const char*>(p) - base : -1;
  }
  const size_t unit = opt_.unit;
  while (from < end_) {
    const void* p = std::memchr(base + from, '\n', end_ - from);
    if (!p) return -1;
    const size_t i = static_cast<const char*>(p) - base;
    // The unit 0x000A: the byte 0x0A at its place in a whole unit, zeros around it.
    if ((i - start_) % unit == opt_.lf_at) {
      const size_t u = i - opt_.lf_at;
      if (u + unit <= end_) {
        bool zeros = true;
        for (size_t k = 0; k < unit; ++k) zeros = zeros && (k == opt_.lf_at || base[u + k] == '\0');
        if (zeros) return static_cast<int64_t>(u + unit - 1);
      } else {
        return -1;  // the rest of the unit is not read yet
      }
    }
    from = i + 1;
  }
  return -1;
}

ReadStatus Reader::Next(Line& line, Error* error) {
  for (;;) {
    const int64_t idx = FindEnd();
    if (idx >= 0) {
      const size_t e = static_cast<size_t>(idx) + 1;
      const int64_t size = skipped_ + static_cast<int64_t>(e - start_);
      line.size = size;
      if (skipping_ || static_cast<size_t>(size) > opt_.max_line) {
        line.content = Bytes();
        line.too_long = true;
        line.has_nul = false;
      } else {
        line.content = Bytes(chunk_, chunk_->data() + start_, e - start_);
        line.too_long = false;
        line.has_nul = opt_.unit == 1 && nul_ != kNone && nul_ < e;
      }
      start_ = e;
      scan_ = 0;
      skipped_ = 0;
      skipping_ = false;
      line_pos_ += size;
      if (nul_ != kNone && nul_ < start_) {
        const void* p = std::memchr(chunk_->data() + start_, '\0', end_ - start_);
        nul_ = p ? static_cast<const char*>(p) - chunk_->data() : kNone;
      }
      return ReadStatus::kLine;
    }
    // Everything buffered was searched; remember it (whole units only).
    scan_ = end_ - start_;
    scan_ -= scan_ % opt_.unit;
    if (eof_) return (end_ == start_ && skipped_ == 0) ? ReadStatus::kEof : ReadStatus::kIncomplete;
    ReadStatus st = ReadStatus::kLine;
    if (!Fill(&st, error) && (st == ReadStatus::kError || st == ReadStatus::kReplaced)) return st;
  }
}

bool Reader::Fill(ReadStatus* status, Error* error) {
  size_t pending = end_ - start_;
  if (!skipping_ && pending > opt_.max_line) skipping_ = true;
  if (skipping_ && pending > 1) {
    // Drop what was seen of a too-long line; keep units whole.
    size_t drop = pending - pending % opt_.unit;
    skipped_ += static_cast<int64_t>(drop);
    start_ += drop;
    scan_ = 0;
    pending -= drop;
    nul_ = kNone;
  }
  // Every line read was handed out: read on in the same chunk while it has
  // room, past the bytes a parser may read beyond the last line. A file
  // followed at its end then keeps one chunk for many reads, not one for
  // each read, all alive as long as their lines are queued.
  bool appending = false;
  if (pending == 0 && !skipping_ && skipped_ == 0 && (!chunk_ || start_ > 0)) {
    std::shared_ptr<Chunk> c = chunk_ ? chunk_ : released_.lock();
    const size_t at = (chunk_ ? end_ : released_end_) + kPadding;
    if (c && at + kMinAppend <= c->capacity()) {
      chunk_ = std::move(c);
      start_ = end_ = at;
      scan_ = 0;
      nul_ = kNone;
      appending = true;
    }
  }
  released_.reset();
  const size_t cap = chunk_ ? chunk_->capacity() : 0;
  if (!appending && (!chunk_ || start_ > 0 || end_ == cap)) {
    size_t want = opt_.block_size;
    if (pending * 2 > want) want = std::min(pending * 2, std::max(opt_.max_line + 1, want));
    if (opt_.size_hint > file_pos_) {
      // Room for what the file held when opened, and a little more, so that
      // the read that finds its end needs no further chunk.
      const size_t left = static_cast<size_t>(opt_.size_hint - file_pos_);
      want = std::min(want, std::max<size_t>(pending + left + 256, 512));
    }
    opt_.size_hint = -1;  // later reads size their chunk by what is there then
    if (want <= pending) want = pending + opt_.block_size;
    if (want == opt_.block_size) want = TailChunkSize(pending);
    auto fresh = NewChunk(want);
    if (pending) std::memcpy(fresh->data(), chunk_->data() + start_, pending);
    if (nul_ != kNone) nul_ -= start_;
    chunk_ = std::move(fresh);
    end_ = pending;
    start_ = 0;
  }
  const size_t old_end = end_;
  for (;;) {
    const ssize_t n = ::pread(fd_, chunk_->data() + end_, chunk_->capacity() - end_, file_pos_);
    if (n > 0) {
      if (opt_.still_same && !opt_.still_same()) {
        *status = ReadStatus::kReplaced;
        return false;
      }
      end_ += static_cast<size_t>(n);
      file_pos_ += n;
      // The chunk is not zero-filled: keep the bytes after the data defined, as
      // a parser may read up to kPadding bytes past a line.
      std::memset(chunk_->data() + end_, 0, std::min(kPadding, chunk_->capacity() - end_));
      break;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (error) *error = Errorf(ErrnoKind(err), "read {}: {}", fd_, std::strerror(err));
    *status = ReadStatus::kError;
    return false;
  }
  if (opt_.unit == 1 && nul_ == kNone) {
    const void* p = std::memchr(chunk_->data() + old_end, '\0', end_ - old_end);
    if (p) nul_ = static_cast<const char*>(p) - chunk_->data();
  }
  return true;
}

}  // namespace ferrow::input::file::bufio
