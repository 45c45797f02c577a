#pragma once
// WaitFor: polls a condition until it holds or a time limit has passed.
//
//   ASSERT_TRUE(testing::WaitFor([&] { return rcv.Accepted() == n; }));
//
// Tests wait for what they expect instead of sleeping a fixed time and then
// asserting: they hold on a loaded machine and under the sanitizers, and take
// no longer than needed on an idle one. The limit only matters when the
// condition never comes true, so it is generous.

#include <chrono>
#include <thread>

namespace ferrow::testing {

inline constexpr std::chrono::milliseconds kWaitLimit{60000};

template <typename Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit,
             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace ferrow::testing
