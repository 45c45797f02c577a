#include "utils/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

Status ReplaceFile(const std::string& path, std::string_view content, const ReplaceOptions& options,
                   ReplaceStage* failed) {
  if (failed) *failed = ReplaceStage::kNone;
  const std::string tmp = path + options.temporary_suffix;
  auto fail = [&](ReplaceStage at, Error err) -> Status {
    if (failed) *failed = at;
    ::unlink(tmp.c_str());
    return err;
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ReplaceStage::kOpen, pathError("open", tmp, errno));
  ::fchmod(fd, options.mode);
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(ReplaceStage::kWrite, pathError("write", tmp, err));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(ReplaceStage::kSync, pathError("fsync", tmp, err));
  }
  if (::close(fd) != 0) return fail(ReplaceStage::kClose, pathError("close", tmp, errno));
  if (options.before_rename) options.before_rename();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(ReplaceStage::kRename, Errorf(ErrnoKind(err), "rename {} {}: {}", tmp, path, std::strerror(err)));
  }
  syncDir(path);
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path, std::string* partial, ReadStage* failed) {
  if (failed) *failed = ReadStage::kNone;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (failed) *failed = ReadStage::kOpen;
    return pathError("open", path, errno);
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      if (partial) *partial = std::move(out);
      if (failed) *failed = ReadStage::kRead;
      return pathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ferrow::utils::files
