/*
 * Replaces a file through a temporary one beside it, and reads a whole file into a string. Write
 * and Commit both pass through open(), which creates the temporary file once and afterwards
 * reports the state reached. Errors after that go through fail(), which cleans up and stores the
 * error for later calls. ReplaceFile is one Write followed by one Commit.
 */
#include "utils/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

namespace ferrow::utils::files {
namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  return Errorf(ErrnoKind(err), "{} {}: {}", op, path, std::strerror(err));
}

// fsync of the directory makes the rename itself durable.
void syncDir(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// tmp_ is built from path_ because path has been moved from, and before options is moved; both
// depend on the declaration order of the members.
FileReplacement::FileReplacement(std::string path, ReplaceOptions options)
    : path_(std::move(path)), tmp_(path_ + options.temporary_suffix), options_(std::move(options)) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (opened_ && !done_) ::unlink(tmp_.c_str());
}

// The caller builds err before the cleanup here, so close and unlink cannot change the errno it
// reports.
Status FileReplacement::fail(ReplaceStage at, Error err) {
  failed_ = at;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  done_ = true;
  error_ = err;
  return err;
}

Status FileReplacement::open() {
  // After a commit this returns OK while fd_ is -1; Write and Commit recognise a call that came
  // too late by that pair.
  if (done_) return error_ ? Status(*error_) : OkStatus();
  if (opened_) return OkStatus();
  opened_ = true;
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) return fail(ReplaceStage::kOpen, pathError("open", tmp_, errno));
  ::fchmod(fd_, options_.mode);
  return OkStatus();
}

Status FileReplacement::Write(std::string_view piece) {
  if (Status s = open(); !s || fd_ < 0) return s ? Status(Error{"write after commit"}) : s;
  // write may take only part of the piece, so the rest is offered again. An empty piece still
  // creates the file.
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReplaceStage::kWrite, pathError("write", tmp_, errno));
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status FileReplacement::Commit() {
  if (Status s = open(); !s || fd_ < 0) return s ? Status(Error{"commit after commit"}) : s;
  if (::fsync(fd_) != 0) return fail(ReplaceStage::kSync, pathError("fsync", tmp_, errno));
  // fd_ is cleared before close, so that neither fail() nor the destructor closes the same number
  // again if close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(ReplaceStage::kClose, pathError("close", tmp_, errno));
  if (options_.before_rename) options_.before_rename();
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    return fail(ReplaceStage::kRename, Errorf(ErrnoKind(err), "rename {} {}: {}", tmp_, path_, std::strerror(err)));
  }
  // The temporary name is gone after the rename, and done_ keeps the destructor from unlinking it.
  done_ = true;
  syncDir(path_);
  return OkStatus();
}

Status ReplaceFile(const std::string& path, std::string_view content, const ReplaceOptions& options,
                   ReplaceStage* failed) {
  FileReplacement r(path, options);
  Status s = r.Write(content);
  if (s) s = r.Commit();
  if (failed) *failed = r.failed();
  return s;
}

Result<std::string> ReadFile(const std::string& path, std::string* partial, ReadStage* failed) {
  if (failed) *failed = ReadStage::kNone;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (failed) *failed = ReadStage::kOpen;
    return pathError("open", path, errno);
  }
  // Read straight into a string of the file's size (one byte more, so the
  // end shows without growing it): a large state file is neither copied
  // twice nor held twice while the string grows.
  struct ::stat st {};
  std::string out;
  // A file of 100 bytes gets 101: the first read fills 100 and the next, with one byte of room,
  // returns 0. A size of 0 or a failed fstat starts with 64 KiB.
  out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{1} << 16);
  size_t len = 0;
  for (;;) {
    // Needed when the file outgrew its size at fstat; a read with no room would return 0 and look
    // like the end.
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      out.resize(len);
      if (partial) *partial = std::move(out);
      if (failed) *failed = ReadStage::kRead;
      return pathError("read", path, err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return out;
}

}  // namespace ferrow::utils::files
