// The tracker's own tasks: the export loop (EventBus) and the "offset-check"
// thread with the merge tick and the closed-file check that moves quiet and
// deleted files through their states (heapoffset::WrapperStatus).

#include <pthread.h>
#include <sys/stat.h>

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
  // Closed records (the idle files, the many) are only looked for on disk:
  // a bounded share of them per check, all of them up to 1024, otherwise a
  // twentieth (each is looked at within twenty checks). Only the records to
  // look at are copied out of the map.
  std::vector<std::pair<std::string, std::shared_ptr<heapoffset::Wrapper>>> entries;
  size_t closed = 0;
  size_t first = 0;
  size_t looked = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [k, w] : offsetsMap_) closed += w->status.load() == wrapperClosed ? 1 : 0;
    const size_t budget = force ? closed : std::max<size_t>(1024, (closed + 19) / 20);
    first = closed <= budget ? 0 : closedCursor_ % closed;
    size_t seen = 0;
    for (const auto& [k, w] : offsetsMap_) {
      if (w->status.load() == wrapperClosed) {
        // Positions first .. first+budget (wrapping) among the closed records.
        const size_t pos = (seen++ + closed - first) % closed;
        if (pos >= budget) continue;
        ++looked;
      } else if (w->deleted.load() == 0 && !w->Ticking.load(std::memory_order_relaxed)) {
        markTicking(w);  // restored records, and any that missed its mark
      }
      entries.emplace_back(k, w);
    }
  }
  auto remove = [&](const std::string& key, const std::shared_ptr<heapoffset::Wrapper>& w) {
    std::unique_lock lock(mu_);
    heapoffset::Wrapper::NoteChange();
    auto it = offsetsMap_.find(key);
    if (it != offsetsMap_.end() && it->second == w) {
      offsetsMap_.erase(it);
      untrackLocked(*w);
    }
  };
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.idle_after).count();
  const auto now = std::chrono::steady_clock::now();
  std::unordered_map<const heapoffset::Wrapper*, std::chrono::steady_clock::time_point> gone;
  for (auto& [key, w] : entries) {
    int32_t status = w->status.load();
    switch (status) {
      case wrapperClosed:
        if (fileMissing(key, *w)) remove(key, w);
        break;
      case wrapperMissing:
        log::Warnf("can't indexing file[{}],deleted from offsetmap", key);
        remove(key, w);
        break;
      case wrapperIdle:
        if (w->deleted.load() == 1) {
          log::Warnf("file [{}] 3 seconds not update,exiting update", key);
          w->status.compare_exchange_strong(status, wrapperClosed);
        } else if (fileMissing(key, *w)) {
          // Waits for ranges that may never come (a gap): kept for a while only.
          auto it = goneSince_.find(w.get());
          const auto since = it == goneSince_.end() ? now : it->second;
          if (now - since >= settings_.gone_retention) {
            log::Warnf("can't indexing file[{}],deleted from offsetmap", key);
            remove(key, w);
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
  }
  goneSince_ = std::move(gone);  // only this thread touches it
  closedCursor_ = closed == 0 ? 0 : (first + looked) % closed;
  locator_.Prune();
  pruneLifecycle();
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
    if (w->deleted.load() == 0 && !w->Ticking.exchange(true)) keep.push_back(std::move(w));
  }
  std::lock_guard lock(tickMu_);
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
