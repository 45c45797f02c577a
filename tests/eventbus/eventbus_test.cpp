/*
 * Drives the event bus through its public calls: factories register listeners for topics, events
 * are published into a bounded queue, and what the listeners receive is compared with what was
 * sent. Most tests keep a result vector and a mutex on the stack and lend both to a listener,
 * since delivery happens on other threads; the test waits for the expected number of entries
 * before it looks at them. Tests that need a full queue either leave the center unstarted or block
 * its listener. Text shortening and alert rate limiting are checked directly, without a center and
 * without real waiting.
 */
#include "eventbus/eventbus.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/status.h"
#include "eventbus/alert_message.h"
#include "eventbus/alert_rate_limit.h"
#include "eventbus/listener/example.h"
#include "log/log.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

using namespace std::chrono_literals;

namespace ferrow::eventbus {
namespace {

using ferrow::testing::WaitFor;

// Records "<name>:<payload>" for every event it handles, optionally holding
// each event until released.
class Recorder : public QueueListener {
 public:
  // Neither pointer is owned: the vector and the mutex must outlive the center that holds this
  // listener.
  Recorder(std::string name, std::vector<std::string>* log, std::mutex* mu) : name_(std::move(name)), log_(log), mu_(mu) {}

  // Recorded once the listener has taken the event: each listener handles
  // on its own thread, so the order of handling says nothing about the bus.
  void Publish(Event event) override {
    // Built before the event is moved away on the next line. The cast throws std::bad_any_cast
    // unless the payload is exactly a std::string, so this listener suits only events with string
    // data.
    std::string entry = name_ + ":" + event.Topic + ":" + std::any_cast<std::string>(event.Data);
    QueueListener::Publish(std::move(event));
    // Taken after the base class has the event, so the shared mutex is not held during a hand-over
    // that may have to wait.
    std::lock_guard lock(*mu_);
    log_->push_back(std::move(entry));
  }

 protected:
  void Handle(const Event&) override {}

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
};

// Blocks in Publish until released, standing for a listener that does not take events.
class Stuck : public Listener {
 public:
  // Wakes a Publish that is still sleeping; without it, stopping the center could wait as long as
  // the hour given there.
  void Close() override { release_.Cancel(); }
  void Init() override { inits++; }
  void Publish(Event) override {
    // Counted before the sleep, so a test that sees the count rise knows the calling thread is
    // already inside this call.
    taken++;
    release_.SleepFor(1h);
  }
  void Start() override {}
  std::atomic<int> inits{0};
  std::atomic<int> taken{0};

 private:
  sync::CancelToken release_;
};

TEST(EventBus, DeliversToListenersOfTheTopicInRegistrationOrder) {
  // Declared before the center, so they are destroyed after it and the listeners' pointers stay
  // valid.
  std::vector<std::string> got;
  std::mutex mu;
  Center center;
  center.Register([&] { return std::make_unique<Recorder>("a", &got, &mu); }, {WithTopics({"t1"})});
  // Two topic options add up instead of the second replacing the first: "b" receives both x and y.
  center.Register([&] { return std::make_unique<Recorder>("b", &got, &mu); },
                  {WithTopics({"t1"}), WithTopics({"t2"})});
  center.Start();
  ASSERT_TRUE(center.Publish(NewEvent("t1", std::string("x"))));
  ASSERT_TRUE(center.Publish(NewEvent("t2", std::string("y"))));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  // Called before the mutex is taken: Recorder::Publish needs the same mutex, so stopping while
  // holding it could deadlock.
  center.Stop();
  // "b" only receives x after "a" took it; y goes only to "b".
  std::lock_guard lock(mu);
  EXPECT_EQ(got[0], "a:t1:x");
  EXPECT_EQ(got[1], "b:t1:x");
  EXPECT_EQ(got[2], "b:t2:y");
}

TEST(EventBus, UnknownTopicIsLoggedAndDropped) {
  testing::TempDir dir;
  log::Settings s;
  s.filename = (dir / "bus.log").string();
  log::Install(log::New(s));
  std::vector<std::string> got;
  std::mutex mu;
  {
    Center center;
    center.Register([&] { return std::make_unique<Recorder>("a", &got, &mu); }, {WithTopics({"known"})});
    center.Start();
    // Publishing succeeds even though no listener has this topic: the result says that the event
    // was queued, not that it was delivered.
    ASSERT_TRUE(center.Publish(NewEvent("nobody", std::string("lost"))));
    // Also serves as a marker: it is queued behind the unknown one, so once it is recorded, the
    // bus has already dealt with "nobody".
    ASSERT_TRUE(center.Publish(NewEvent("known", std::string("kept"))));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return got.size() == 1;
    }));
  }
  log::Install(nullptr);
  EXPECT_EQ(got[0], "a:known:kept");
  EXPECT_NE(testing::TempDir::Read(s.filename).find("topic is not found: nobody"), std::string::npos);
}

TEST(EventBus, PublishWaitsOnceTheQueueIsFullAndGivesUpOnCancel) {
  Center center;  // not started: nothing takes events
  for (size_t i = 0; i < kEventQueueCapacity; ++i) ASSERT_TRUE(center.Publish(NewEvent("t", std::string("e"))));
  EXPECT_EQ(center.Pending(), kEventQueueCapacity);

  sync::CancelToken token;
  std::atomic<bool> returned{false};
  // Starts as true so that the false expected below can only come from Publish.
  std::atomic<bool> result{true};
  std::thread publisher([&] {
    result = center.Publish(NewEvent("t", std::string("one too many")), token);
    returned = true;
  });
  // Gives the publisher time to reach the full queue. A slow machine cannot make the next check
  // fail, since nothing makes room in the meantime.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  token.Cancel();
  publisher.join();
  EXPECT_FALSE(result.load());

  // Stop ends a publisher that waits without a token of its own.
  std::thread waiter([&] { result = center.Publish(NewEvent("t", std::string("late"))); });
  std::this_thread::sleep_for(20ms);
  center.Stop();
  waiter.join();
  EXPECT_FALSE(result.load());
}

TEST(EventBus, StuckListenerStallsDispatchAndStopStillEnds) {
  // The center takes ownership through the factory below; this raw pointer is kept to read the
  // counters, also after Stop, so the listener must live as long as the center.
  auto* stuck = new Stuck;
  // With room for two, event 1 is taken out and blocks the dispatch, 2 and 3 fill the queue, and 4
  // finds no room.
  Center center(2);
  center.Register([&] { return std::unique_ptr<Listener>(stuck); }, {WithTopics({"t"})});
  center.Start();
  EXPECT_EQ(stuck->inits.load(), 1);
  ASSERT_TRUE(center.Publish(NewEvent("t", std::string("1"))));
  ASSERT_TRUE(WaitFor([&] { return stuck->taken.load() == 1; }));
  ASSERT_TRUE(center.Publish(NewEvent("t", std::string("2"))));
  ASSERT_TRUE(center.Publish(NewEvent("t", std::string("3"))));
  sync::CancelToken token;
  // The lambda runs before the call, so Publish gets a token that is already cancelled and returns
  // false instead of waiting for room that never comes.
  EXPECT_FALSE(center.Publish(NewEvent("t", std::string("4")), [&] {
    token.Cancel();
    return token;
  }()));
  center.Stop();
  // Events 2 and 3 were still queued at Stop and are not handed over on the way out.
  EXPECT_EQ(stuck->taken.load(), 1);
}

TEST(EventBus, StatusEventsThatKeepComingAreGatheredAndAnAlertTakesThemAlong) {
  std::vector<std::string> got;
  std::mutex mu;
  struct Keep : QueueListener {
    std::vector<std::string>* out;
    std::mutex* mu;
    void Handle(const Event& e) override {
      std::string what = e.Topic;
      // The pointer form of any_cast gives null on another type instead of throwing, so an alert
      // is recorded by its topic alone.
      if (const auto* s = std::any_cast<runtime::OutputStatus>(&e.Data)) what += ":" + s->index;
      std::lock_guard lock(*mu);
      out->push_back(what);
    }
  };
  Center center(kEventQueueCapacity, {}, 30s);  // a window no test waits for
  center.Register(
      [&] {
        auto k = std::make_unique<Keep>();
        k->out = &got;
        k->mu = &mu;
        return k;
      },
      {WithTopics({std::string(kTopicRuntimeSender), std::string(kTopicAlert)})});
  center.Start();
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  // The first status after a quiet spell goes at once.
  ASSERT_TRUE(center.Publish(NewEvent(kTopicRuntimeSender, runtime::NewOutputStatus("s1", 1, true))));
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  // The next ones wait for the window...
  ASSERT_TRUE(center.Publish(NewEvent(kTopicRuntimeSender, runtime::NewOutputStatus("s2", 1, true))));
  ASSERT_TRUE(center.Publish(NewEvent(kTopicRuntimeSender, runtime::NewOutputStatus("s3", 1, true))));
  // Far shorter than the 30 s window, yet long enough for a status sent without gathering to show
  // up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 1u);
  // ...which an alert ends: everything queued goes, in order.
  ASSERT_TRUE(center.PublishAlert("app1", "send error", "boom"));
  ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
  center.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"runtimeSender:s1", "runtimeSender:s2", "runtimeSender:s3", "alertTopic"}));
}

TEST(EventBus, PipelinePayloadsKeepTheirTypes) {
  std::vector<Event> got;
  std::mutex mu;
  struct Keep : QueueListener {
    std::vector<Event>* out;
    std::mutex* mu;
    void Handle(const Event& e) override {
      std::lock_guard lock(*mu);
      // Copies the event, because the handler only has a reference to it; the payload is unpacked
      // after the center has stopped.
      out->push_back(e);
    }
  };
  Center center;
  center.Register(
      [&] {
        auto k = std::make_unique<Keep>();
        k->out = &got;
        k->mu = &mu;
        return k;
      },
      {WithTopics({std::string(kTopicRuntimeReader), std::string(kTopicRuntimeSender), std::string(kTopicAlert)})});
  center.Start();
  center.Publish(NewEvent(kTopicRuntimeReader, runtime::NewInputStatus("a.log", 900, 100, 450)));
  center.Publish(NewEvent(kTopicRuntimeSender, runtime::NewOutputStatus("app_sender_0", 500, false)));
  center.Publish(NewEvent(kTopicAlert, alert::Message{"boom", {}, {}, {}}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  center.Stop();
  // any_cast demands the exact stored type and throws otherwise, so these casts are themselves the
  // check that the bus passes payloads on unchanged.
  auto in = std::any_cast<runtime::InputStatus>(got[0].Data);
  EXPECT_EQ(in.index, "a.log");
  EXPECT_EQ(in.size, 900);
  EXPECT_EQ(in.batchSize, 100);
  EXPECT_EQ(in.offset, 450);
  auto out = std::any_cast<runtime::OutputStatus>(got[1].Data);
  EXPECT_EQ(out.index, "app_sender_0");
  EXPECT_FALSE(out.success);
  EXPECT_EQ(std::any_cast<alert::Message>(got[2].Data).String(), "boom");
}

TEST(EventBus, ExampleListenerPrintsTheData) {
  // Standard output goes to a file the test can read while the listener runs.
  testing::TempDir dir;
  const auto file = dir / "stdout";
  // Empties the stdio buffer first; otherwise text printed earlier would end up in the file and
  // spoil the exact comparison.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);

  Center center;
  listener::RegisterExample(center);
  center.Start();
  center.Publish(NewEvent(kTopicExample, std::string("hello bus")));
  center.Publish(NewEvent(kTopicExample, int64_t{42}));
  const bool printed = WaitFor([&] { return testing::TempDir::Read(file) == "hello bus\n42\n"; });
  center.Stop();

  // Anything still buffered must go to the file before the real output is put back.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Checked only now, so that a failure message reaches the real standard output and not the file.
  EXPECT_TRUE(printed) << testing::TempDir::Read(file);
}

TEST(Shorten, CutsLongTextBeforeAUtf8SequenceAndSaysHowLongItWas) {
  const std::string zhong = "中";  // three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    std::string want;
  };
  // The limit counts bytes of kept text, without the added suffix. "ab中x" has 6 bytes: a limit of
  // 3 falls inside the character and backs up to 2, while 5 falls right behind it. With ten stray
  // continuation bytes the cut backs up from 5 to 2 and no further, as a UTF-8 character has at
  // most three of them.
  const Case cases[] = {
      {"short", "abc", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"ascii", "abcdefgh", 5, "abcde…(8 bytes)"},
      {"cut inside a 3-byte sequence", "ab" + zhong + "x", 3, "ab…(6 bytes)"},
      {"cut right after a sequence", "ab" + zhong + "x", 5, "ab" + zhong + "…(6 bytes)"},
      {"cut inside a 4-byte sequence", "a" + face + face, 7, "a" + face + "…(9 bytes)"},
      {"stray continuation bytes are cut like any byte", std::string(10, '\x80'), 5,
       std::string(2, '\x80') + "…(10 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(alert::Shorten(c.text, c.max), c.want) << c.what;
  // Without a second argument the limit is 512 bytes.
  EXPECT_EQ(alert::Shorten(std::string(600, 'x')).size(), 512 + std::string("…(600 bytes)").size());
}

TEST(AlertRateLimit, LetsAFewThroughPerWindowAndSummarisesTheRest) {
  using Clock = AlertRateLimit::Clock;
  using V = AlertRateLimit::Verdict;
  AlertRateLimit limit({3, std::chrono::seconds(60)});
  // Times are passed in, so whole windows go by without sleeping.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);

  std::vector<V> got;
  for (int i = 0; i < 6; ++i) got.push_back(limit.Admit("app1", "rejected line", t0 + std::chrono::seconds(i)));
  // Three pass, the fourth is marked as the first one held, and the last two are merely held:
  // three held in all, which the summary reports as "3 more".
  EXPECT_EQ(got, (std::vector<V>{V::kSend, V::kSend, V::kSend, V::kHoldFirst, V::kHold, V::kHold}));
  // Another kind and another source have windows of their own.
  EXPECT_EQ(limit.Admit("app1", "send error", t0 + std::chrono::seconds(10)), V::kSend);
  EXPECT_EQ(limit.Admit("app2", "rejected line", t0 + std::chrono::seconds(10)), V::kSend);

  // The window runs from its first alert at t0. The two opened at 10 s held nothing back, so they
  // yield no summary and leave nothing due afterwards.
  ASSERT_EQ(limit.NextDue(), t0 + std::chrono::seconds(60));
  EXPECT_TRUE(limit.TakeDue(t0 + std::chrono::seconds(59)).empty());
  auto due = limit.TakeDue(t0 + std::chrono::seconds(60));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(AlertRateLimit::SummaryText(due[0]), "app1: rejected line … and 3 more");
  EXPECT_TRUE(limit.TakeDue(t0 + std::chrono::seconds(61)).empty()) << "each summary once";
  EXPECT_EQ(limit.NextDue(), std::nullopt);

  // A new window lets alerts through again; one that ends while a late alert
  // reopens it still yields its summary.
  const auto t1 = t0 + std::chrono::seconds(120);
  for (int i = 0; i < 5; ++i) limit.Admit("app1", "rejected line", t1);
  // Of the five alerts at t1, three passed and two were held. This one comes after that window's
  // end and opens a new one, while the old summary stays pending.
  EXPECT_EQ(limit.Admit("app1", "rejected line", t1 + std::chrono::seconds(61)), V::kSend);
  // The earliest possible time means that a summary is overdue and can be taken at once.
  ASSERT_EQ(limit.NextDue(), Clock::time_point::min());
  due = limit.TakeDue(t1 + std::chrono::seconds(61));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].held, 2);
}

// Alerts are raised on the data path: with nothing taking events they are
// dropped at once instead of waiting, and the number dropped arrives as an
// alert once the queue has room again. Summaries go out when their window ends.
TEST(EventBus, AlertsNeverWaitAndReportWhatTheyDroppedAndHeldBack) {
  std::vector<std::string> got;
  std::mutex mu;
  struct Keep : QueueListener {
    std::vector<std::string>* out;
    std::mutex* mu;
    void Handle(const Event& e) override {
      const auto& m = std::any_cast<const alert::Message&>(e.Data);
      std::lock_guard lock(*mu);
      out->push_back(m.source + "|" + m.kind + "|" + m.Msg);
    }
  };
  // Of eight alerts, 0 to 3 fill the queue of four, 4 and 5 are within the limit of six but find
  // it full and are dropped, and 6 and 7 exceed the limit and are held back. That makes six
  // deliveries: four lines, one notice of 2 dropped and one summary of 2 held.
  Center center(4, AlertLimitSettings{6, 1s});
  center.Register(
      [&] {
        auto k = std::make_unique<Keep>();
        k->out = &got;
        k->mu = &mu;
        return k;
      },
      {WithTopics({std::string(kTopicAlert)})});

  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> queued;
  for (int i = 0; i < 8; ++i) queued.push_back(center.PublishAlert("app1", "rejected line", "line " + std::to_string(i)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(queued, (std::vector<bool>{true, true, true, true, false, false, false, false}));

  center.Start();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 6;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0], "app1|rejected line|line 0");
    EXPECT_EQ(got[3], "app1|rejected line|line 3");
    // Which of the two comes first depends on how long the start took.
    EXPECT_EQ(std::set<std::string>(got.begin() + 4, got.end()),
              (std::set<std::string>{"alerts|dropped|2 alerts dropped: the event queue was full",
                                     "app1|rejected line|app1: rejected line … and 2 more"}));
  }
  // Leaves time for a repeated notice or summary to arrive, which would raise the count above six.
  std::this_thread::sleep_for(400ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), 6u);
}

}  // namespace
}  // namespace ferrow::eventbus
