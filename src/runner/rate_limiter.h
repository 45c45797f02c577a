#pragma once
// RateLimiter: one permit every (1 s / rate); up to `burst` permits saved up
// while idle may be taken at once. Take blocks the caller until its permit is
// due (or the token fires). Safe for several threads.

#include <chrono>
#include <mutex>

#include "sync/cancel_token.h"

namespace ferrow::runner {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double per_second, int burst);

  // Takes one permit; false when the token fired before it was due.
  bool Take(const sync::CancelToken& token);
  // The time the caller must wait for a permit reserved now (the permit is taken).
  Clock::duration Reserve(Clock::time_point now);

 private:
  std::mutex mu_;
  double per_second_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace ferrow::runner
