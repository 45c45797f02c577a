/*
 * Turns inotify activity in a set of directories into events carrying full paths, and falls back
 * to plain timed polling when inotify is unavailable. Watch registers directories; Wait then
 * blocks until activity, the deadline or cancellation, and appends what it read to the caller's
 * vector. A true result from Wait means the events may not tell the whole story, so the caller has
 * to look at everything. Once a failed setup or a failed Watch sets polling_, it stays set: later
 * Watch calls return false.
 */
#include "input/file/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>

#include "log/log.h"

namespace ferrow::input::file {

namespace {
constexpr uint32_t kMask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

DirWatcher::DirWatcher(std::chrono::nanoseconds poll_interval) : poll_(poll_interval) {
  ifd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ifd_ < 0) {
    log::Errorf("fsnotiy newWatcher failed: {}", std::strerror(errno));
    polling_ = true;
  }
}

DirWatcher::~DirWatcher() {
  if (ifd_ >= 0) ::close(ifd_);
  if (efd_ >= 0) ::close(efd_);
}

bool DirWatcher::Watch(const std::string& dir) {
  if (polling_) return false;
  if (watched_.contains(dir)) return true;
  const int wd = ::inotify_add_watch(ifd_, dir.c_str(), kMask);
  if (wd < 0) {
    // Mostly the watch limit: polling keeps reading prompt enough.
    log::Errorf("fsnotiy watcher addfile failed: inotify_add_watch {}: {}", dir, std::strerror(errno));
    polling_ = true;
    return false;
  }
  // The two maps mirror each other and change together: events are resolved by descriptor,
  // repeated Watch calls by path.
  dirs_[wd] = dir;
  watched_[dir] = wd;
  return true;
}

bool DirWatcher::Wait(Clock::time_point deadline, const sync::CancelToken& token, std::vector<Event>& out) {
  if (polling_) deadline = std::min(deadline, Clock::now() + poll_);
  bool everything = polling_;
  struct pollfd fds[2];
  nfds_t n = 0;
  if (ifd_ >= 0 && !polling_) fds[n++] = {ifd_, POLLIN, 0};
  if (efd_ >= 0) fds[n++] = {efd_, POLLIN, 0};
  {
    const int efd = efd_;
    // Cancellation writes to the eventfd, which ends a blocked poll. Leaving this scope waits for
    // a callback still running, so the drain below comes after its write.
    std::stop_callback wake(token.stop_token(), std::function<void()>([efd] {
                              const uint64_t one = 1;
                              if (efd >= 0) (void)!::write(efd, &one, sizeof(one));
                            }));
    for (;;) {
      if (token.Cancelled()) return everything;
      const auto now = Clock::now();
      if (now >= deadline) break;
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give a zero timeout and
      // spin until the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // The cap keeps the value within int; a 150 s wait takes rounds of 60, 60 and 30 s.
      const int rc = ::poll(fds, n, static_cast<int>(std::min<int64_t>(ms, 60'000)));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        token.SleepUntil(deadline);
        break;
      }
    }
  }
  if (efd_ >= 0) {
    uint64_t v = 0;
    (void)!::read(efd_, &v, sizeof(v));
  }
  if (ifd_ < 0 || polling_) return true;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t got = ::read(ifd_, buf, sizeof(buf));
    if (got <= 0) break;
    for (ssize_t i = 0; i < got;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + i);
      // Records vary in length with the name. Advancing here lets every continue below move on to
      // the next one.
      i += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // The kernel dropped events, so which paths changed is unknown.
      if (ev->mask & IN_Q_OVERFLOW) {
        everything = true;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // The directory itself went away: forget it so that a new one is watched again.
        if (auto it = dirs_.find(ev->wd); it != dirs_.end()) {
          watched_.erase(it->second);
          dirs_.erase(it);
        }
        everything = true;
        continue;
      }
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        everything = true;
        continue;
      }
      // Without a name the event concerns the directory itself, not an entry in it.
      if (ev->len == 0) continue;
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      Event e;
      e.path = it->second;
      if (e.path.empty() || e.path.back() != '/') e.path += '/';
      e.path += ev->name;
      e.changed = (ev->mask & (IN_MODIFY | IN_ATTRIB)) != 0;
      e.gone = (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      e.arrived = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      // Writes come in bursts: one entry per path and kind is enough.
      if (!out.empty() && out.back().path == e.path && out.back().changed == e.changed && out.back().gone == e.gone &&
          out.back().arrived == e.arrived) {
        // Only the last entry is compared, so alternating writes to two files still add one each.
        continue;
      }
      out.push_back(std::move(e));
    }
  }
  return everything;
}

}  // namespace ferrow::input::file
