#include "eventbus/eventbus.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/status.h"
#include "eventbus/alert_message.h"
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
  Recorder(std::string name, std::vector<std::string>* log, std::mutex* mu) : name_(std::move(name)), log_(log), mu_(mu) {}

 protected:
  void Handle(const Event& event) override {
    std::lock_guard lock(*mu_);
    log_->push_back(name_ + ":" + event.Topic + ":" + std::any_cast<std::string>(event.Data));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
};

// Blocks in Publish until released, standing for a listener that does not take events.
class Stuck : public Listener {
 public:
  void Close() override { release_.Cancel(); }
  void Init() override { inits++; }
  void Publish(Event) override {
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
  std::vector<std::string> got;
  std::mutex mu;
  Center center;
  center.Register([&] { return std::make_unique<Recorder>("a", &got, &mu); }, {WithTopics({"t1"})});
  center.Register([&] { return std::make_unique<Recorder>("b", &got, &mu); },
                  {WithTopics({"t1"}), WithTopics({"t2"})});
  center.Start();
  ASSERT_TRUE(center.Publish(NewEvent("t1", std::string("x"))));
  ASSERT_TRUE(center.Publish(NewEvent("t2", std::string("y"))));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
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
    ASSERT_TRUE(center.Publish(NewEvent("nobody", std::string("lost"))));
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
  std::atomic<bool> result{true};
  std::thread publisher([&] {
    result = center.Publish(NewEvent("t", std::string("one too many")), token);
    returned = true;
  });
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
  auto* stuck = new Stuck;
  Center center(2);
  center.Register([&] { return std::unique_ptr<Listener>(stuck); }, {WithTopics({"t"})});
  center.Start();
  EXPECT_EQ(stuck->inits.load(), 1);
  ASSERT_TRUE(center.Publish(NewEvent("t", std::string("1"))));
  ASSERT_TRUE(WaitFor([&] { return stuck->taken.load() == 1; }));
  ASSERT_TRUE(center.Publish(NewEvent("t", std::string("2"))));
  ASSERT_TRUE(center.Publish(NewEvent("t", std::string("3"))));
  sync::CancelToken token;
  EXPECT_FALSE(center.Publish(NewEvent("t", std::string("4")), [&] {
    token.Cancel();
    return token;
  }()));
  center.Stop();
  EXPECT_EQ(stuck->taken.load(), 1);
}

TEST(EventBus, PipelinePayloadsKeepTheirTypes) {
  std::vector<Event> got;
  std::mutex mu;
  struct Keep : QueueListener {
    std::vector<Event>* out;
    std::mutex* mu;
    void Handle(const Event& e) override {
      std::lock_guard lock(*mu);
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
  center.Publish(NewEvent(kTopicAlert, alert::Message{"boom", {}}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  center.Stop();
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

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_TRUE(printed) << testing::TempDir::Read(file);
}

}  // namespace
}  // namespace ferrow::eventbus
