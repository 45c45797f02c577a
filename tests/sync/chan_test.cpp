/*
 * Exercises the channel's blocking and non-blocking calls from one or several threads, then the
 * cancel token and the ticker on their own. Each test builds its own channel and token, so no
 * state passes from one test to the next. Tests of a blocked call start it on a second thread,
 * pause, end the wait from the test thread by a receive, a cancel or a close, and join before
 * reading the results. The ticker test passes in computed times and never sleeps.
 */
#include "sync/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "sync/ticker.h"

using namespace std::chrono_literals;

namespace ferrow::sync {
namespace {

TEST(Chan, BufferedKeepsOrderAndReportsFull) {
  Chan<int> ch(2);
  CancelToken tok;
  ASSERT_EQ(ch.Send(1, tok), ChanStatus::kOk);
  ASSERT_EQ(ch.Send(2, tok), ChanStatus::kOk);
  int extra = 3;
  // A full queue is reported as kTimeout even by the call that takes no deadline; there is no
  // separate status for full.
  EXPECT_EQ(ch.TrySend(extra), ChanStatus::kTimeout);
  EXPECT_EQ(ch.Send(3, tok, std::chrono::steady_clock::now() + 5ms), ChanStatus::kTimeout);
  int v = 0;
  ASSERT_EQ(ch.Recv(v, tok), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(ch.Recv(v, tok), ChanStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.Recv(v, tok, std::chrono::steady_clock::now() + 5ms), ChanStatus::kTimeout);
}

// A receiver busy with its batch leaves room for its next one, and no more.
TEST(Chan, ReceiverBatchIsRoomBeyondTheCapacity) {
  Chan<int> ch(2);
  ch.SetReceiverBatch(5);
  CancelToken tok;
  std::vector<int> items{1, 2, 3, 4, 5, 6};
  // The room is the larger of capacity and receiver batch, not their sum: max(2, 5) = 5 of the six
  // items go in, where 2 + 5 would have taken all six.
  EXPECT_EQ(ch.TrySendSome(items), 5u);
  EXPECT_EQ(ch.Send(6, tok, std::chrono::steady_clock::now() + 5ms), ChanStatus::kTimeout);
  std::vector<int> got;
  // Asking for 8 with 5 queued returns the 5 at once instead of waiting for more.
  ASSERT_EQ(ch.RecvBatch(got, 8, tok), ChanStatus::kOk);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Chan, RendezvousSendReturnsOnlyOnceTaken) {
  Chan<int> ch(0);
  CancelToken tok;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.Send(7, tok), ChanStatus::kOk);
    sent = true;
  });
  // A slow machine can't fail the check below: a sender that has not started yet leaves the flag
  // false too.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  int v = 0;
  ASSERT_EQ(ch.Recv(v, tok), ChanStatus::kOk);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(v, 7);
}

TEST(Chan, RendezvousSendWithdrawsOnTimeout) {
  Chan<int> ch(0);
  CancelToken tok;
  EXPECT_EQ(ch.Send(1, tok, std::chrono::steady_clock::now() + 5ms), ChanStatus::kTimeout);
  // The timed-out value must leave the queue, or a later receiver would take an item whose sender
  // was told it did not go.
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Chan, CancellationWakesEveryWait) {
  Chan<int> empty(1), full(1);
  Chan<int> rendezvous(0);
  CancelToken tok;
  ASSERT_EQ(full.Send(1, tok), ChanStatus::kOk);
  std::vector<std::thread> waiters;
  std::atomic<int> cancelled{0};
  // Each thread adds 1 if its wait ended by cancellation, so the total of 4 proves that all of
  // them did.
  waiters.emplace_back([&] { int v; cancelled += empty.Recv(v, tok) == ChanStatus::kCancelled; });
  waiters.emplace_back([&] { cancelled += full.Send(2, tok) == ChanStatus::kCancelled; });
  waiters.emplace_back([&] { cancelled += rendezvous.Send(3, tok) == ChanStatus::kCancelled; });
  // SleepFor returns false when cancellation cuts it short, hence the negation.
  waiters.emplace_back([&] { cancelled += !tok.SleepFor(1h); });
  std::this_thread::sleep_for(20ms);
  tok.Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(cancelled.load(), 4);
}

// Close must end every kind of wait, whether or not the wait has a deadline.
TEST(Chan, CloseWakesEveryKindOfWait) {
  using Op = std::function<ChanStatus(Chan<int>&, const CancelToken&, Chan<int>::Deadline)>;
  struct Case {
    const char* name;
    size_t capacity;
    bool prefill;  // fill the queue first, so a send has to wait for room
    Op op;
  };
  const Case cases[] = {
      {"send on a full queue", 1, true, [](auto& ch, auto& tok, auto dl) { return ch.Send(2, tok, dl); }},
      {"batch send on a full queue", 1, true,
       [](auto& ch, auto& tok, auto) {
         // No deadline is passed on here, so both rounds of this case run the same wait.
         std::vector<int> items{2, 3};
         return ch.SendBatch(items, tok);
       }},
      {"recv on an empty queue", 1, false,
       [](auto& ch, auto& tok, auto dl) {
         int v = 0;
         return ch.Recv(v, tok, dl);
       }},
      {"batch recv on an empty queue", 4, false,
       [](auto& ch, auto& tok, auto dl) {
         std::vector<int> out;
         return ch.RecvBatch(out, 4, tok, dl);
       }},
      {"rendezvous send waiting to be taken", 0, false,
       [](auto& ch, auto& tok, auto dl) { return ch.Send(1, tok, dl); }},
  };
  for (const auto& c : cases) {
    for (const bool with_deadline : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_deadline ? ", with deadline" : ", without deadline"));
      Chan<int> ch(c.capacity);
      CancelToken tok;
      if (c.prefill) {
        ASSERT_EQ(ch.Send(1, tok), ChanStatus::kOk);
      }
      // One hour is far beyond the 10s allowed for waking, so an expiring deadline can't pass for
      // the effect of Close.
      const Chan<int>::Deadline deadline =
          with_deadline ? Chan<int>::Deadline(std::chrono::steady_clock::now() + 1h) : std::nullopt;
      // A thread can't be joined with a time limit; the future gives the test a bounded wait for
      // the result.
      std::promise<ChanStatus> result;
      auto got = result.get_future();
      std::thread waiter([&] { result.set_value(c.op(ch, tok, deadline)); });
      // Give the waiter time to go to sleep; a rendezvous sender shows it by its queued value.
      if (c.capacity == 0) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (ch.size() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      } else {
        std::this_thread::sleep_for(20ms);
      }
      ch.Close();
      const bool woke = got.wait_for(10s) == std::future_status::ready;
      if (!woke) tok.Cancel();  // release the waiter so the test can end
      waiter.join();
      EXPECT_TRUE(woke) << "Close did not end the wait";
      // A waiter released by the cancel above has already failed the test, so its status is not
      // compared as well.
      if (woke) {
        EXPECT_EQ(got.get(), ChanStatus::kClosed);
      }
      if (c.capacity == 0) {
        EXPECT_EQ(ch.size(), 0u) << "an unsent rendezvous value stays queued";
      }
    }
  }
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  CancelToken tok;
  ASSERT_EQ(ch.Send(1, tok), ChanStatus::kOk);
  ch.Close();
  // Close refuses new items at once, yet the 1 queued before it is still delivered before kClosed
  // appears.
  EXPECT_EQ(ch.Send(2, tok), ChanStatus::kClosed);
  int v = 0;
  EXPECT_EQ(ch.Recv(v, tok), ChanStatus::kOk);
  EXPECT_EQ(ch.Recv(v, tok), ChanStatus::kClosed);
}

TEST(Chan, BatchesMoveEverythingExactlyOnceUnderContention) {
  Chan<int> ch(64);
  CancelToken tok;
  constexpr int kProducers = 3, kPerProducer = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<int> batch;
      for (int i = 0; i < kPerProducer; ++i) {
        // The value encodes its producer: 45000 / 20000 = 2, so it came from producer 2 as its
        // item 5000.
        batch.push_back(p * kPerProducer + i);
        // The second condition flushes a short last batch. With 20000 items in hundreds the last
        // batch is full anyway, but other constants may leave a remainder.
        if (batch.size() == 100 || i + 1 == kPerProducer) {
          ASSERT_EQ(ch.SendBatch(batch, tok), ChanStatus::kOk);
          batch.clear();
        }
      }
    });
  }
  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> consumers;
  for (auto& out : got) {
    consumers.emplace_back([&] {
      // Batches are appended to the same vector without clearing, so it ends up holding all that
      // this consumer took, in order of arrival.
      while (ch.RecvBatch(out, 50, tok) == ChanStatus::kOk) {
      }
    });
  }
  for (auto& t : producers) t.join();
  // Close comes after the producers are joined, or their sends could end with kClosed, and before
  // the consumers are joined, since only kClosed ends their loops.
  ch.Close();
  for (auto& t : consumers) t.join();
  std::vector<char> seen(kProducers * kPerProducer, 0);
  for (const auto& out : got) {
    // Each producer's values arrive in order within one consumer.
    std::vector<int> last(kProducers, -1);
    for (int v : out) {
      ASSERT_FALSE(seen[v]) << v;
      seen[v] = 1;
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
  }
  // Duplicates were ruled out above, so a sum of 60000 marks means that no value was lost.
  EXPECT_EQ(std::accumulate(seen.begin(), seen.end(), 0), kProducers * kPerProducer);
}

TEST(CancelToken, ChildFollowsParentButNotTheReverse) {
  CancelToken parent;
  CancelToken child = parent.Child();
  CancelToken other = parent.Child();
  child.Cancel();
  EXPECT_FALSE(parent.Cancelled());
  parent.Cancel();
  EXPECT_TRUE(other.Cancelled());
}

TEST(Ticker, AdvancesByPeriodAndSkipsAheadWhenLate) {
  const auto t0 = std::chrono::steady_clock::now();
  Ticker t(100ms, t0);
  EXPECT_EQ(t.next(), t0 + 100ms);
  // The next tick stays on the 100ms grid: called at 120ms it is 200ms, not 220ms, so small delays
  // don't add up.
  t.Advance(t0 + 120ms);
  EXPECT_EQ(t.next(), t0 + 200ms);
  // The ticks missed up to 1s are dropped, not made up one by one.
  t.Advance(t0 + 1s);
  EXPECT_EQ(t.next(), t0 + 1s + 100ms);
}

}  // namespace
}  // namespace ferrow::sync
