#pragma once
// CancelToken: cancelled once, observed by everyone.
//
// Copies share one state. Every blocking wait in ferrow takes a token and wakes
// when it is cancelled (Chan, SleepFor/SleepUntil, condition waits through
// stop_token()). A child token is cancelled with its parent, or on its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ferrow::sync {

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  CancelToken() : state_(std::make_shared<State>()) {}

  void Cancel() const { state_->source.request_stop(); }
  bool Cancelled() const { return state_->source.stop_requested(); }
  std::stop_token stop_token() const { return state_->source.get_token(); }

  // A new token cancelled together with this one (but not the other way round).
  CancelToken Child() const {
    CancelToken child;
    auto child_state = child.state_;
    child_state->parent_link.emplace(stop_token(), [weak = std::weak_ptr<State>(child_state)] {
      if (auto s = weak.lock()) s->source.request_stop();
    });
    return child;
  }

  // Sleep until the deadline; false when the token was cancelled first.
  bool SleepUntil(Clock::time_point deadline) const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop_token(), deadline, [] { return false; }) && !Cancelled();
  }
  bool SleepFor(Clock::duration d) const { return SleepUntil(Clock::now() + d); }

 private:
  struct State {
    std::stop_source source;
    // Set for child tokens: forwards the parent's cancellation.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ferrow::sync
