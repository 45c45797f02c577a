#pragma once
// A ticker is a deadline that advances by its period (next += period), so a
// slow tick does not drift the schedule. A tick that fell far behind skips
// ahead instead of firing in a burst.

#include <chrono>

namespace ferrow::sync {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  Clock::time_point next() const { return next_; }
  Clock::duration period() const { return period_; }
  bool Due(Clock::time_point now = Clock::now()) const { return now >= next_; }

  // Moves the deadline past `now` by whole periods.
  void Advance(Clock::time_point now = Clock::now()) {
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace ferrow::sync
