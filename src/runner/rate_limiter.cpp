/*
 * A token bucket whose count may go below zero: Reserve refills it for the time passed and takes a
 * token at once, and Take sleeps outside the lock until it is due.
 */
#include "runner/rate_limiter.h"

#include <algorithm>

namespace ferrow::runner {

RateLimiter::RateLimiter(double per_second, int burst)
    : per_second_(per_second > 0 ? per_second : 1), burst_(std::max(burst, 1)), tokens_(burst_), last_(Clock::now()) {}

RateLimiter::Clock::duration RateLimiter::Reserve(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
    last_ = now;
  }
  // At 10 per second and an empty bucket, the first caller gets -1 and waits 0.1 s, the next -2
  // and 0.2 s.
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / per_second_));
}

bool RateLimiter::Take(const sync::CancelToken& token) {
  const auto now = Clock::now();
  const auto wait = Reserve(now);
  if (wait <= Clock::duration::zero()) return !token.Cancelled();
  return token.SleepUntil(now + wait);
}

}  // namespace ferrow::runner
