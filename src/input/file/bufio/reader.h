#pragma once
// bufio::Reader: splits a file into lines, reading it in large blocks.
//
// Blocks are read with pread(2) into reference-counted, padded chunks, and each
// line is handed out as a slice of its chunk: no allocation, copy or system
// call per line. A line that crosses a block boundary is moved to the front of
// the next chunk (the only copy); a line longer than the block grows the chunk
// up to `max_line`, and a longer line is consumed without content.
//
// Lines keep their terminator ("\r\n" stays intact). For encodings with wider
// code units (UTF-16, UTF-32) the terminator is the unit 0x000A starting at a
// whole number of units from the line start; the content is then the raw file
// bytes (the caller decodes it).
//
// The reader keeps its own file position; Reset moves it. A skip ahead within
// the buffered bytes stays in the buffer; any other Reset drops what was
// buffered, so re-reading a line costs one pread and no lseek.
//
// Block-sized chunks are recycled: once every slice of a chunk is gone the
// reader fills it again, so reading does not fault in fresh pages for every
// block (at most kChunkPool chunks are kept for reuse); a read near the end
// of a file takes a chunk sized to what is there. The slices may be
// dropped on other threads; a chunk comes back through a deleter run by the
// thread that drops its last reference, under a lock the reader takes too.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/bytes.h"
#include "utils/result.h"

namespace ferrow::input::file::bufio {

inline constexpr size_t kDefaultBlockSize = 1 << 20;
inline constexpr size_t kMaxLineSize = 10 * 1024 * 1024;  // 10 MiB
inline constexpr size_t kChunkPool = 8;

// Block-sized chunks no slice refers to any more, kept for reuse (at most
// `max`). The readers of one source share one pool, so the blocks kept stay
// bounded however many files the source follows; a reader without a pool
// makes its own.
class ChunkPool {
 public:
  explicit ChunkPool(size_t max = kChunkPool) : max_(max) {}
  // A kept chunk of `capacity` bytes, or null.
  std::unique_ptr<Chunk> Take(size_t capacity);
  void Give(std::unique_ptr<Chunk> chunk);

 private:
  std::mutex mu_;
  const size_t max_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
};

struct Options {
  std::shared_ptr<ChunkPool> pool;  // null: the reader's own
  size_t block_size = kDefaultBlockSize;
  size_t max_line = kMaxLineSize;  // longer lines are consumed without content
  size_t unit = 1;                 // bytes per code unit: 1, 2 or 4
  size_t lf_at = 0;                // where the byte 0x0A sits in the unit 0x000A (unit > 1)
  // Asked after every block read: whether the file still holds the content
  // the reader started on. A file truncated and written again past the read
  // position shows no shrinking size, only other first bytes; a block read
  // around that moment may be either content, so it is dropped and Next
  // returns kReplaced (lines of earlier blocks stay valid). Unset: not asked.
  std::function<bool()> still_same;
  // The file's size when it was opened (-1: unknown). The first chunk needs
  // no more room than the file holds: a small file's lines, which keep their
  // chunk alive until they are delivered, do not each hold a whole block.
  int64_t size_hint = -1;
};

struct Line {
  Bytes content;         // the line with its terminator; empty when too long
  int64_t size = 0;      // bytes of the file the line took
  bool has_nul = false;  // content holds a NUL byte (one-byte units only)
  bool too_long = false; // longer than max_line: content dropped
};

enum class ReadStatus {
  kLine,        // `line` holds the next line
  kEof,         // end of file, nothing left
  kIncomplete,  // end of file inside a line without terminator (nothing consumed)
  kError,       // read failure; `error` says which
  kReplaced,    // the file holds other content now (Options::still_same); nothing consumed
};

class Reader {
 public:
  Reader(int fd, int64_t position, Options options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next line. After kIncomplete or kError the reader stays at the
  // start of that line; call Reset to read it again.
  ReadStatus Next(Line& line, Error* error = nullptr);

  // Continues at `position` of the file. A position ahead of the current
  // line within the buffered bytes is reached in the buffer; any other drops
  // them, so the next Next reads the file again from there.
  void Reset(int64_t position);
  // After kEof: the file may have grown; the next Next reads on.
  void Rearm() { eof_ = false; }
  // Lets go of the buffered block when every byte of it was handed out (an
  // idle file holds no block); the next Next reads on from the position.
  void Release();

  // File position of the next unread line.
  int64_t position() const { return line_pos_; }
  // Bytes of the pending, unterminated line seen so far (for messages).
  int64_t pending() const { return skipped_ + static_cast<int64_t>(end_ - start_); }

 private:
  // Finds the terminator in [start_, end_); returns its last byte's index or -1.
  int64_t FindEnd() const;
  // Makes room and reads one more block; false at end of file or on error.
  bool Fill(ReadStatus* status, Error* error);
  std::shared_ptr<Chunk> NewChunk(size_t capacity);
  // The capacity of a fresh block-sized chunk, smaller when the file holds
  // less than half a block to read.
  size_t TailChunkSize(size_t pending) const;

  int fd_;
  Options opt_;
  std::shared_ptr<Chunk> chunk_;
  std::shared_ptr<ChunkPool> recycled_;  // block-sized chunks no slice refers to any more
  // The chunk Release let go while its lines may still be queued, and where
  // they end in it: the next read goes on in it if it is still alive.
  std::weak_ptr<Chunk> released_;
  size_t released_end_ = 0;
  size_t start_ = 0;  // first byte of the current line in chunk_
  size_t end_ = 0;    // end of the valid bytes in chunk_
  size_t scan_ = 0;   // bytes after start_ already searched for a terminator
  size_t nul_ = 0;    // index of the next NUL at or after start_ (end_ if none)
  int64_t file_pos_ = 0;  // file position of chunk_[end_]
  int64_t line_pos_ = 0;  // file position of the current line's first byte
  int64_t skipped_ = 0;   // bytes of a too-long line dropped so far
  bool skipping_ = false;
  bool eof_ = false;
};

}  // namespace ferrow::input::file::bufio
