/*
 * Opens a file at a recorded byte position and hands out its lines one by one, decoded to UTF-8
 * where needed. NewSingleFile checks the position, adopts or opens the descriptor and connects a
 * block reader and, if required, a decoder. Read then works with two positions: the reader's own,
 * which runs ahead as a line is fetched, and offset_, which moves only when a line is consumed.
 * Resetting the reader to offset_ therefore takes back a line that was not accepted.
 */
#include "input/file/singlefile/single_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "utils/paths.h"

namespace ferrow::input::file::singlefile {

Result<std::unique_ptr<SingleFile>> SingleFile::NewSingleFile(const std::string& path, const std::string& runner_name,
                                                              std::string_view encoding, int64_t recorded_offset,
                                                              const Options& options) {
  auto enc = bufio::ResolveEncoding(encoding);
  if (!enc) return enc.error();
  return NewSingleFile(path, runner_name, *enc, recorded_offset, options);
}

Result<std::unique_ptr<SingleFile>> SingleFile::NewSingleFile(const std::string& path, const std::string& runner_name,
                                                              const bufio::Encoding& encoding, int64_t recorded_offset,
                                                              const Options& options) {
  int64_t offset = recorded_offset;
  log::Warnf("runner[{}] {} - read offset: {}", runner_name, path, offset);
  // A descriptor handed over is closed on every way out but success.
  struct Adopted {
    int fd;
    ~Adopted() {
      if (fd >= 0) ::close(fd);
    }
  } adopted{options.fd};
  utils::RealPath resolved;
  struct stat info {};
  if (options.resolved) {
    resolved.path = path;
    info = *options.resolved;
  } else {
    auto real = utils::GetRealPath(path);
    if (!real) {
      return Errorf(real.error().kind, "runner[{}] {} - utils.GetRealPath failed, err: {}", runner_name, path,
                    real.error());
    }
    resolved = std::move(*real);
    if (::stat(resolved.path.c_str(), &info) != 0) {
      const int err = errno;
      return Errorf(ErrnoKind(err), "runner[{}] {} - utils.GetRealPath failed, err: {}", runner_name, resolved.path,
                    std::strerror(err));
    }
  }
  const utils::RealPath* real = &resolved;
  // Tested before the open below, because opening a FIFO read-only would block until a writer
  // appears.
  if (!S_ISREG(info.st_mode)) return Errorf("runner[{}] {} - file failed, err: file is not regular", runner_name, real->path);
  // An offset equal to the size is valid and means everything was read. With a record of 500 and a
  // size of 200 the file must have been cut or replaced, so reading restarts at 0.
  if (info.st_size < offset || offset < 0) {
    log::Errorf("file size[{}], invalid Offset record[{}], read file from start", static_cast<int64_t>(info.st_size),
                offset);
    offset = 0;
  }
  // With a two-byte unit, offset 101 leaves remainder 1, and decoding from there would pair the
  // wrong bytes.
  if (offset % static_cast<int64_t>(encoding.unit) != 0) {
    // A line always starts on a whole code unit.
    log::Errorf("file size[{}], invalid Offset record[{}], read file from start", static_cast<int64_t>(info.st_size),
                offset);
    offset = 0;
  }
  // The exchange empties the guard, so its destructor no longer closes the descriptor that the new
  // object is about to own.
  const int fd = adopted.fd >= 0 ? std::exchange(adopted.fd, -1) : ::open(real->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Errorf(ErrnoKind(err), "runner[{}] {} - open file err: {}", runner_name, real->path, std::strerror(err));
  }
  log::Infof("file {} begin from recorded Offset[{}] size[{}]", real->path, offset, static_cast<int64_t>(info.st_size));

  std::unique_ptr<SingleFile> sf(new SingleFile());
  sf->runner_name_ = runner_name;
  sf->realpath_ = real->path;
  sf->pfi_ = info;
  sf->fd_ = fd;
  sf->offset_ = offset;
  sf->opt_ = options;
  // The stat pointer belongs to the caller and may not outlive this call; the descriptor is now
  // tracked by fd_ alone.
  sf->opt_.resolved = nullptr;
  sf->opt_.fd = -1;
  // With zero attempts the loop in Read would not run, and its tail would report a NUL line that
  // was never read.
  if (sf->opt_.nul_retries < 1) sf->opt_.nul_retries = 1;
  if (!encoding.passthrough()) {
    auto dec = bufio::Decoder::New(encoding, options.block_size);
    if (!dec) return dec.error();
    sf->decoder_ = std::move(*dec);
  }
  bufio::Options bo;
  bo.pool = options.pool;
  bo.block_size = options.block_size;
  bo.max_line = options.max_line;
  bo.unit = encoding.unit;
  bo.lf_at = encoding.lf_at;
  // The raw pointer stays valid because the object lives on the heap, cannot be copied or moved,
  // and owns the reader that holds this callback.
  bo.still_same = [file = sf.get()] { return file->stillSame(); };
  bo.size_hint = static_cast<int64_t>(info.st_size);
  sf->reader_ = std::make_unique<bufio::Reader>(fd, offset, bo);
  return sf;
}

bool SingleFile::stillSame() const {
  // One pread of at most a few KiB per block of up to a MiB.
  return identity_.len <= 0 || utils::files::SameContent(fd_, identity_.len, identity_);
}

SingleFile::~SingleFile() {
  if (fd_ >= 0) ::close(fd_);
}

// On success a line of 21 bytes at offset_ 100 is returned with offset 100 and size 21, and
// offset_ becomes 121. On the other outcomes offset_ stays put.
ReadStatus SingleFile::Read(Line& line, const sync::CancelToken& token, Error* error) {
  bufio::Line raw;
  for (int attempt = 0; attempt < opt_.nul_retries; ++attempt) {
    Error err;
    const auto st = reader_->Next(raw, &err);
    if (st == bufio::ReadStatus::kEof) {
      reader_->Rearm();  // a followed file grows: the next Read looks again
      if (error) *error = Error{kErrEOF, ErrorKind::kEndOfFile};
      return ReadStatus::kEof;
    }
    if (st == bufio::ReadStatus::kIncomplete) {
      // The reader has already gone past the unfinished line; going back lets a later Read return
      // it whole once its line feed is written.
      reader_->Reset(offset_);
      if (error) *error = Error{kErrNoDelim};
      return ReadStatus::kNoDelim;
    }
    if (st == bufio::ReadStatus::kReplaced) {
      if (error) *error = Error{"the file holds other content than it did when it was opened"};
      return ReadStatus::kReplaced;
    }
    if (st == bufio::ReadStatus::kError) {
      log::Errorf("Failed to read file :{}", err);
      reader_->Reset(offset_);
      if (error) *error = err;
      return ReadStatus::kError;
    }
    line.offset = offset_;
    line.size = raw.size;
    if (raw.too_long) {
      log::Errorf("buffer grow to limit, truncate buffer,current offset:[{}]", offset_ + raw.size);
      line.content = Bytes();
      line.kind = Line::kTooLong;
      offset_ += raw.size;
      return ReadStatus::kLine;
    }
    bool has_nul = raw.has_nul;
    if (decoder_) {
      raw.content = decoder_->Decode(raw.content.view());
      // The raw flag means nothing for wide encodings: "A" in UTF-16BE is the bytes 00 41. Only a
      // zero byte left after decoding counts. raw.size is untouched and still measures file bytes.
      has_nul = std::memchr(raw.content.data(), '\0', raw.content.size()) != nullptr;
    }
    if (!has_nul) {
      line.content = std::move(raw.content);
      line.kind = Line::kData;
      offset_ += raw.size;
      return ReadStatus::kLine;
    }
    log::Warnf("bufio reader[{}-{}] find 0 byte, retry[{}]", offset_, offset_ + raw.size, attempt);
    log::Errorf("error:data[{}]", raw.content.view());
    // Leaving without a reset keeps the reader past the line, matching the advance of offset_
    // below. With 10 attempts at 100 ms there are nine waits, so a bad line holds the reader for
    // about 0.9 s.
    if (attempt + 1 == opt_.nul_retries) break;
    // A writer may not have filled preallocated space yet: read the line again.
    if (!token.SleepFor(opt_.nul_retry_interval)) {
      reader_->Reset(offset_);
      return ReadStatus::kCancelled;
    }
    reader_->Reset(offset_);
  }
  // The NUL bytes stayed: the line is consumed without content.
  line.content = Bytes();
  line.kind = Line::kNul;
  offset_ += raw.size;
  if (error) *error = Error{kErrNullByte};
  return ReadStatus::kLine;
}

// Moves the reader and offset_ together, since Read rewinds to offset_ and would otherwise jump
// back to the old place.
Status SingleFile::UpdateOffset(int64_t offset) {
  if (fd_ < 0) return Errorf("seek {}: file already closed", realpath_);
  if (offset < 0) return Errorf("seek {}: invalid argument", realpath_);
  reader_->Reset(offset);
  offset_ = offset;
  return OkStatus();
}

Status SingleFile::Close() {
  ++stopped_;
  if (fd_ < 0) return OkStatus();
  const int rc = ::close(fd_);
  // Cleared even when close failed, so that neither a second Close nor the destructor closes a
  // number the process may have reused.
  fd_ = -1;
  if (rc != 0 && errno != EBADF) return Errorf("close {}: {}", realpath_, std::strerror(errno));
  return OkStatus();
}

}  // namespace ferrow::input::file::singlefile
