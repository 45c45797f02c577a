#pragma once
// DirWatcher: wakes the traversal thread when something happens in the
// directories of the files it follows.
//
// One inotify watch per directory (never one per file): a write, a new name,
// a rename or a removal in the directory is reported with the path it
// concerns, so the thread reads appended lines within moments and notices a
// rotation at once. Where inotify is unavailable or its watch limit is
// reached the watcher falls back to polling: every wait then ends after the
// poll interval asking the caller to look at everything. The cancellation
// token ends a wait at once (an eventfd written from its stop callback).
//
// Used by one thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/cancel_token.h"

namespace ferrow::input::file {

class DirWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  struct Event {
    std::string path;   // directory + "/" + name
    bool changed = false;  // written or truncated
    bool gone = false;     // renamed away or removed
    bool arrived = false;  // created or renamed to
  };

  explicit DirWatcher(std::chrono::nanoseconds poll_interval);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches the directory (once). False when it cannot: the watcher polls from then on.
  bool Watch(const std::string& dir);
  bool polling() const { return polling_; }
  // Whether changes in `dir` (as given to Watch) are reported now.
  bool watching(const std::string& dir) const { return !polling_ && watched_.contains(dir); }

  // Waits for events, the deadline (shortened to the poll interval while
  // polling) or the token. Appends the events to `out`; returns true when the
  // caller should look at every file (polling, or events were lost).
  bool Wait(Clock::time_point deadline, const sync::CancelToken& token, std::vector<Event>& out);

 private:
  int ifd_ = -1;
  int efd_ = -1;
  bool polling_ = false;
  std::chrono::nanoseconds poll_;
  std::unordered_map<int, std::string> dirs_;     // watch descriptor -> directory
  std::unordered_map<std::string, int> watched_;  // directory -> watch descriptor
};

}  // namespace ferrow::input::file
