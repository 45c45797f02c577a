#pragma once
// Chan<T>: a bounded multi-producer multi-consumer queue.
//
// Capacity is counted in items. Capacity 0 is a rendezvous: Send returns once a
// receiver has taken the value. Send waits while the queue is full; Recv waits
// for a value. Every wait ends early when the token is cancelled (Cancelled) or
// the channel is closed (Closed), or at an optional deadline (Timeout).
// A cancelled token wins over available values, so a task ends at its next wait.
// After Close, Send fails and Recv drains what is left before reporting Closed.
// The batch operations move up to N items under one lock, so hot stages pay one
// hand-over per batch instead of one per item.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/cancel_token.h"

namespace ferrow::sync {

enum class ChanStatus { kOk, kClosed, kCancelled, kTimeout };

template <typename T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  ChanStatus Send(T value, const CancelToken& token, Deadline deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto st = WaitForRoom(lock, token, deadline);
    if (st != ChanStatus::kOk) return st;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) return WaitTaken(lock, token, deadline, ticket);
    return ChanStatus::kOk;
  }

  // Sends without waiting; kTimeout when there is no room.
  ChanStatus TrySend(T& value) {
    std::unique_lock lock(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (capacity_ == 0 || items_.size() >= capacity_) return ChanStatus::kTimeout;
    items_.push_back(std::move(value));
    ++pushed_;
    not_empty_.notify_one();
    return ChanStatus::kOk;
  }

  // Sends every item of `items` (in order), waiting for room as often as needed.
  // On failure, items from *sent onwards were not sent.
  ChanStatus SendBatch(std::vector<T>& items, const CancelToken& token, size_t* sent = nullptr) {
    size_t done = 0;
    ChanStatus st = ChanStatus::kOk;
    if (capacity_ == 0) {
      for (; done < items.size(); ++done) {
        st = Send(std::move(items[done]), token);
        if (st != ChanStatus::kOk) break;
      }
    } else {
      std::unique_lock lock(mu_);
      while (done < items.size()) {
        st = WaitForRoom(lock, token, std::nullopt);
        if (st != ChanStatus::kOk) break;
        const size_t room = capacity_ - items_.size();
        const size_t n = std::min(room, items.size() - done);
        for (size_t i = 0; i < n; ++i) items_.push_back(std::move(items[done + i]));
        done += n;
        pushed_ += n;
        not_empty_.notify_all();
      }
    }
    if (sent) *sent = done;
    return st;
  }

  ChanStatus Recv(T& out, const CancelToken& token, Deadline deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto st = WaitForItems(lock, token, deadline);
    if (st != ChanStatus::kOk) return st;
    out = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    NotifyTaken();
    return ChanStatus::kOk;
  }

  // Receives without waiting; kTimeout when empty.
  ChanStatus TryRecv(T& out) {
    std::unique_lock lock(mu_);
    if (items_.empty()) return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
    out = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    NotifyTaken();
    return ChanStatus::kOk;
  }

  // Waits for at least one item, then appends up to `max` items to `out`.
  ChanStatus RecvBatch(std::vector<T>& out, size_t max, const CancelToken& token,
                       Deadline deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto st = WaitForItems(lock, token, deadline);
    if (st != ChanStatus::kOk) return st;
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    popped_ += n;
    NotifyTaken();
    return ChanStatus::kOk;
  }

 private:
  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  template <typename Pred>
  ChanStatus Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const CancelToken& token,
                  const Deadline& deadline, Pred ready) {
    auto stop = token.stop_token();
    if (deadline) {
      cv.wait_until(lock, stop, *deadline, [&] { return ready() || closed_; });
    } else {
      cv.wait(lock, stop, [&] { return ready() || closed_; });
    }
    if (token.Cancelled()) return ChanStatus::kCancelled;
    if (ready()) return ChanStatus::kOk;
    if (closed_) return ChanStatus::kClosed;
    return ChanStatus::kTimeout;
  }

  ChanStatus WaitForRoom(std::unique_lock<std::mutex>& lock, const CancelToken& token, const Deadline& deadline) {
    if (token.Cancelled()) return ChanStatus::kCancelled;
    if (closed_) return ChanStatus::kClosed;
    const auto st = Wait(not_full_, lock, token, deadline, [&] { return items_.size() < Room(); });
    return closed_ && st == ChanStatus::kOk ? ChanStatus::kClosed : st;
  }

  ChanStatus WaitForItems(std::unique_lock<std::mutex>& lock, const CancelToken& token, const Deadline& deadline) {
    if (token.Cancelled()) return ChanStatus::kCancelled;
    return Wait(not_empty_, lock, token, deadline, [&] { return !items_.empty(); });
  }

  // Rendezvous: wait until the receiver took our item; withdraw it otherwise.
  ChanStatus WaitTaken(std::unique_lock<std::mutex>& lock, const CancelToken& token, const Deadline& deadline,
                       uint64_t ticket) {
    auto stop = token.stop_token();
    auto taken = [&] { return popped_ >= ticket; };
    if (deadline) {
      taken_.wait_until(lock, stop, *deadline, taken);
    } else {
      taken_.wait(lock, stop, taken);
    }
    if (taken()) return ChanStatus::kOk;
    // Still queued: with capacity 0 only one item waits at a time, and it is ours.
    items_.pop_back();
    --pushed_;
    not_full_.notify_one();
    if (token.Cancelled()) return ChanStatus::kCancelled;
    return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
  }

  void NotifyTaken() {
    not_full_.notify_all();
    if (capacity_ == 0) taken_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::condition_variable_any taken_;
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace ferrow::sync
