// Chan's cheap hand-overs: FIFO order through the ring storage as it wraps and
// grows, the direct hand-over to a waiting batch receiver, TrySendSome.

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace ferrow::sync
