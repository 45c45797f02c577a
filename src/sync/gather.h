#pragma once
// Gathering: the receiving side of a stream of items that need no prompt
// handling (status reports, one per sent batch). After a quiet spell the first
// item is taken at once; while items keep coming the receiver sleeps for
// `window` (or until `max` items are queued) and takes them together, so it
// wakes once per window instead of once per item. A window that brings
// nothing ends the gathering. Chan::Interrupt ends a window early (an item
// that must not wait).
//
//   sync::Gathering<Event> gathering(100ms);
//   while (gathering.RecvBatch(chan, batch, 256, token, next_tick) != ChanStatus::kCancelled) ...
//
// One receiver per Gathering; the channel may have others.

#include <chrono>
#include <cstddef>
#include <vector>

#include "sync/chan.h"

namespace ferrow::sync {

template <typename T>
class Gathering {
 public:
  explicit Gathering(std::chrono::nanoseconds window) : window_(window) {}

  // Appends up to `max` items to `out`. `limit` ends every wait (a tick the
  // receiver has to keep): kTimeout when nothing came until then. kClosed and
  // kCancelled as Chan::RecvBatch.
  ChanStatus RecvBatch(Chan<T>& chan, std::vector<T>& out, size_t max, const CancelToken& token,
                       typename Chan<T>::Deadline limit = std::nullopt) {
    typename Chan<T>::Deadline until = limit;
    size_t min = 1;
    if (active_ && window_.count() > 0) {
      const auto end = Chan<T>::Clock::now() + window_;
      if (!until || end < *until) until = end;
      min = max;
    }
    auto st = chan.RecvBatch(out, max, token, until, min);
    // An interrupt ends the wait with nothing taken: what is queued goes now.
    if (st == ChanStatus::kTimeout) st = chan.RecvBatch(out, max, token, Chan<T>::Clock::now(), 1);
    active_ = st == ChanStatus::kOk;
    return st;
  }

 private:
  const std::chrono::nanoseconds window_;
  bool active_ = false;
};

}  // namespace ferrow::sync
