// Merged waits: a receiver blocked on one channel wakes at once for another.

#include "sync/select.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace ferrow::sync {
namespace {

// Every way the side channel gets something ends the wait on the main
// channel (kTimeout, no items) long before its deadline, and the wake is
// spent: the next wait on main is an ordinary one.
TEST(SideWakesMain, SideItemsAndCloseEndTheWaitOnMain) {
  struct Case {
    const char* name;
    size_t side_capacity;
    bool before_link;  // the side item was there before the link existed
    bool close;        // the side channel is closed instead
  };
  const Case cases[] = {
      {"rendezvous send while waiting", 0, false, false},
      {"buffered send before the link", 1, true, false},
      {"close while waiting", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> main(4);
    Chan<std::string> side(c.side_capacity);
    CancelToken tok;
    if (c.before_link) {
      ASSERT_EQ(side.Send("early", tok), ChanStatus::kOk);
    }
    std::optional<SideWakesMain<int, std::string>> link;
    link.emplace(main, side);
    std::thread poke;
    if (!c.before_link) {
      poke = std::thread([&] {
        if (c.close) {
          side.Close();
        } else {
          EXPECT_EQ(side.Send("late", tok, std::chrono::steady_clock::now() + 30s), ChanStatus::kOk);
        }
      });
    }
    std::vector<int> got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(main.RecvBatch(got, 8, tok, start + 30s), ChanStatus::kTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(got.empty());
    // The side item is there when the wait ends.
    std::string s;
    if (!c.close) {
      EXPECT_EQ(side.TryRecv(s), ChanStatus::kOk);
    }
    if (poke.joinable()) poke.join();

    std::thread feed([&] { EXPECT_EQ(main.Send(5, tok), ChanStatus::kOk); });
    EXPECT_EQ(main.RecvBatch(got, 8, tok, std::chrono::steady_clock::now() + 30s), ChanStatus::kOk);
    EXPECT_EQ(got, std::vector<int>{5});
    feed.join();
  }
}

// A task held up sending to a full queue sees side's item at once: the wait
// for room ends with kTimeout and `sent` tells how much went; a later send
// sends the rest. An interrupt that finds room leaves that send alone.
TEST(SideWakesMain, SideItemsEndTheWaitForRoomOfTheSendQueuesGiven) {
  Chan<int> main(4);
  Chan<int> out(2);
  Chan<std::string> side(0);
  CancelToken tok;
  SideWakesMain<int, std::string, int> link(main, side, {&out});

  std::vector<int> items{1, 2, 3, 4, 5};
  size_t sent = 0;
  std::thread poke([&] {
    EXPECT_EQ(side.Send("error", tok, std::chrono::steady_clock::now() + 30s), ChanStatus::kOk);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(out.SendBatch(items, tok, &sent), ChanStatus::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(sent, 2u);
  std::string s;
  EXPECT_EQ(side.TryRecv(s), ChanStatus::kOk);
  poke.join();

  // Room again: the rest goes out in order, the next send is an ordinary one.
  std::vector<int> got;
  EXPECT_EQ(out.RecvBatch(got, 8, tok), ChanStatus::kOk);
  items.erase(items.begin(), items.begin() + 2);
  std::thread drain([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got.size() < 5 && std::chrono::steady_clock::now() < until) out.RecvBatch(got, 8, tok, until);
  });
  EXPECT_EQ(out.SendBatch(items, tok, &sent), ChanStatus::kOk);
  EXPECT_EQ(sent, 3u);
  drain.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

  // An interrupt while there is room is not spent on that send...
  out.InterruptSend();
  std::vector<int> one{6};
  EXPECT_EQ(out.SendBatch(one, tok, &sent), ChanStatus::kOk);
  // ...but ends the next wait for room at once (the task looks at side, finds
  // nothing and sends again).
  std::vector<int> more{7, 8};
  EXPECT_EQ(out.SendBatch(more, tok, &sent), ChanStatus::kTimeout);
  EXPECT_EQ(sent, 1u);
}

}  // namespace
}  // namespace ferrow::sync
