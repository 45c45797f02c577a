#pragma once
// Polls a condition with a generous deadline (tests run on loaded machines).

#include <chrono>
#include <thread>

namespace ferrow::monitor::testutil {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ferrow::monitor::testutil
