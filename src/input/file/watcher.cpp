/*
 * Turns inotify events on one file into a "REMOVE" or "RENAME" answer. New creates the
 * non-blocking instance, Add attaches the file, and Poll drains whatever has queued up since the
 * last call. The descriptor given to Add is only borrowed and must stay open while Poll is used.
 */
#include "input/file/watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferrow::input::file {

Result<FileWatcher> FileWatcher::New() {
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Errorf("inotify_init1: {}", std::strerror(errno));
  return FileWatcher(ifd);
}

FileWatcher::FileWatcher(FileWatcher&& other) noexcept
    : ifd_(other.ifd_), wd_(other.wd_), file_fd_(other.file_fd_) {
  other.ifd_ = -1;
}

FileWatcher::~FileWatcher() {
  if (ifd_ >= 0) ::close(ifd_);
}

Status FileWatcher::Add(const std::string& path, int fd) {
  file_fd_ = fd;
  wd_ = ::inotify_add_watch(ifd_, path.c_str(), IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  if (wd_ < 0) return Errorf("inotify_add_watch {}: {}", path, std::strerror(errno));
  return OkStatus();
}

// Events are consumed as they are read, so a finding is returned by one call only and the caller
// must remember it.
std::string_view FileWatcher::Poll() {
  if (ifd_ < 0 || wd_ < 0) return {};
  alignas(struct inotify_event) char buf[4096];
  std::string_view found;
  for (;;) {
    const ssize_t n = ::read(ifd_, buf, sizeof(buf));
    // On an empty queue the non-blocking read fails with EAGAIN, which ends the loop.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + i);
      i += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // The first finding wins; later events are still stepped over to empty the queue.
      if (!found.empty()) continue;
      if (ev->mask & IN_MOVE_SELF) {
        found = "RENAME";
      } else if (ev->mask & IN_DELETE_SELF) {
        found = "REMOVE";
      } else if (ev->mask & IN_ATTRIB) {
        struct stat st {};
        if (file_fd_ >= 0 && ::fstat(file_fd_, &st) == 0 && st.st_nlink == 0) found = "REMOVE";
      }
    }
  }
  return found;
}

Status FileWatcher::Close() {
  if (ifd_ < 0) return OkStatus();
  const int rc = ::close(ifd_);
  ifd_ = -1;
  if (rc != 0) return Errorf("close inotify: {}", std::strerror(errno));
  return OkStatus();
}

}  // namespace ferrow::input::file
