/*
 * Feeds a RunnerStatus input and output statuses with chosen timestamps and checks the per-key
 * figures it builds from them: speed, size, position, and bytes sent or failed. Publishing only
 * hands a status over, so a test has to wait until it has been applied before it reads a figure.
 * Speeds need one more step, a calculation, which most tests here trigger by hand and one leaves
 * to the ticker. The last test sends the same statuses through the event bus and its listeners.
 */
#include "monitor/status/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventbus/eventbus.h"
#include "log/log.h"
#include "monitor/status/listeners.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

using namespace std::chrono_literals;

namespace ferrow::monitor::status {
namespace {

using ferrow::testing::WaitFor;

// Statuses carry times relative to this fixed point, so expected speeds follow from the test data
// and not from how fast the test runs.
const runtime::WallClock::time_point kT0 = runtime::WallClock::time_point(std::chrono::seconds(1'700'000'000));

// Batch comes before size here, unlike in InputStatus, so that size and offset can default to -1,
// which leaves the stored figure alone.
runtime::InputStatus In(const std::string& key, std::chrono::milliseconds at, int64_t batch, int64_t size = -1,
                        int64_t offset = -1) {
  return runtime::InputStatus{key, size, batch, kT0 + at, offset};
}

runtime::OutputStatus Out(const std::string& key, std::chrono::milliseconds at, int64_t size, bool ok) {
  return runtime::OutputStatus{key, size, ok, kT0 + at};
}

// A started status whose own calculation never fires during a test.
struct StatusFixture {
  RunnerStatus status{Settings{std::chrono::hours(1), 100}};
  StatusFixture() { status.Start(); }

  // The status task takes a status before applying it: wait until it applied
  // everything by publishing a marker status and waiting for its figure.
  void Sync() {
    // The counter is shared by all fixtures, so each call waits for a key not seen before; a
    // reused key would already be present and end the wait at once. The marker also takes up an
    // entry in the input metrics, which matters to a test that counts keys.
    static int n = 0;
    const std::string key = "sync-" + std::to_string(++n);
    ASSERT_TRUE(status.PublishInputStatus(In(key, 0ms, 0, 1)));
    ASSERT_TRUE(WaitFor([&] { return status.GetInputMetrics().Peek(key).has_value(); }));
  }
  // Gives nullptr for a key that is not held, which is how the tests see that a key was dropped.
  std::shared_ptr<MetricInfo> Input(const std::string& key) {
    auto m = status.GetInputMetrics().Peek(key);
    return m ? *m : nullptr;
  }
  std::shared_ptr<MetricInfo> Output(const std::string& key) {
    auto m = status.GetOutputMetrics().Peek(key);
    return m ? *m : nullptr;
  }
};

// Speed is the window's bytes divided by the seconds from the previous window's last status to
// this window's last one. The first window has no predecessor and starts at its own first status.
TEST(ThroughputStatus, SpeedCoversTheSpanBetweenLastStatusesOfConsecutiveWindows) {
  struct Step {
    std::vector<std::pair<std::chrono::milliseconds, int64_t>> statuses;  // time, bytes
    double want_speed;  // after the calculation that follows the statuses
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // First case: 1000 + 3000 + 4000 bytes over 4 s give 2000. Third case: 200 bytes over 1 s give
  // 200, then 1000 bytes over the 2 s from 1000ms to 3000ms give 500. In the zero-span case the
  // 7777 bytes are not carried over, so the last window is 300 bytes over 1 s.
  const Case cases[] = {
      {"first window counts the bytes of the status that opened it", {{{{0ms, 1000}, {2000ms, 3000}, {4000ms, 4000}}, 2000}}},
      {"a single status ever never gets a speed", {{{{0ms, 5000}}, 0}}},
      {"next window starts at the last status of the previous one",
       {{{{0ms, 100}, {1000ms, 100}}, 200}, {{{3000ms, 1000}}, 500}}},
      {"an idle key keeps its last speed", {{{{0ms, 100}, {500ms, 400}}, 1000}, {{}, 1000}}},
      {"a window of zero span keeps the previous speed and drops its bytes",
       {{{{0ms, 100}, {1000ms, 100}}, 200}, {{{1000ms, 7777}}, 200}, {{{2000ms, 300}}, 300}}},
      {"fractions of a second count", {{{{0ms, 0}, {250ms, 1000}}, 4000}}},
  };
  for (const auto& c : cases) {
    StatusFixture f;
    for (const auto& step : c.steps) {
      for (const auto& [at, bytes] : step.statuses) ASSERT_TRUE(f.status.PublishInputStatus(In("file.log", at, bytes)));
      for (const auto& [at, bytes] : step.statuses) {
        ASSERT_TRUE(f.status.PublishOutputStatus(Out("r_sender_0", at, bytes, true)));
      }
      // Without the wait, statuses still on their way would miss this calculation and count in the
      // next window.
      f.Sync();
      f.status.Calculate();
      // A step without statuses is still checked once the key exists; this is what tests the idle
      // key.
      if (!step.statuses.empty() || f.Input("file.log")) {
        ASSERT_NE(f.Input("file.log"), nullptr) << c.what;
        EXPECT_DOUBLE_EQ(f.Input("file.log")->ReaderSpeedKB.load(), step.want_speed) << c.what;
        EXPECT_DOUBLE_EQ(f.Output("r_sender_0")->SenderSpeedKB.load(), step.want_speed) << c.what;
      }
    }
  }
}

TEST(ThroughputStatus, SizeAndOffsetOfMinusOneLeaveTheFigureAlone) {
  StatusFixture f;
  ASSERT_TRUE(f.status.PublishInputStatus(In("topic_t_partition_0", 0ms, 0, 1000, 10)));
  // Size is -1 and offset 42, so only the position moves; the report below does the reverse.
  ASSERT_TRUE(f.status.PublishInputStatus(In("topic_t_partition_0", 1ms, 0, -1, 42)));  // per-record position
  f.Sync();
  EXPECT_EQ(f.Input("topic_t_partition_0")->HasReadSize.load(), 42);
  EXPECT_EQ(f.Input("topic_t_partition_0")->Size.load(), 1000);
  ASSERT_TRUE(f.status.PublishInputStatus(In("topic_t_partition_0", 2ms, 0, 900, -1)));  // end offset report
  f.Sync();
  EXPECT_EQ(f.Input("topic_t_partition_0")->Size.load(), 900);
  EXPECT_EQ(f.Input("topic_t_partition_0")->HasReadSize.load(), 42);
}

TEST(ThroughputStatus, SenderFiguresSplitDeliveredAndFailedBytes) {
  StatusFixture f;
  ASSERT_TRUE(f.status.PublishOutputStatus(Out("r_sender_1", 0ms, 500, false)));
  ASSERT_TRUE(f.status.PublishOutputStatus(Out("r_sender_1", 1ms, 1200, true)));
  ASSERT_TRUE(f.status.PublishOutputStatus(Out("r_sender_1", 2ms, 300, true)));
  f.Sync();
  auto m = f.Output("r_sender_1");
  ASSERT_NE(m, nullptr);
  // 1200 + 300 delivered; the failed 500 are counted apart and not included.
  EXPECT_EQ(m->HasSendSize.load(), 1500);
  EXPECT_EQ(m->HasFailedSendSize.load(), 500);
}

TEST(ThroughputStatus, KeepsTheHundredMostRecentlyUsedKeys) {
  StatusFixture f;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.status.PublishInputStatus(In("k" + std::to_string(i), 0ms, 10, 100, 5)));
  // Touch k0 so that k1 is now the least recently used.
  ASSERT_TRUE(f.status.PublishInputStatus(In("k0", 1ms, 10, 100, 7)));
  ASSERT_TRUE(f.status.PublishInputStatus(In("k100", 1ms, 10, 100, 5)));  // the 101st key
  // Waits for the key itself instead of calling Sync, whose marker key would push out one more
  // entry.
  ASSERT_TRUE(WaitFor([&] { return f.Input("k100") != nullptr; }));
  EXPECT_EQ(f.status.GetInputMetrics().Len(), 100u);
  EXPECT_EQ(f.Input("k1"), nullptr) << "least recently used key dropped";
  ASSERT_NE(f.Input("k0"), nullptr);
  EXPECT_EQ(f.Input("k0")->HasReadSize.load(), 7);

  // A dropped key starts again from zero.
  ASSERT_TRUE(f.status.PublishInputStatus(In("k1", 2ms, 10, -1, -1)));
  ASSERT_TRUE(WaitFor([&] { return f.Input("k1") != nullptr; }));
  // The new status brings -1 for both figures, so anything but zero would have survived from the
  // dropped entry.
  EXPECT_EQ(f.Input("k1")->HasReadSize.load(), 0);
  EXPECT_EQ(f.Input("k1")->Size.load(), 0);
}

TEST(ThroughputStatus, CalculatesOnItsOwnTickerAndStopReleasesPublishers) {
  RunnerStatus status(Settings{20ms, 100});
  status.Start();
  ASSERT_TRUE(status.PublishInputStatus(In("a", 0ms, 1000)));
  ASSERT_TRUE(status.PublishInputStatus(In("a", 1000ms, 1000)));
  // 2000 bytes over a span of 1 s. An idle key keeps its last speed, so later ticks cannot take
  // the value away before the poll sees it.
  ASSERT_TRUE(WaitFor([&] {
    auto m = status.GetInputMetrics().Peek("a");
    return m && (*m)->ReaderSpeedKB.load() == 2000;
  }));
  status.Stop();
  EXPECT_FALSE(status.PublishInputStatus(In("a", 2000ms, 1)));
  EXPECT_FALSE(status.PublishOutputStatus(Out("a", 2000ms, 1, true)));
}

TEST(ThroughputStatus, BusListenersForwardStatusesAndDropOtherData) {
  testing::TempDir dir;
  log::Settings s;
  s.filename = (dir / "status.log").string();
  log::Install(log::New(s));
  {
    RunnerStatus status(Settings{std::chrono::hours(1), 100});
    status.Start();
    eventbus::Center center;
    RegisterListeners(center, status);
    center.Start();
    // The wrong payloads go first on each topic, so a listener that gave up on one would never
    // forward the status after it.
    ASSERT_TRUE(center.Publish(eventbus::NewEvent(eventbus::kTopicRuntimeReader, std::string("not a status"))));
    ASSERT_TRUE(center.Publish(eventbus::NewEvent(eventbus::kTopicRuntimeSender, 42)));
    ASSERT_TRUE(center.Publish(eventbus::NewEvent(eventbus::kTopicRuntimeReader, In("x.log", 0ms, 10, 900, 300))));
    ASSERT_TRUE(center.Publish(eventbus::NewEvent(eventbus::kTopicRuntimeSender, Out("r_sender_0", 0ms, 64, true))));
    // Both figures are polled together because the two topics need not be handled at the same
    // moment.
    ASSERT_TRUE(WaitFor([&] {
      auto in = status.GetInputMetrics().Peek("x.log");
      auto out = status.GetOutputMetrics().Peek("r_sender_0");
      return in && (*in)->HasReadSize.load() == 300 && out && (*out)->HasSendSize.load() == 64;
    }));
    center.Stop();
  }
  // Later tests must not go on logging to this test's file.
  log::Install(nullptr);
  const auto text = testing::TempDir::Read(s.filename);
  EXPECT_NE(text.find("listener: runtimeReader receive wrong data"), std::string::npos);
  EXPECT_NE(text.find("listener: runtimeSender receive wrong data"), std::string::npos);
}

}  // namespace
}  // namespace ferrow::monitor::status
