// The tracker's own tasks: the export loop (EventBus) and the "offset-check"
// thread with the merge tick and the closed-file check that moves quiet and
// deleted files through their states (heapoffset::WrapperStatus).

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "log/log.h"
#include "offset/exporters.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/heapoffset/wrapper.h"

namespace ferrow::heapoffset {

bool OffsetsMap::fileMissing(std::string_view key, heapoffset::Wrapper& w) {
  if (!locator_.ByInode() || w.Inode().empty()) {
    const std::string path = locator_.ByInode() ? w.GetFname() : std::string(key);
    struct ::stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  }
  std::string moved;
  switch (locator_.Locate(w.GetFname(), w.Inode(), &moved)) {
    case FileLocator::Where::kThere:
      return false;
    case FileLocator::Where::kMoved:
      w.SetFname(moved);
      return false;
    case FileLocator::Where::kMissing:
      break;
  }
  return true;
}

void OffsetsMap::checkClosedFiles(bool force) {
  // The records to look at: those whose update process runs or ended since
  // the last check (few, even with many files), and a bounded share of the
  // closed ones (the many idle files), which are only looked for on disk:
  // all of them up to 1024, otherwise a hundredth per check (at 100,000
  // idle files a deleted one leaves within five minutes of 3 s checks; the
  // file source retires the records of files it sees go at once). The map itself
  // is walked only when forced (after a restore) and every
  // full_check_every-th check, for any record that missed both lists.
  std::vector<std::shared_ptr<heapoffset::Wrapper>> entries;
  const bool full = force || settings_.full_check_every <= 1 ||
                    ++checks_ % static_cast<uint64_t>(settings_.full_check_every) == 0;
  {
    std::lock_guard lock(tickMu_);
    entries.reserve(ticking_.size() + ended_.size());
    entries.insert(entries.end(), ticking_.begin(), ticking_.end());
    entries.insert(entries.end(), std::make_move_iterator(ended_.begin()), std::make_move_iterator(ended_.end()));
    ended_.clear();
  }
  if (full) {
    std::shared_lock lock(mu_);
    for (const auto& [k, w] : offsetsMap_) {
      if (w->status.load() == wrapperClosed) {
        if (!w->InClosedList.exchange(true)) closed_.push_back(w);
        continue;
      }
      if (w->deleted.load() == 0 && !w->Ticking.load(std::memory_order_relaxed)) {
        markTicking(w);  // restored records, and any that missed its mark
      }
      entries.push_back(w);
    }
  }
  const size_t budget = force ? closed_.size() : std::max<size_t>(1024, (closed_.size() + 99) / 100);
  size_t looked = 0;
  for (size_t steps = closed_.size(); looked < budget && steps > 0 && !closed_.empty(); --steps) {
    if (closedCursor_ >= closed_.size()) closedCursor_ = 0;
    std::shared_ptr<heapoffset::Wrapper> w = closed_[closedCursor_].lock();
    if (w && w->Tracked.load() && w->status.load() == wrapperClosed) {
      entries.push_back(std::move(w));
      ++closedCursor_;
      ++looked;
      continue;
    }
    // Woken, removed or retired since: not a closed record any more (a
    // record closed again is listed again).
    if (w) w->InClosedList.store(false);
    closed_[closedCursor_] = std::move(closed_.back());
    closed_.pop_back();
  }
  // A record may be in several of the lists.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  auto remove = [&](const std::shared_ptr<heapoffset::Wrapper>& w) {
    std::unique_lock lock(mu_);
    noteChange();
    // Only a record still in the map (not retired or reset meanwhile).
    if (!w->Tracked.load()) return;
    eraseLocked(w);
    untrackLocked(*w);
  };
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.idle_after).count();
  const auto now = std::chrono::steady_clock::now();
  std::unordered_map<const heapoffset::Wrapper*, std::chrono::steady_clock::time_point> gone;
  std::vector<std::shared_ptr<heapoffset::Wrapper>> later;  // ended, still to be closed or removed
  for (auto& w : entries) {
    if (!w->Tracked.load()) continue;  // not in the map any more
    const std::string key = keyOf(*w);
    int32_t status = w->status.load();
    switch (status) {
      case wrapperClosed:
        if (fileMissing(key, *w)) {
          remove(w);
        } else if (!w->InClosedList.exchange(true)) {
          closed_.push_back(w);
        }
        break;
      case wrapperMissing:
        log::Warnf("can't indexing file[{}],deleted from offsetmap", key);
        remove(w);
        break;
      case wrapperIdle:
        if (w->deleted.load() == 1) {
          log::Warnf("file [{}] 3 seconds not update,exiting update", key);
          if (w->status.compare_exchange_strong(status, wrapperClosed) && !w->InClosedList.exchange(true)) {
            closed_.push_back(w);
          }
        } else if (fileMissing(key, *w)) {
          // Waits for ranges that may never come (a gap): kept for a while only.
          auto it = goneSince_.find(w.get());
          const auto since = it == goneSince_.end() ? now : it->second;
          if (now - since >= settings_.gone_retention) {
            log::Warnf("can't indexing file[{}],deleted from offsetmap", key);
            remove(w);
          } else {
            gone.emplace(w.get(), since);
          }
        }
        break;
      default:
        if (fileMissing(key, *w)) {
          w->status.compare_exchange_strong(status, wrapperMissing);
        } else {
          const int64_t last = w->LastUpdated.UnixNano();
          if (force || last == MarshalableAtomicTime::kZero || now_ns - last > idle_ns) {
            log::Infof("Find old file[{}],offset[{}],size[{}]", w->GetFname(), w->Latest(), w->Size.Load());
            w->status.compare_exchange_strong(status, wrapperIdle);
          }
        }
        break;
    }
    // Not closed and no update process that would list it again: the next
    // check looks at it again.
    const int32_t after = w->status.load();
    if (after != wrapperClosed && w->Tracked.load() && !w->Ticking.load(std::memory_order_relaxed)) {
      later.push_back(w);
    }
  }
  if (!later.empty()) {
    std::lock_guard lock(tickMu_);
    ended_.insert(ended_.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
  }
  goneSince_ = std::move(gone);  // only this thread touches it
  locator_.Prune();
  pruneLifecycle(full);
  // Files may have gone quiet: wake a stopping EventBus.
  { std::lock_guard lock(quietMu_); }
  quietCv_.notify_all();
}

void OffsetsMap::markTicking(const std::shared_ptr<heapoffset::Wrapper>& w) {
  if (w->Ticking.exchange(true)) return;
  std::lock_guard lock(tickMu_);
  ticking_.push_back(w);
}

void OffsetsMap::mergeTick() {
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ws;
  {
    std::lock_guard lock(tickMu_);
    ws.swap(ticking_);
  }
  std::vector<std::shared_ptr<heapoffset::Wrapper>> keep;
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ended;
  keep.reserve(ws.size());
  for (auto& w : ws) {
    w->Tick();
    if (w->deleted.load() == 0) {
      keep.push_back(std::move(w));
      continue;
    }
    // Ended: visited again once a range wakes it (handOver marks it). A
    // wake-up between the test and the store is caught by the second test.
    w->Ticking.store(false);
    if (w->deleted.load() == 0 && !w->Ticking.exchange(true)) {
      keep.push_back(std::move(w));
    } else {
      ended.push_back(std::move(w));  // the next check closes it
    }
  }
  std::lock_guard lock(tickMu_);
  ended_.insert(ended_.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
  if (ticking_.empty()) {
    ticking_.swap(keep);
  } else {
    ticking_.insert(ticking_.end(), std::make_move_iterator(keep.begin()), std::make_move_iterator(keep.end()));
  }
}

bool OffsetsMap::anyActive() const {
  std::shared_lock lock(mu_);
  for (const auto& [k, w] : offsetsMap_) {
    if (w->status.load() == wrapperActive) return true;
  }
  return false;
}

void OffsetsMap::startChecker() {
  std::lock_guard lock(checkerMu_);
  if (checker_.joinable()) return;
  checker_ = std::jthread([this](std::stop_token stop) { checkerLoop(stop); });
}

void OffsetsMap::checkerLoop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "offset-check");
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  auto next_merge = Clock::now() + settings_.merge_period;
  auto next_check = Clock::now() + settings_.check_period;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, std::min(next_merge, next_check), [] { return false; });
    }
    if (stop.stop_requested()) break;
    try {
      auto now = Clock::now();
      if (now >= next_merge) {
        mergeTick();
        next_merge += settings_.merge_period;
        if (next_merge <= now) next_merge = now + settings_.merge_period;
      }
      if (now >= next_check) {
        checkClosedFiles(false);
        next_check += settings_.check_period;
        if (next_check <= now) next_check = now + settings_.check_period;
      }
    } catch (const std::exception& e) {
      log::Errorf("offset check failed: {}", e.what());
    }
  }
}

void OffsetsMap::EventBus(const sync::CancelToken& token) {
  offset::ExporterScope running;
  log::Infof("offset start exports {}", offsetFilePath_);
  try {
    startChecker();
    auto next = std::chrono::steady_clock::now() + settings_.export_period;
    while (token.SleepUntil(next)) {
      ExportOffsetsMap();
      auto now = std::chrono::steady_clock::now();
      next += settings_.export_period;
      if (next <= now) next = now + settings_.export_period;
    }
    // The runner cancels the token once its senders returned: what they
    // delivered is in the map, and the final state is written at once. With
    // final_quiet_wait, ranges still on their way get that long to arrive
    // (the checker makes files idle after idle_after and wakes this wait).
    if (settings_.final_quiet_wait.count() > 0) {
      std::unique_lock lock(quietMu_);
      quietCv_.wait_for(lock, settings_.final_quiet_wait, [&] { return !anyActive(); });
    }
    ExportOffsetsMap();
    log::Infof("offset export exits: {}", offsetFilePath_);
  } catch (const std::exception& e) {
    if (settings_.alert) settings_.alert(e.what());
    log::Errorf("offset export exits: catch err: {}", e.what());
  }
}

}  // namespace ferrow::heapoffset
