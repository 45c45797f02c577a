// Runners with a real parser plugin delivering to a receiver on loopback.

#include <gtest/gtest.h>

#include <map>

#include "harness.h"
#include "plugin/parser/plugin.h"
#include "plugin_fixture.h"
#include "testing/log_capture.h"

namespace ferrow::runner {
namespace {

using namespace testrig;
using plugin::testfix::ChildPids;
using plugin::testfix::kFake;
using plugin::testfix::kGo;

class PluginRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpProcess();
    BusLog::Get().Clear();
    plugin::Settings ps = plugin::testfix::Quick(root_);
    ps.alert = [](std::string text) { eventbus::PublishAlert("app1", "plugin restart", std::move(text)); };
    RegisterParserFactory([ps](const configurations::DataSourceConfig& ds) {
      return plugin::parser::NewPlugin(*ds.parser, ps);
    });
  }
  void TearDown() override {
    token_.Cancel();
    runner::Stop();
    RegisterParserFactory(nullptr);
    // The transporter's stop leaves no plugin program and no socket behind.
    EXPECT_TRUE(ChildPids().empty());
    EXPECT_TRUE(plugin::testfix::Empty(root_));
  }

  // Keep the runner in a local declared after the input and the receiver:
  // it must stop before they go away.
  std::unique_ptr<Runner> Start(const configurations::DataSourceConfig& ds, FedInput& in) {
    Settings s;
    s.sender_tick = 10ms;
    s.input = in.Factory();
    s.station.retry_interval = 20ms;
    auto r = std::make_unique<Runner>(s);
    auto st = r->Run(token_, ds, (dir_ / "meta").string());
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().message);
    return r;
  }

  // A qv source parsed by `cmd`.
  configurations::DataSourceConfig Source(const InProcessReceiver& rcv, const std::string& cmd,
                                          nlohmann::json extra = {}) {
    extra["parser"] = {{"cmd", cmd},
                       {"split", true},
                       {"hand_shake",
                        {{"protocol_version", 1}, {"magic_cookie_key", "FERROW_PLUGIN"}, {"magic_cookie_value", "parser"}}}};
    if (!extra.contains("interval_seconds")) extra["interval_seconds"] = 1;
    return QvSource(rcv.url(), extra);
  }

  static std::string UsersLine(const std::vector<std::string>& users, int seq, bool crash = false) {
    nlohmann::json j = {{"users", users}, {"seq", seq}};
    if (crash) j["crash"] = true;
    return j.dump();
  }

  // (user, seq) -> how often the receiver stored it.
  static std::map<std::pair<std::string, int>, int> Events(const InProcessReceiver& rcv) {
    std::map<std::pair<std::string, int>, int> out;
    for (const auto& rec : rcv.Records("app1")) {
      const auto j = nlohmann::json::parse(rec);
      out[{j["#account_id"].get<std::string>(), j["properties"]["seq"].get<int>()}]++;
    }
    return out;
  }

  static void ExpectEachOnce(const InProcessReceiver& rcv, int lines, int users) {
    const auto events = Events(rcv);
    EXPECT_EQ(events.size(), static_cast<size_t>(lines * users));
    for (const auto& [k, n] : events) EXPECT_EQ(n, 1) << k.first << " " << k.second;
  }

  testing::TempDir root_;  // plugin directories
  testing::TempDir dir_;
  sync::CancelToken token_;
};

// Every line becomes three events for three users, spread over three senders:
// each arrives once and every range is committed.
TEST_F(PluginRunnerTest, SplitLinesAreDeliveredOnceAndCommitted) {
  SKIP_WITHOUT_GO();
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto r = Start(Source(rcv, kGo + " parse", {{"batch", 7}}), in);
  const int n = 300;
  for (int i = 0; i < n; ++i) in.Line("/logs/a.log", UsersLine({"u1", "u2", "u3"}, i));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 3 * n; })) << rcv.Stats().dump();
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/a.log") == in.Position("/logs/a.log"); }));
  ExpectEachOnce(rcv, n, 3);
}

// One line, two pieces for two senders; the receiver holds the second
// request. The sender of the first piece flushes at the interval without more
// lines, and the line's range waits for the held piece.
TEST_F(PluginRunnerTest, SplitLineIsCommittedOnlyOnceEveryPieceWasDelivered) {
  SKIP_WITHOUT_GO();
  InProcessReceiver rcv(dir_ / "data");
  rcv.SetFault({{"kind", "delay"}, {"share", 0.5}, {"delay_ms", 1500}, {"count", 1}});
  FedInput in(dir_ / "meta", 2);
  // Users of different senders (the input's FNV-1 choice).
  auto sender = [](const std::string& u) {
    uint32_t h = 2166136261u;
    for (unsigned char c : u) h = (h * 16777619u) ^ c;
    return h % 2;
  };
  std::string other = "v0";
  for (int i = 1; sender(other) == sender("u1"); ++i) other = "v" + std::to_string(i);
  auto r = Start(Source(rcv, kGo + " parse", {{"batch", 1000}, {"interval_seconds", 1}}), in);
  in.Line("/logs/a.log", UsersLine({"u1", other}, 1));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 1; })) << rcv.Stats().dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rcv.Accepted(), 1);
  EXPECT_EQ(in.Latest("/logs/a.log"), 0);
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/a.log") == in.Position("/logs/a.log"); }));
}

TEST_F(PluginRunnerTest, PluginCrashInTheMiddleLosesNothing) {
  SKIP_WITHOUT_GO();
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  const auto marker = dir_ / "crashed";
  auto r = Start(Source(rcv, kGo + " -crash-marker " + marker.string() + " parse", {{"batch", 5}}), in);
  const int n = 60;
  for (int i = 0; i < n; ++i) in.Line("/logs/a.log", UsersLine({"u1", "u2"}, i, i == n / 2));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 2 * n; })) << rcv.Stats().dump();
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/a.log") == in.Position("/logs/a.log"); }));
  ExpectEachOnce(rcv, n, 2);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(BusLog::Get().HasAlertContaining("plugin [parser] exited (exit status 3), starting it again"));
}

// A failing plugin: without skip_parser_error the batch waits (alert, nothing
// committed) and goes through once the plugin recovers; with it the packed
// entries go on as lines (valid events behind "a.log|qv|", so the qv checks
// reject them), count as done, and nothing is retried.
TEST_F(PluginRunnerTest, FailingPluginRetriesOrSkips) {
  SKIP_WITHOUT_GO();
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip_parser_error" : "retrying");
    BusLog::Get().Clear();
    testing::LogCapture log;
    InProcessReceiver rcv(dir_ / ("data" + std::to_string(skip)));
    testing::TempDir meta;
    FedInput in(meta.path(), 2);
    const auto fail = dir_.Write("fail", "");
    auto r = Start(Source(rcv, kGo + " -fail-file " + fail.string() + " parse",
                          {{"batch", 2}, {"skip_parser_error", skip}}),
                   in);
    if (skip) {
      in.Line("/logs/a.log", QvEvent("u1", 1));
      in.Line("/logs/a.log", QvEvent("u2", 2));
      ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/a.log") == in.Position("/logs/a.log"); }));
      EXPECT_EQ(log.Count("skip parser error enable, won't retry parser"), 1u);
      EXPECT_EQ(log.Count("process data failed"), 2u);
      EXPECT_FALSE(BusLog::Get().HasAlertContaining("Parser has retry"));
      EXPECT_EQ(rcv.Accepted(), 0);
    } else {
      in.Line("/logs/a.log", UsersLine({"u1"}, 1));
      in.Line("/logs/a.log", UsersLine({"u2"}, 2));
      ASSERT_TRUE(WaitFor([&] { return BusLog::Get().HasAlertContaining("Parser has retry 0 times"); }));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(in.Latest("/logs/a.log"), 0);
      EXPECT_EQ(rcv.Accepted(), 0);
      std::filesystem::remove(fail);
      ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 2; }));
      ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/a.log") == in.Position("/logs/a.log"); }));
      ExpectEachOnce(rcv, 2, 1);
    }
    std::filesystem::remove(fail);
  }
}

TEST_F(PluginRunnerTest, AnswerWithTheWrongEntryCountIsDroppedAndCounted) {
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 1);
  auto r = Start(Source(rcv, kFake + " extra", {{"batch", 2}}), in);
  in.Line("/logs/a.log", QvEvent("u1", 1));
  in.Line("/logs/a.log", QvEvent("u1", 2));
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/a.log") == in.Position("/logs/a.log"); }));
  EXPECT_EQ(rcv.Accepted(), 0);
}

}  // namespace
}  // namespace ferrow::runner
