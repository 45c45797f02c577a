// Gathering: the first item after a quiet spell goes at once; items that keep
// coming are taken together once per window; interrupts, the caller's limit,
// a full batch and cancellation all end a window early.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "sync/gather.h"

using namespace std::chrono_literals;

namespace ferrow::sync {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds are wide: a loaded machine may be slow, never early.
constexpr auto kPrompt = 2s;       // "at once"
constexpr auto kLongWindow = 30s;  // a window no test waits for

TEST(Gathering, FirstItemAfterQuietGoesAtOnceThenItemsWaitForTheWindow) {
  Chan<int> ch(64);
  CancelToken tok;
  Gathering<int> g(300ms);
  std::vector<int> got;

  ASSERT_EQ(ch.Send(1, tok), ChanStatus::kOk);
  auto t0 = Clock::now();
  ASSERT_EQ(g.RecvBatch(ch, got, 16, tok), ChanStatus::kOk);
  EXPECT_LT(Clock::now() - t0, kPrompt);
  EXPECT_EQ(got, std::vector<int>{1});

  // Items that keep coming: gathered until the window ends, in order.
  got.clear();
  std::thread producer([&] {
    for (int i = 2; i <= 4; ++i) {
      std::this_thread::sleep_for(20ms);
      ch.Send(i, tok);
    }
  });
  t0 = Clock::now();
  ASSERT_EQ(g.RecvBatch(ch, got, 16, tok), ChanStatus::kOk);
  const auto waited = Clock::now() - t0;
  producer.join();
  EXPECT_GE(waited, 290ms);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));

  // A window that brings nothing ends the gathering: the next item goes at once.
  got.clear();
  EXPECT_EQ(g.RecvBatch(ch, got, 16, tok), ChanStatus::kTimeout);
  ASSERT_EQ(ch.Send(5, tok), ChanStatus::kOk);
  t0 = Clock::now();
  ASSERT_EQ(g.RecvBatch(ch, got, 16, tok), ChanStatus::kOk);
  EXPECT_LT(Clock::now() - t0, kPrompt);
  EXPECT_EQ(got, std::vector<int>{5});
}

TEST(Gathering, AWindowEndsEarly) {
  struct Case {
    const char* what;
    // Acts on the channel while the receiver is in a window; returns what the
    // receive must report.
    ChanStatus (*act)(Chan<int>&, CancelToken&);
    std::optional<std::chrono::milliseconds> limit;  // from the start of the receive
    std::vector<int> want;
  };
  const Case cases[] = {
      {"an interrupt takes what is queued",
       [](Chan<int>& ch, CancelToken& tok) {
         ch.Send(7, tok);
         ch.Interrupt();
         return ChanStatus::kOk;
       },
       std::nullopt, {7}},
      {"a full batch",
       [](Chan<int>& ch, CancelToken& tok) {
         for (int i = 0; i < 4; ++i) ch.Send(10 + i, tok);
         return ChanStatus::kOk;
       },
       std::nullopt, {10, 11, 12, 13}},
      {"the caller's limit", [](Chan<int>&, CancelToken&) { return ChanStatus::kTimeout; },
       100ms, {}},
      {"cancellation",
       [](Chan<int>&, CancelToken& tok) {
         tok.Cancel();
         return ChanStatus::kCancelled;
       },
       std::nullopt, {}},
      {"close", [](Chan<int>& ch, CancelToken&) {
         ch.Close();
         return ChanStatus::kClosed;
       },
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chan<int> ch(64);
    CancelToken tok;
    Gathering<int> g(kLongWindow);
    std::vector<int> got;
    ASSERT_EQ(ch.Send(0, tok), ChanStatus::kOk);
    ASSERT_EQ(g.RecvBatch(ch, got, 4, tok), ChanStatus::kOk);  // now gathering
    got.clear();
    ChanStatus want = ChanStatus::kOk;
    std::thread actor([&] {
      std::this_thread::sleep_for(50ms);
      want = c.act(ch, tok);
    });
    const auto t0 = Clock::now();
    Chan<int>::Deadline limit;
    if (c.limit) limit = t0 + *c.limit;
    const ChanStatus st = g.RecvBatch(ch, got, 4, tok, limit);
    actor.join();
    EXPECT_LT(Clock::now() - t0, kPrompt);
    EXPECT_EQ(st, want);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace ferrow::sync
