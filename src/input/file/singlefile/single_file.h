#pragma once
// singlefile::SingleFile: one open file, its line reader and its read position.
//
// Read consumes exactly one line (terminator included) and advances Offset by
// the bytes of the file the line took. For an encoding other than UTF-8
// ("gbk", "latin1", "utf-16" read as UTF-16BE, ...) each line is decoded to
// UTF-8, while Offset and every other position stay file-byte positions, so
// restarts, truncation checks and skips work for these files as for any other.
//
// Outcomes of Read:
//   kLine      a line; Kind says whether it carries content:
//                kData     content is the line
//                kNul      the line kept NUL bytes through every retry: consumed, no content
//                kTooLong  longer than the line limit (10 MiB): consumed, no content
//   kEof       end of file, nothing consumed
//   kNoDelim   the last line has no line feed: nothing consumed, the position
//              stays at the line's start ("didn't find delim, is not a valid data")
//   kError     read failure; nothing consumed
//   kReplaced  the file no longer starts with the bytes of its identity
//              (SetIdentity): it was truncated and written again since it was
//              opened or last identified. Nothing consumed; what was read
//              after the change is not handed out as this file's lines.
//   kCancelled the token fired while a NUL line was being retried
//
// Not thread-safe: one reader task uses a SingleFile.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "input/file/bufio/reader.h"
#include "input/file/bufio/decoder.h"
#include "sync/cancel_token.h"
#include "utils/bytes.h"
#include "utils/files/fingerprint.h"
#include "utils/result.h"

namespace ferrow::input::file::singlefile {

inline constexpr const char* kErrNoDelim = "didn't find delim, is not a valid data";
inline constexpr const char* kErrNullByte = "include null byte";
inline constexpr const char* kErrEOF = "EOF";

struct Options {
  std::shared_ptr<bufio::ChunkPool> pool;  // shared by the readers of a source (null: the file's own)
  // The caller resolved the path already: `resolved` is its information and
  // `fd` (when not -1) the file opened read-only, which the SingleFile takes
  // over (closed on failure too).
  const struct stat* resolved = nullptr;
  int fd = -1;
  size_t block_size = bufio::kDefaultBlockSize;
  size_t max_line = bufio::kMaxLineSize;
  int nul_retries = 10;  // attempts at a line that holds NUL bytes
  std::chrono::milliseconds nul_retry_interval{100};
};

enum class ReadStatus { kLine, kEof, kNoDelim, kError, kCancelled, kReplaced };

struct Line {
  enum Kind { kData, kNul, kTooLong };
  Bytes content;
  int64_t offset = 0;  // file position of the line's first byte
  int64_t size = 0;    // file bytes the line took
  Kind kind = kData;
};

class SingleFile {
 public:
  // Opens `path` at `recorded_offset` (from its start when the file is smaller).
  static Result<std::unique_ptr<SingleFile>> NewSingleFile(const std::string& path, const std::string& runner_name,
                                                           const bufio::Encoding& encoding, int64_t recorded_offset,
                                                           const Options& options = {});
  // Same, resolving the encoding's name first (an unknown name fails).
  static Result<std::unique_ptr<SingleFile>> NewSingleFile(const std::string& path, const std::string& runner_name,
                                                           std::string_view encoding, int64_t recorded_offset,
                                                           const Options& options = {});
  ~SingleFile();
  SingleFile(const SingleFile&) = delete;
  SingleFile& operator=(const SingleFile&) = delete;

  ReadStatus Read(Line& line, const sync::CancelToken& token, Error* error = nullptr);
  // The fingerprint of the content being read: every block read afterwards is
  // checked against it (kReplaced). Unknown or empty: nothing is checked.
  void SetIdentity(const utils::files::Fingerprint& fp) { identity_ = fp; }
  const utils::files::Fingerprint& identity() const { return identity_; }
  // Continues at `offset` (a file position).
  Status UpdateOffset(int64_t offset);
  // Lets go of buffered blocks that hold nothing unread (an idle file).
  void Release() { reader_->Release(); }
  Status Close();

  std::string Name() const { return "File:" + realpath_; }
  const std::string& Source() const { return realpath_; }
  int64_t Offset() const { return offset_; }
  // File information taken at open.
  const struct stat& Pfi() const { return pfi_; }
  int fd() const { return fd_; }
  int stopped() const { return stopped_; }

 private:
  SingleFile() = default;
  bool stillSame() const;

  std::string runner_name_;
  std::string realpath_;
  struct stat pfi_ {};
  int fd_ = -1;
  std::unique_ptr<bufio::Reader> reader_;
  std::unique_ptr<bufio::Decoder> decoder_;  // set for encodings other than UTF-8
  int64_t offset_ = 0;
  utils::files::Fingerprint identity_;
  int stopped_ = 0;
  Options opt_;
};

}  // namespace ferrow::input::file::singlefile
