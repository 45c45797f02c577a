#pragma once
// The stop signal of a daemon or transporter: closed at most once, by a stop
// request on the control endpoint, a failing server task, a failed
// acknowledgement or a termination signal. Closing wakes every waiter; later
// closes change nothing. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace ferrow::ctrl {

class handlerContent {
 public:
  // Closes the signal; `reason` is kept from the first close only (for the
  // log line of the main flow). Returns true for the call that closed it.
  bool signalStop(std::string reason = {}) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      stopped_ = true;
      reason_ = std::move(reason);
    }
    cv_.notify_all();
    return true;
  }

  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Blocks until closed; returns the reason given by the first close.
  std::string waitStop() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
    return reason_;
  }

  // Blocks until closed or `timeout` passed; true when closed.
  bool waitStopFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::string reason_;
};

}  // namespace ferrow::ctrl
