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
//
// Cost of a hand-over: a side wakes the other only when that one sleeps, so a
// busy pipeline makes no futex calls. SetSpin lets a side that finds the
// queue full (or empty) poll for a short while before it sleeps: for hot
// queues between two threads that both keep up, where a sleep and a wake cost
// more than the wait itself.
//
// Direct hand-over (SetDirectHandOver): while a RecvBatch(max) sleeps on the
// empty queue, senders may add up to `max` items beyond the capacity: they are
// bound for that receiver, as if given to it directly. Without a waiting
// receiver the capacity holds exactly. A small queue between a fast producer
// and a consumer that takes batches then hands over whole batches instead of
// `capacity` items per wake-up.
//
// Fewer wake-ups: a receiver is woken only once the items it waits for are
// there, never for each push. RecvBatch may ask for a minimum count (a
// consumer that has nothing to do with fewer, such as a sender filling a
// request): it sleeps until that many are queued (at most what the queue may
// hold), the deadline passes, or the channel is closed, and then takes what is
// there. A producer that is about to push a run of items holds a Burst for
// that run: meanwhile a sleeping batch receiver waits for its whole batch (or
// a full queue) instead of the first item, and the end of the burst wakes it
// for whatever is queued. A Burst must only span pushes, never a wait for
// something other than this channel's room, or a receiver would sit on queued
// items for that long.
//
// Merged waits (sync/select.h): Interrupt ends a receiver's wait for items
// early, and OnPush lets another channel's pushes do so, so one task can
// block on a busy channel and still notice a second one at once.
// InterruptSend does the same for a sender's wait for room.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/cancel_token.h"

namespace ferrow::sync {

enum class ChanStatus { kOk, kClosed, kCancelled, kTimeout };

// A growable circular buffer: the queue's storage. Unlike std::deque it keeps
// its slots once allocated, so a steady queue allocates nothing per item.
template <typename T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(v);
    ++size_;
  }
  // The slot keeps a moved-from value until it is reused.
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  void pop_back() {
    --size_;
    slots_[(head_ + size_) & (slots_.size() - 1)] = T();
  }

 private:
  void Grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<T> slots_;  // size 0 or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

template <typename T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t capacity() const { return capacity_; }

  // Marks a run of pushes by one producer (see above). Bursts nest and may
  // overlap between producers: receivers wait for batches until the last ends.
  class Burst {
   public:
    explicit Burst(Chan& ch) : ch_(ch) { ch_.BeginBurst(); }
    ~Burst() { ch_.EndBurst(); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    Chan& ch_;
  };

  // Polls up to `spin` before a wait goes to sleep (0: sleeps at once). Set
  // before the channel is shared.
  void SetSpin(std::chrono::nanoseconds spin) { spin_ = spin; }
  // Lets senders fill the batch of a receiver that waits (see above). Set
  // before the channel is shared.
  void SetDirectHandOver(bool on) { direct_ = on; }
  // The receiver takes batches of up to `n` and then works on each for a
  // while: the queue may hold up to `n` items (when that is more than its
  // capacity), so that senders go on meanwhile and the next batch is there
  // when it comes back. Not for rendezvous queues.
  void SetReceiverBatch(size_t n) {
    std::lock_guard lock(mu_);
    if (capacity_ > 0) batch_room_ = n;
  }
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
      closed_flag_.store(true, std::memory_order_relaxed);
      if (on_push_) on_push_();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  // Ends the current wait for items (Recv, RecvBatch) with kTimeout and no
  // items; when no receiver waits, the next wait (or receive) consumes it.
  void Interrupt() {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
      interrupted_flag_.store(true, std::memory_order_relaxed);
    }
    not_empty_.notify_all();
  }

  // Ends the current wait for room (Send, SendBatch) with kTimeout; SendBatch
  // tells through `sent` how far it got. When no sender waits, the next wait
  // for room ends so at once; a send that finds room is not affected.
  void InterruptSend() {
    {
      std::lock_guard lock(mu_);
      send_interrupted_ = true;
    }
    not_full_.notify_all();
  }

  // Calls `fn` under this channel's lock whenever items were pushed and on
  // Close; `fn` must not use this channel. An empty `fn` removes the hook.
  void OnPush(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_push_ = std::move(fn);
  }

  ChanStatus Send(T value, const CancelToken& token, Deadline deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto st = WaitForRoom(lock, token, deadline);
    if (st != ChanStatus::kOk) return st;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++pushed_;
    const bool wake = Pushed();
    if (capacity_ == 0) {
      if (wake) not_empty_.notify_all();
      return WaitTaken(lock, token, deadline, ticket);
    }
    lock.unlock();
    if (wake) not_empty_.notify_all();
    return ChanStatus::kOk;
  }

  // Sends without waiting; kTimeout when there is no room.
  ChanStatus TrySend(T& value) {
    std::unique_lock lock(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (capacity_ == 0 || items_.size() >= capacity_) return ChanStatus::kTimeout;
    items_.push_back(std::move(value));
    ++pushed_;
    const bool wake = Pushed();
    lock.unlock();
    if (wake) not_empty_.notify_all();
    return ChanStatus::kOk;
  }

  // Sends items[from..] without waiting, as many as there is room for; returns
  // how many were sent (0 when full, closed or unbuffered).
  size_t TrySendSome(std::vector<T>& items, size_t from = 0) {
    std::unique_lock lock(mu_);
    if (closed_ || capacity_ == 0 || from >= items.size()) return 0;
    const size_t limit = Limit();
    const size_t room = items_.size() < limit ? limit - items_.size() : 0;
    const size_t n = std::min(room, items.size() - from);
    if (n == 0) return 0;
    for (size_t i = 0; i < n; ++i) items_.push_back(std::move(items[from + i]));
    pushed_ += n;
    const bool wake = Pushed();
    lock.unlock();
    if (wake) not_empty_.notify_all();
    return n;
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
      bool wake = false;
      while (done < items.size()) {
        // Receivers learn of what was pushed before this side sleeps.
        if (wake && items_.size() >= Limit()) {
          not_empty_.notify_all();
          wake = false;
        }
        st = WaitForRoom(lock, token, std::nullopt);
        if (st != ChanStatus::kOk) break;
        const size_t room = Limit() - items_.size();
        const size_t n = std::min(room, items.size() - done);
        for (size_t i = 0; i < n; ++i) items_.push_back(std::move(items[done + i]));
        done += n;
        pushed_ += n;
        wake = Pushed() || wake;
      }
      lock.unlock();
      if (wake) not_empty_.notify_all();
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
    const Wake wake = Popped();
    lock.unlock();
    Notify(wake);
    return ChanStatus::kOk;
  }

  // Receives without waiting; kTimeout when empty.
  ChanStatus TryRecv(T& out) {
    std::unique_lock lock(mu_);
    if (items_.empty()) return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
    out = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    const Wake wake = Popped();
    lock.unlock();
    Notify(wake);
    return ChanStatus::kOk;
  }

  // Waits for at least `min` items (or what the queue may hold, if that is
  // less) until the deadline, then appends up to `max` items to `out`. Once
  // the deadline passed or the channel was closed, one item is enough: kOk
  // with what there was, else kTimeout or kClosed.
  ChanStatus RecvBatch(std::vector<T>& out, size_t max, const CancelToken& token,
                       Deadline deadline = std::nullopt, size_t min = 1) {
    std::unique_lock lock(mu_);
    const auto st = WaitForItems(lock, token, deadline, max, min);
    if (st != ChanStatus::kOk) return st;
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    popped_ += n;
    const Wake wake = Popped();
    lock.unlock();
    Notify(wake);
    return ChanStatus::kOk;
  }

 private:
  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }
  // Items the queue may hold now: the capacity, or the batches of the
  // receivers that wait for items when that is more (direct hand-over).
  size_t Limit() const { return capacity_ == 0 ? 1 : std::max({capacity_, want_, batch_room_}); }

  // A receiver's wait (want_items) counts as a sleeper asking for `need_min`
  // items, or `need_max` during a burst; see Pushed.
  template <typename Pred>
  ChanStatus Wait(std::condition_variable_any& cv, size_t& sleepers, std::unique_lock<std::mutex>& lock,
                  const CancelToken& token, const Deadline& deadline, Pred ready, bool want_items,
                  size_t want = 0, size_t need_min = 1, size_t need_max = 1) {
    if (!ready() && !closed_ && spin_.count() > 0) Spin(lock, token, deadline, want_items, need_min);
    if (!ready() && !closed_ && !token.Cancelled()) {
      auto stop = token.stop_token();
      ++sleepers;
      const bool direct = direct_ && want_items && capacity_ > 0 && want > 0;
      if (want_items) {
        need_min_ += need_min;
        need_max_ += need_max;
        if (need_min == 1) ++eager_sleepers_;
      }
      if (direct) {
        want_ += want;
        if (room_sleepers_) not_full_.notify_all();  // room for our batch
      }
      if (deadline) {
        cv.wait_until(lock, stop, *deadline, [&] { return ready() || closed_; });
      } else {
        cv.wait(lock, stop, [&] { return ready() || closed_; });
      }
      if (direct) want_ -= want;
      if (want_items) {
        need_min_ -= need_min;
        need_max_ -= need_max;
        if (need_min == 1) --eager_sleepers_;
      }
      --sleepers;
    }
    if (token.Cancelled()) return ChanStatus::kCancelled;
    if (ready()) return ChanStatus::kOk;
    if (closed_) return ChanStatus::kClosed;
    return ChanStatus::kTimeout;
  }

  ChanStatus WaitForRoom(std::unique_lock<std::mutex>& lock, const CancelToken& token, const Deadline& deadline) {
    if (token.Cancelled()) return ChanStatus::kCancelled;
    if (closed_) return ChanStatus::kClosed;
    auto room = [&] { return items_.size() < Limit(); };
    const auto st = Wait(not_full_, room_sleepers_, lock, token, deadline,
                         [&] { return room() || send_interrupted_; }, false);
    if (st != ChanStatus::kOk) return st;
    if (closed_) return ChanStatus::kClosed;
    if (room()) return ChanStatus::kOk;
    send_interrupted_ = false;
    return ChanStatus::kTimeout;
  }

  // `want`: the batch of a RecvBatch (0 for Recv); `min`: the count it asks for.
  ChanStatus WaitForItems(std::unique_lock<std::mutex>& lock, const CancelToken& token, const Deadline& deadline,
                          size_t want = 0, size_t min = 1) {
    if (token.Cancelled()) return ChanStatus::kCancelled;
    const size_t batch = std::max<size_t>(want, 1);
    const size_t need_min = std::clamp<size_t>(min, 1, batch);
    // A waiting receiver of a direct hand-over may get its whole batch; any
    // other can get no more than the queue holds.
    auto threshold = [&] {
      const size_t need = bursts_ > 0 ? batch : need_min;
      return direct_ && capacity_ > 0 && want > 0 ? need : std::min(need, Limit());
    };
    const auto st = Wait(
        not_empty_, item_sleepers_, lock, token, deadline,
        [&] { return interrupted_ || (!items_.empty() && items_.size() >= threshold()); }, true, want, need_min,
        batch);
    if (interrupted_) {
      interrupted_ = false;
      interrupted_flag_.store(false, std::memory_order_relaxed);
    }
    if (st == ChanStatus::kCancelled) return st;
    // The deadline, Close or an interrupt ended the wait for more: what is
    // there is taken.
    if (!items_.empty()) return ChanStatus::kOk;
    return closed_ ? ChanStatus::kClosed : st == ChanStatus::kOk ? ChanStatus::kTimeout : st;
  }

  // Rendezvous: wait until the receiver took our item; withdraw it when the
  // wait ends otherwise (token, Close or deadline).
  ChanStatus WaitTaken(std::unique_lock<std::mutex>& lock, const CancelToken& token, const Deadline& deadline,
                       uint64_t ticket) {
    auto stop = token.stop_token();
    auto taken = [&] { return popped_ >= ticket; };
    auto done = [&] { return taken() || closed_; };
    if (deadline) {
      taken_.wait_until(lock, stop, *deadline, done);
    } else {
      taken_.wait(lock, stop, done);
    }
    if (taken()) return ChanStatus::kOk;
    // Still queued: with capacity 0 only one item waits at a time, and it is ours.
    items_.pop_back();
    --pushed_;
    count_.store(items_.size(), std::memory_order_relaxed);
    if (room_sleepers_) not_full_.notify_one();
    if (token.Cancelled()) return ChanStatus::kCancelled;
    return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
  }

  // After items were added or taken (lock held): publish the count and tell
  // which sleeping sides to wake. The caller wakes them once it let go of the
  // lock, so that they do not wake only to wait for it.
  bool Pushed() {
    count_.store(items_.size(), std::memory_order_relaxed);
    if (on_push_) on_push_();
    return item_sleepers_ && ReceiversReady();
  }
  // Whether the queued items are what the sleeping receivers wait for. With
  // several receivers asking for more than one item, their sum is the mark:
  // a receiver may sleep past its own count until the others' is reached, a
  // burst ends or its deadline passes, never longer.
  bool ReceiversReady() const {
    const size_t n = items_.size();
    if (bursts_ == 0 && eager_sleepers_ > 0) return true;
    const size_t need = bursts_ > 0 ? need_max_ : need_min_;
    return n >= std::min(need, Limit());
  }
  void BeginBurst() {
    std::lock_guard lock(mu_);
    ++bursts_;
  }
  void EndBurst() {
    {
      std::lock_guard lock(mu_);
      if (--bursts_ > 0 || item_sleepers_ == 0 || items_.empty()) return;
    }
    not_empty_.notify_all();
  }
  struct Wake {
    bool room = false;
    bool taken = false;
  };
  Wake Popped() {
    count_.store(items_.size(), std::memory_order_relaxed);
    return Wake{room_sleepers_ > 0, capacity_ == 0};
  }
  void Notify(Wake w) {
    if (w.room) not_full_.notify_all();
    if (w.taken) taken_.notify_all();
  }

  // Polls the item count without the lock for up to spin_ (or the deadline).
  void Spin(std::unique_lock<std::mutex>& lock, const CancelToken& token, const Deadline& deadline, bool want_items,
            size_t need = 1) {
    const size_t room = Room();
    auto ready = [&] {
      const size_t n = count_.load(std::memory_order_relaxed);
      return want_items ? n >= need || interrupted_flag_.load(std::memory_order_relaxed) : n < room;
    };
    lock.unlock();
    auto until = Clock::now() + spin_;
    if (deadline && *deadline < until) until = *deadline;
    for (unsigned i = 1;; ++i) {
      if (ready() || closed_flag_.load(std::memory_order_relaxed)) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if ((i & 63) == 0 && (token.Cancelled() || Clock::now() >= until)) break;
    }
    lock.lock();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::condition_variable_any taken_;
  Ring<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
  size_t item_sleepers_ = 0;  // receivers sleeping on not_empty_
  size_t room_sleepers_ = 0;  // senders sleeping on not_full_
  std::chrono::nanoseconds spin_{0};
  bool direct_ = false;
  size_t batch_room_ = 0;  // see SetReceiverBatch
  size_t want_ = 0;  // sum of the batches of receivers waiting for items (direct hand-over)
  size_t need_min_ = 0;        // sum of the counts sleeping receivers ask for
  size_t need_max_ = 0;        // the same during a burst (their batches)
  size_t eager_sleepers_ = 0;  // sleeping receivers that take a single item
  size_t bursts_ = 0;          // see Burst
  std::atomic<size_t> count_{0};          // items_.size(), readable without the lock
  std::atomic<bool> closed_flag_{false};  // closed_, readable without the lock
  bool interrupted_ = false;              // see Interrupt
  std::atomic<bool> interrupted_flag_{false};
  bool send_interrupted_ = false;         // see InterruptSend
  std::function<void()> on_push_;         // see OnPush
};

}  // namespace ferrow::sync
