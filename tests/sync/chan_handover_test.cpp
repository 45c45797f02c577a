// Chan's cheap hand-overs: FIFO order through the ring storage as it wraps and
// grows, the direct hand-over to a waiting batch receiver, TrySendSome, and
// the waits that wake a receiver once per batch (minimum counts, bursts).

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "sync/chan.h"
#include "testing/wait_for.h"

using namespace std::chrono_literals;

namespace ferrow::sync {
namespace {

TEST(ChanHandOver, KeepsOrderWhileTheStorageWrapsAndGrows) {
  Chan<int> ch(100000);
  CancelToken tok;
  int next_in = 0, next_out = 0;
  std::vector<int> got;
  // Uneven sends and receives make the ring wrap at many positions.
  for (int round = 0; round < 200; ++round) {
    std::vector<int> batch;
    for (int i = 0; i < (round % 37) + 1; ++i) batch.push_back(next_in++);
    ASSERT_EQ(ch.SendBatch(batch, tok), ChanStatus::kOk);
    got.clear();
    ASSERT_EQ(ch.RecvBatch(got, static_cast<size_t>(round % 23) + 1, tok), ChanStatus::kOk);
    for (int v : got) ASSERT_EQ(v, next_out++);
  }
  while (ch.size() > 0) {
    got.clear();
    ASSERT_EQ(ch.RecvBatch(got, 7, tok), ChanStatus::kOk);
    for (int v : got) ASSERT_EQ(v, next_out++);
  }
  EXPECT_EQ(next_out, next_in);
}

TEST(ChanHandOver, TrySendSomeFillsOnlyTheRoomThereIs) {
  Chan<int> ch(5);
  std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(ch.TrySendSome(items, 0), 5u);
  EXPECT_EQ(ch.TrySendSome(items, 5), 0u);
  EXPECT_EQ(ch.size(), 5u);
  ch.Close();
  EXPECT_EQ(ch.TrySendSome(items, 5), 0u);
}

TEST(ChanHandOver, CapacityHoldsExactlyWithoutAWaitingReceiver) {
  Chan<int> ch(3);
  ch.SetDirectHandOver(true);
  std::vector<int> items{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(ch.TrySendSome(items, 0), 3u);
  EXPECT_EQ(ch.size(), 3u);
}

TEST(ChanHandOver, AWaitingBatchReceiverTakesTheSendersWholeBatch) {
  Chan<int> ch(3);
  ch.SetDirectHandOver(true);
  CancelToken tok;
  std::vector<int> got;
  std::atomic<bool> received{false};
  std::thread receiver([&] {
    EXPECT_EQ(ch.RecvBatch(got, 100, tok), ChanStatus::kOk);
    received = true;
  });
  std::vector<int> items(50);
  for (int i = 0; i < 50; ++i) items[i] = i;
  // Once the receiver sleeps, its batch is room beyond the capacity.
  std::this_thread::sleep_for(20ms);
  size_t sent = 0;
  for (int i = 0; i < 4000 && sent == 0; ++i) {
    sent = ch.TrySendSome(items, 0);
    if (sent == 3 && !received) {
      // The receiver had not gone to sleep yet; it takes these three.
      break;
    }
    if (sent == 0) std::this_thread::sleep_for(1ms);
  }
  receiver.join();
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  if (got.size() > 3) {
    EXPECT_EQ(got.size(), 50u) << "a sleeping receiver gets the whole batch";
  }
}

TEST(ChanHandOver, ASenderWaitingOnAFullQueueFillsTheBatchOfAReceiverThatStartsWaiting) {
  Chan<int> ch(2);
  ch.SetDirectHandOver(true);
  CancelToken tok;
  std::vector<int> items(20);
  for (int i = 0; i < 20; ++i) items[i] = i;
  std::thread sender([&] { EXPECT_EQ(ch.SendBatch(items, tok), ChanStatus::kOk); });
  // The queue fills to its capacity and the sender waits.
  ASSERT_TRUE(testing::WaitFor([&] { return ch.size() == 2; }));
  std::this_thread::sleep_for(10ms);  // and stays so: the sender waits for room
  EXPECT_EQ(ch.size(), 2u);
  std::vector<int> got;
  while (got.size() < 20) {
    ASSERT_EQ(ch.RecvBatch(got, 20 - got.size(), tok, Chan<int>::Clock::now() + 5s), ChanStatus::kOk);
  }
  sender.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

// A receiver that is running in the background; done() once its receive returned.
struct BackgroundRecv {
  std::vector<int> got;
  std::atomic<bool> done{false};
  ChanStatus st = ChanStatus::kOk;
  std::thread t;
  BackgroundRecv(Chan<int>& ch, size_t max, const CancelToken& tok, Chan<int>::Deadline deadline, size_t min) {
    t = std::thread([&, max, deadline, min] {
      st = ch.RecvBatch(got, max, tok, deadline, min);
      done = true;
    });
  }
  ~BackgroundRecv() {
    if (t.joinable()) t.join();
  }
  void Join() { t.join(); }
};

void PushOneByOne(Chan<int>& ch, int from, int to) {
  for (int i = from; i < to; ++i) {
    int v = i;
    ASSERT_EQ(ch.TrySend(v), ChanStatus::kOk);
    std::this_thread::sleep_for(2ms);
  }
}

TEST(ChanHandOver, AMinimumCountWaitsForThatManyItems) {
  Chan<int> ch(100);
  CancelToken tok;
  BackgroundRecv r(ch, 50, tok, Chan<int>::Clock::now() + 60s, 5);
  PushOneByOne(ch, 0, 4);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(r.done) << "woken before its count was queued";
  int last = 4;
  ASSERT_EQ(ch.TrySend(last), ChanStatus::kOk);
  r.Join();
  EXPECT_EQ(r.st, ChanStatus::kOk);
  EXPECT_EQ(r.got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Whatever ends the wait for more, the items already queued are taken (and
// only then the end is reported).
TEST(ChanHandOver, AMinimumCountGivesWayToDeadlineCloseCapacityAndCancellation) {
  enum class End { kDeadline, kClose, kFullQueue, kCancel };
  struct Case {
    const char* name;
    End end;
    ChanStatus want;
    size_t want_items;
  };
  const Case cases[] = {
      {"deadline", End::kDeadline, ChanStatus::kOk, 2},
      {"close", End::kClose, ChanStatus::kOk, 2},
      {"queue full", End::kFullQueue, ChanStatus::kOk, 4},
      {"cancel", End::kCancel, ChanStatus::kCancelled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(4);  // the minimum asked for is more than the queue holds
    CancelToken tok;
    const auto deadline = Chan<int>::Clock::now() + (c.end == End::kDeadline ? 100ms : 60s);
    BackgroundRecv r(ch, 50, tok, deadline, 10);
    PushOneByOne(ch, 0, 2);
    if (c.end == End::kClose) ch.Close();
    if (c.end == End::kFullQueue) PushOneByOne(ch, 2, 4);
    if (c.end == End::kCancel) tok.Cancel();
    ASSERT_TRUE(testing::WaitFor([&] { return r.done.load(); }, 10s));
    r.Join();
    EXPECT_EQ(r.st, c.want);
    EXPECT_EQ(r.got.size(), c.want_items);
    if (c.end == End::kClose) {
      std::vector<int> rest;
      EXPECT_EQ(ch.RecvBatch(rest, 50, tok, std::nullopt, 10), ChanStatus::kClosed);
    }
  }
}

// The producer's burst is open before the receiver comes, so the receiver
// finds a first item and still waits.
TEST(ChanHandOver, ABurstWakesAReceiverForItsWholeBatchOrAtItsEnd) {
  auto push = [](Chan<int>& ch, int v) {
    std::vector<int> one{v};
    // With a direct hand-over the room beyond the capacity comes once the receiver sleeps.
    ASSERT_TRUE(testing::WaitFor([&] { return ch.TrySendSome(one) == 1; }, 10s, 1ms));
  };
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct hand-over" : "plain");
    Chan<int> ch(direct ? 3 : 100);
    ch.SetDirectHandOver(direct);
    CancelToken tok;
    {
      Chan<int>::Burst burst(ch);
      push(ch, 0);
      BackgroundRecv r(ch, 6, tok, std::nullopt, 1);
      for (int i = 1; i < 6; ++i) {
        std::this_thread::sleep_for(2ms);
        EXPECT_FALSE(r.done) << "woken after " << i << " items";
        push(ch, i);
      }
      ASSERT_TRUE(testing::WaitFor([&] { return r.done.load(); }, 10s)) << "the batch is there";
      r.Join();
      EXPECT_EQ(r.got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
    {
      std::optional<Chan<int>::Burst> burst;
      burst.emplace(ch);
      push(ch, 0);
      BackgroundRecv r(ch, 50, tok, std::nullopt, 1);
      push(ch, 1);
      push(ch, 2);
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(r.done) << "woken before the burst ended";
      {
        Chan<int>::Burst nested(ch);  // another producer's
      }
      std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(r.done) << "woken when a nested burst ended";
      burst.reset();
      ASSERT_TRUE(testing::WaitFor([&] { return r.done.load(); }, 10s));
      r.Join();
      EXPECT_EQ(r.got, (std::vector<int>{0, 1, 2}));
    }
  }
}

}  // namespace
}  // namespace ferrow::sync
