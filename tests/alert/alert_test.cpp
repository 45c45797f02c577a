/*
 * Runs alerts end to end: a Server built from a Config hands published messages to a registered
 * output, which writes to a captured log, a local webhook or a test double. Some tests enter
 * through the event bus instead, where a listener forwards to the server. Delivery happens on
 * another thread, so the tests wait for an effect before they check it, and state shared with a
 * test double is guarded by a mutex.
 */
#include "alert/alert.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../monitor/net.h"
#include "alert/listener/listener.h"
#include "alert/output/builtins.h"
#include "alert/output/feishu/robot.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "utils/process.h"

using namespace std::chrono_literals;

namespace ferrow::alert {
namespace {

using monitor::testutil::FreePort;
using monitor::testutil::RecordingServer;
using ferrow::testing::WaitFor;

using testing::LogCapture;

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class AlertTest : public ::testing::Test {
 protected:
  // Puts the built-in outputs in place before each test, so that receivers such as "dev" and
  // "feishu_robot" can be looked up by name.
  void SetUp() override { output::RegisterBuiltins(); }
};

TEST_F(AlertTest, ConfigurationDecidesWhetherAndWhereAlertsGo) {
  struct Case {
    const char* what;
    Config cfg;
    bool enabled;
    // Null also means that the configuration line is the only log output expected.
    const char* per_alert_line;  // expected once per alert, or null
  };
  RecordingServer hook;
  const Case cases[] = {
      {"disabled feishu", Config{"feishu_robot", false, "x", {hook.url() + "/hook"}}, false, nullptr},
      {"unknown receiver", Config{"mail", true, "x", {}}, false, nullptr},
      {"dev", Config{"dev", true, "x", {}}, true, "alert msg: boom\\n"},
      {"feishu without hook", Config{"feishu_robot", true, "", {}}, true, "feishu_robot_hook is empty"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case starts the counts at zero. It sits outside the inner block so that
    // it outlives the server and also sees what is logged while that stops.
    LogCapture logs;
    {
      Server server;
      server.StartAndRun(c.cfg);
      EXPECT_EQ(server.Enabled(), c.enabled) << c.what;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Publish(Message{"boom", {}, {}, {}}), c.enabled) << c.what;
      // Publish only queues; stopping the server drops what is still queued.
      if (c.per_alert_line) {
        EXPECT_TRUE(WaitFor([&] { return logs.Count(c.per_alert_line) == 3; })) << c.what;
      }
    }
    const auto text = logs.Text();
    EXPECT_EQ(logs.Count(fmt::format("alert cfg: {}, {}", c.cfg.enabled ? "true" : "false", c.cfg.receiver)), 1u)
        << c.what;
    if (c.per_alert_line) {
      EXPECT_EQ(logs.Count(c.per_alert_line), 3u) << c.what << "\n" << text;
      // One configuration line plus three alert lines; any additional log line fails the case.
      EXPECT_EQ(Lines(text), 4u) << c.what << "\n" << text;
    } else {
      EXPECT_EQ(Lines(text), 1u) << c.what << "\n" << text;
    }
  }
  // Only the disabled case was given this address, so an empty list shows that switching alerts
  // off keeps the webhook from being called.
  EXPECT_TRUE(hook.requests().empty());
}

TEST_F(AlertTest, FailingConstructorLeavesAlertsOff) {
  LogCapture logs;
  // The name is known but its constructor fails. The server must then behave as if there were no
  // output: not enabled, and refusing messages.
  Register("broken", [](const OutCfg&) -> Result<std::unique_ptr<Output>> { return Errorf("no way"); });
  Server server;
  server.StartAndRun(Config{"broken", true, "", {}});
  EXPECT_FALSE(server.Enabled());
  EXPECT_FALSE(server.Publish(Message{"lost", {}, {}, {}}));
  EXPECT_EQ(logs.Count("alert output is not exist, key: broken"), 1u);
}

TEST_F(AlertTest, FeishuCardCarriesEscapedMessageWithoutTabs) {
  RecordingServer hook;
  {
    Server server;
    // Built through the registry: the host name is the machine's.
    server.StartAndRun(Config{"feishu_robot", true, "cluster-7", {hook.url() + "/open-apis/bot/v2/hook/t0k3n"}});
    // The tabs stand once after a newline and once between two words, to show that they are
    // removed and not turned into spaces: "second\tline" arrives as "secondline".
    ASSERT_TRUE(server.Publish(Message{"first line\n\tsecond\tline", {}, {}, {}}));
    ASSERT_TRUE(WaitFor([&] { return hook.requests().size() == 1; }));
  }
  const auto req = hook.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/open-apis/bot/v2/hook/t0k3n");
  EXPECT_EQ(req.content_type, "application/json; charset=utf-8");
  // Checked on the raw body, before parsing, to see that newlines travel as the two characters \n
  // inside the JSON string.
  EXPECT_NE(req.body.find("信息:\\nfirst line\\nsecondline\\n\\n\\n trace:\\n"), std::string::npos) << req.body;

  const auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["msg_type"], "interactive");
  EXPECT_EQ(body["card"]["config"]["update_multi"], true);
  EXPECT_EQ(body["card"]["config"]["wide_screen_mode"], true);
  EXPECT_EQ(body["card"]["header"]["title"]["tag"], "plain_text");
  EXPECT_EQ(body["card"]["header"]["title"]["content"], "ferrow2 runtime 告警信息");
  ASSERT_EQ(body["card"]["elements"].size(), 1u);
  EXPECT_EQ(body["card"]["elements"][0]["tag"], "markdown");
  const std::string content = body["card"]["elements"][0]["content"];
  const std::string head = "主机名:" + utils::HostName() + "\n附加信息:cluster-7\n信息:\nfirst line\nsecondline\n\n\n trace:\n";
  // Only the start is compared, since the stack trace behind it differs between builds.
  ASSERT_EQ(content.substr(0, head.size()), head);
  EXPECT_GT(content.size(), head.size()) << "a stack trace follows";
  EXPECT_EQ(content.find('\t'), std::string::npos);
}

TEST_F(AlertTest, FeishuCardSurvivesTextsJsonCannotHoldRaw) {
  // The bytes ff and fe can never occur in UTF-8, and 01 and the quotes must be escaped in JSON.
  // The parsed text shows one U+FFFD (EF BF BD) for each bad byte, while 01 and the quotes come
  // back unchanged.
  const std::string body = output::feishu::CardBody("h\"1", "e\\x", std::string("raw[\xff\xfe]\x01\"q\""), "t\tr");
  const auto json = nlohmann::json::parse(body);
  const std::string content = json["card"]["elements"][0]["content"];
  EXPECT_EQ(content, "主机名:h\"1\n附加信息:e\\x\n信息:\nraw[\xEF\xBF\xBD\xEF\xBF\xBD]\x01\"q\"\n\n\n trace:\ntr");
  // Tabs are dropped from the texts only; the JSON layout around them still uses tabs.
  EXPECT_NE(body.find("\n\t\"msg_type\""), std::string::npos) << "indented with tabs";
}

TEST_F(AlertTest, FeishuTransportFailureIsAWarningWithoutTheHookAddress) {
  LogCapture logs;
  // The request is meant to fail on a port without a listener. The token sits in the path, so a
  // log line that quoted the address would reveal it.
  const std::string hook = "http://127.0.0.1:" + std::to_string(FreePort()) + "/hook/secret-token";
  output::feishu::Robot robot("h", hook, 5000ms);
  // Called directly, without a Server, so the warning can be checked as soon as the call returns.
  robot.Consume(Message{"m", {}, {}, {}});
  EXPECT_EQ(logs.Count("feishu robot alert msg failed: "), 1u) << logs.Text();
  EXPECT_EQ(logs.Text().find("secret-token"), std::string::npos);
}

TEST_F(AlertTest, ListenerForwardsMessagesAndDropsOtherData) {
  LogCapture logs;
  RecordingServer hook;
  {
    Server server;
    server.StartAndRun(Config{"dev", true, "extra-text", {}});
    eventbus::Center center;
    listener::Register(center, server);
    center.Start();
    // The wrong payload goes first, so the valid message behind it also shows that a bad event
    // does not stop the listener.
    ASSERT_TRUE(center.Publish(eventbus::NewEvent(eventbus::kTopicAlert, std::string("not a message"))));
    ASSERT_TRUE(center.Publish(eventbus::NewEvent(eventbus::kTopicAlert, Message{"via bus", {}, {}, {}})));
    ASSERT_TRUE(WaitFor([&] { return logs.Count("alert msg: via bus") == 1; }));
    center.Stop();
  }
  EXPECT_EQ(logs.Count("listener: alert receive wrong data"), 1u);
}

TEST_F(AlertTest, ExtraIsStampedOnEveryMessage) {
  struct Capture : Output {
    std::vector<Message>* got;
    std::mutex* mu;
    void Consume(const Message& m) override {
      std::lock_guard lock(*mu);
      got->push_back(m);
    }
  };
  // Declared before the server so that both outlive it, as the output writes to them through
  // pointers.
  std::vector<Message> got;
  std::mutex mu;
  Register("capture", [&](const OutCfg&) -> Result<std::unique_ptr<Output>> {
    auto c = std::make_unique<Capture>();
    c->got = &got;
    c->mu = &mu;
    return std::unique_ptr<Output>(std::move(c));
  });
  Server server;
  server.StartAndRun(Config{"capture", true, "dc-1", {}});
  // The message brings its own extra text, which the server must replace with the configured
  // "dc-1".
  ASSERT_TRUE(server.Publish(Message{"a", "ignored", {}, {}}));
  ASSERT_TRUE(server.Publish(Message{"b", {}, {}, {}}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 2;
  }));
  // After Stop a publish must be refused and not queued for nobody.
  server.Stop();
  EXPECT_FALSE(server.Publish(Message{"late", {}, {}, {}}));
  std::lock_guard lock(mu);
  EXPECT_EQ(got[0].Msg, "a");
  EXPECT_EQ(got[0].Extra(), "dc-1");
  EXPECT_EQ(got[1].Msg, "b");
  EXPECT_EQ(got[1].Extra(), "dc-1");
}

// Thousands of rejected lines against a webhook that takes 100 ms per call:
// publishing never waits for the webhook, each source gets its first alerts
// through and then one summary for the rest.
TEST_F(AlertTest, FloodOfAlertsNeverWaitsAndEndsInOneSummary) {
  RecordingServer hook(200, 100ms);
  Server server;
  server.StartAndRun(Config{"feishu_robot", true, "", {hook.url() + "/hook"}});
  // Ten alerts per source pass in each one-second window; the rest are only counted.
  eventbus::Center center(eventbus::kEventQueueCapacity, eventbus::AlertLimitSettings{10, 1s});
  listener::Register(center, server);
  center.Start();

  std::chrono::steady_clock::duration slowest{};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) {
    const auto t = std::chrono::steady_clock::now();
    // Odd numbers go to app1 and even ones to app2, 1500 each.
    center.PublishAlert(i % 2 ? "app1" : "app2", "rejected line", "数据格式解析失败，原始数据[line " + std::to_string(i) + "]");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
  }
  // Publishing must finish within the one-second window. A run that spilled into a second window
  // could let ten more alerts through and upset the counts below.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // One webhook call takes 100 ms, so a single publish that waited for it would reach this limit.
  EXPECT_LT(slowest, 100ms) << "a publisher waited for a webhook call";

  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& r : hook.requests()) out.push_back(nlohmann::json::parse(r.body)["card"]["elements"][0]["content"]);
    return out;
  };
  // Two sources with ten alerts and one summary each make 22 requests. Even one after another
  // these take about 2.2 s, on top of the window that must end before the summaries.
  ASSERT_TRUE(WaitFor([&] { return hook.requests().size() == 22; }, 15s)) << hook.requests().size();
  std::this_thread::sleep_for(1500ms);  // a window later: nothing more
  const auto got = contents();
  ASSERT_EQ(got.size(), 22u);
  // 1500 alerts less the 10 that passed leaves 1490 for each source.
  for (const char* summary : {"信息:\napp1: rejected line … and 1490 more\n", "信息:\napp2: rejected line … and 1490 more\n"}) {
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& c) { return c.find(summary) != std::string::npos; }), 1)
        << summary;
  }
  EXPECT_NE(got.front().find("数据格式解析失败，原始数据[line 0]"), std::string::npos) << got.front();
  center.Stop();
}

// The server's own queue: while the output is busy, messages beyond its
// capacity are dropped at once and counted; the count follows once the queue
// has emptied.
TEST_F(AlertTest, ServerDropsAndCountsWhenItsQueueIsFull) {
  struct Gated : Output {
    sync::CancelToken* gate;
    std::vector<std::string>* got;
    std::mutex* mu;
    void Consume(const Message& m) override {
      {
        // The lock ends before the wait below; held any longer, it would block count() in the test
        // until the gate opens.
        std::lock_guard lock(*mu);
        got->push_back(m.Msg);
      }
      gate->SleepFor(10s);  // until the test opens the gate
    }
  };
  sync::CancelToken gate;
  std::vector<std::string> got;
  std::mutex mu;
  Register("gated", [&](const OutCfg&) -> Result<std::unique_ptr<Output>> {
    auto g = std::make_unique<Gated>();
    g->gate = &gate;
    g->got = &got;
    g->mu = &mu;
    return std::unique_ptr<Output>(std::move(g));
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  // Room for two waiting messages, besides the one the output is working on.
  Server server(2);
  server.StartAndRun(Config{"gated", true, "", {}});
  ASSERT_TRUE(server.Publish(Message{"m0", {}, {}, {}}));
  // Without this wait m0 could still fill one of the two places, and m2 would be refused as well.
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));  // the output is busy with m0

  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> queued;
  for (int i = 1; i <= 6; ++i) queued.push_back(server.Publish(Message{"m" + std::to_string(i), {}, {}, {}}));
  // The output blocks for up to 10 s, so finishing within one second shows that a full queue does
  // not hold up the publisher.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // m1 and m2 take the two places; m3 to m6 find none, which gives the count of 4 in the final
  // message.
  EXPECT_EQ(queued, (std::vector<bool>{true, true, false, false, false, false}));

  gate.Cancel();
  // The cancelled gate no longer holds later messages, so m0, m1, m2 and the drop notice all
  // arrive.
  ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
  server.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "4 alerts dropped: the alert queue was full"}));
}

}  // namespace
}  // namespace ferrow::alert
