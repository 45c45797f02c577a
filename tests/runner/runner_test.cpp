#include "runner/runner.h"

#include <gtest/gtest.h>

#include "utils/prometheus/metrics.h"

#include "harness.h"
#include "testing/log_capture.h"

namespace ferrow::runner {
namespace {

using namespace testrig;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpProcess();
    BusLog::Get().Clear();
  }

  // Builds and runs a runner over the fed input.
  std::unique_ptr<Runner> Start(const configurations::DataSourceConfig& ds, FedInput& in) {
    Settings s;
    s.sender_tick = 10ms;
    s.input = in.Factory();
    auto r = std::make_unique<Runner>(s);
    auto st = r->Run(token_, ds, (dir_ / "meta").string());
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().message);
    return r;
  }

  testing::TempDir dir_;
  sync::CancelToken token_;
};

int SeqOf(const std::string& record) { return nlohmann::json::parse(record)["properties"]["seq"].get<int>(); }

TEST_F(RunnerTest, DeliversEveryLineInOrderPerUserAndCommitsTheRanges) {
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto ds = QvSource(rcv.url(), {{"batch", 7}});
  auto r = Start(ds, in);
  const int n = 300;
  for (int i = 0; i < n; ++i) in.Line(i % 2 ? "/logs/a.log" : "/logs/b.log", QvEvent("user" + std::to_string(i % 5), i));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == n; })) << rcv.Stats().dump();
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/a.log") == in.Position("/logs/a.log"); }));
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/logs/b.log") == in.Position("/logs/b.log"); }));
  ASSERT_TRUE(WaitFor([&] {
    for (size_t i = 0; i < r->Senders(); ++i)
      if (r->Pending(i) != 0) return false;
    return true;
  }));

  // The events of one user keep their order (one sender per user).
  std::map<std::string, int> last;
  for (const auto& rec : rcv.Records("app1")) {
    const auto j = nlohmann::json::parse(rec);
    const std::string user = j["#account_id"];
    const int seq = j["properties"]["seq"];
    if (last.count(user)) {
      EXPECT_LT(last[user], seq) << user;
    }
    last[user] = seq;
  }
  EXPECT_EQ(last.size(), 5u);
  for (const auto& st : BusLog::Get().Senders()) {
    EXPECT_TRUE(st.success);
    EXPECT_NE(st.index.find(r->Name() + "_sender_"), std::string::npos);
  }
  token_.Cancel();
}

// The flush rule, one case per rule: lines sent, then the batches the receiver
// must have seen.
struct FlushCase {
  const char* name;
  int64_t batch;
  int64_t max_batch_size;  // 0: default
  int64_t interval_seconds;
  int lines;
  int64_t want_requests_before_extra;  // requests seen while no rule but the interval could fire
  bool extra_line_flushes;             // one more line flushes at once
};

TEST_F(RunnerTest, FlushRules) {
  // Every line of one user, so all lines go to one sender.
  const std::string line = QvEvent("u", 0);
  const int64_t len = static_cast<int64_t>(line.size()) + 1;  // the terminator stays in the content
  const FlushCase cases[] = {
      {"count: the third line flushes at once", 3, 0, 60, 2, 0, true},
      {"size: a batch of exactly max bytes waits, one byte more flushes", 1000, 2 * len, 60, 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InProcessReceiver rcv(dir / "data");
    FedInput in(dir / "meta", 3);
    nlohmann::json extra = {{"batch", c.batch}, {"interval_seconds", c.interval_seconds}};
    auto ds = QvSource(rcv.url(), extra);
    ds.batch = c.batch;
    if (c.max_batch_size) ds.max_batch_size = c.max_batch_size;
    sync::CancelToken token;
    Settings s;
    s.sender_tick = 10ms;
    s.input = in.Factory();
    Runner r(s);
    ASSERT_TRUE(r.Run(token, ds, (dir / "meta").string()).ok());
    for (int i = 0; i < c.lines; ++i) in.Line("/f.log", line);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rcv.DataRequests(), c.want_requests_before_extra);
    in.Line("/f.log", line);
    if (c.extra_line_flushes) {
      EXPECT_TRUE(WaitFor([&] { return rcv.Accepted() == c.lines + 1; }, 5000ms)) << rcv.Stats().dump();
      EXPECT_EQ(rcv.DataRequests(), 1);
    }
    token.Cancel();
  }
}

TEST_F(RunnerTest, IntervalFlushesASmallBatch) {
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto ds = QvSource(rcv.url(), {{"batch", 1000}});
  ds.max_batch_interval = 200ms;
  auto r = Start(ds, in);
  std::this_thread::sleep_for(250ms);  // the sender's last send time is old now
  in.Line("/f.log", QvEvent("u", 1));
  in.Line("/f.log", QvEvent("u", 2));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 2; }, 5000ms));
  token_.Cancel();
}

// The sender sleeps until a request's worth of lines is queued; the end of the
// batch interval must still end that sleep, or lines would wait for the tick.
TEST_F(RunnerTest, ALineAfterTheIntervalFlushesAtOnceEvenWithALongTick) {
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto ds = QvSource(rcv.url(), {{"batch", 1000}});
  ds.max_batch_interval = 300ms;
  Settings s;
  s.sender_tick = 1h;
  s.input = in.Factory();
  Runner r(s);
  ASSERT_TRUE(r.Run(token_, ds, (dir_ / "meta").string()).ok());
  in.Line("/f.log", QvEvent("u", 1));
  in.Line("/f.log", QvEvent("u", 2));
  // Lines that came before the interval ran out wait for the next line (or tick).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rcv.DataRequests(), 0);
  in.Line("/f.log", QvEvent("u", 3));
  EXPECT_TRUE(WaitFor([&] { return rcv.Accepted() == 3; }, 5000ms)) << rcv.Stats().dump();
  EXPECT_EQ(rcv.DataRequests(), 1);
  token_.Cancel();
}

TEST_F(RunnerTest, RejectedAndEmptyLinesAreAlertedAndCountAsDone) {
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto ds = QvSource(rcv.url(), {{"batch", 1}});
  auto r = Start(ds, in);
  in.Line("/f.log", QvEvent("u", 1));
  in.Line("/f.log", "{not json");
  in.Empty("/f.log", 17);
  in.Line("/f.log", QvEvent("u", 2));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/f.log") == in.Position("/f.log"); }, 5000ms))
      << in.Latest("/f.log") << " of " << in.Position("/f.log");
  EXPECT_TRUE(WaitFor([&] { return BusLog::Get().HasAlertContaining("数据格式解析失败，原始数据[{not json\n]"); }));
  token_.Cancel();
}

// Lines that are not valid UTF-8 are delivered with U+FFFD for each invalid
// sequence, counted, and alerted once per file per alert period.
TEST_F(RunnerTest, InvalidUtf8IsDeliveredRepairedCountedAndAlertedOncePerFilePerPeriod) {
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto ds = QvSource(rcv.url(), {{"app_id", "utf8"}, {"batch", 1}});
  Settings s;
  s.sender_tick = 10ms;
  s.input = in.Factory();
  s.invalid_utf8_alert_every = 1500ms;
  Runner r(s);
  ASSERT_TRUE(r.Run(token_, ds, (dir_ / "meta").string()).ok());
  auto event = [](int seq, const std::string& pad) {
    std::string e = QvEvent("u", seq, 1);
    e.replace(e.find("\"pad\":\"x\""), 9, "\"pad\":\"" + pad + "\"");
    return e;
  };
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* file;
    std::string bad;
    std::string delivered;
  };
  const std::vector<Case> cases = {
      {"/f.log", "a\x80z", "a" + fffd + "z"},                        // lone continuation byte
      {"/f.log", "a\xe4\xb8z", "a" + fffd + "z"},                   // truncated sequence: one replacement
      {"/g.log", "a\xc0\xafz", "a" + fffd + fffd + "z"},            // overlong form
      {"/g.log", "a\xed\xa0\x80z", "a" + fffd + fffd + fffd + "z"},  // CESU-8 surrogate
      {"/g.log", "\xe4\xb8\x96", "\xe4\xb8\x96"},                   // valid: untouched, not counted
  };
  const double before = utils::prometheus::InvalidUtf8Count("utf8");
  for (size_t i = 0; i < cases.size(); ++i) in.Line(cases[i].file, event(static_cast<int>(i), cases[i].bad));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == static_cast<int64_t>(cases.size()); })) << rcv.Stats().dump();
  std::map<int, std::string> got;
  for (const auto& rec : rcv.Records("utf8")) {
    const auto j = nlohmann::json::parse(rec);
    got[j["properties"]["seq"].get<int>()] = j["properties"]["pad"].get<std::string>();
  }
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[static_cast<int>(i)], cases[i].delivered) << i;
  EXPECT_EQ(utils::prometheus::InvalidUtf8Count("utf8") - before, 4);
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/g.log") == in.Position("/g.log"); }));
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/f.log") == in.Position("/f.log"); }));

  auto alerts_for = [](const std::string& file) {
    int n = 0;
    for (const auto& a : BusLog::Get().Alerts())
      if (a.find(file + "] holds text that is not valid UTF-8") != std::string::npos) ++n;
    return n;
  };
  std::this_thread::sleep_for(100ms);  // alerts reach the bus
  EXPECT_EQ(alerts_for("/f.log"), 1);
  EXPECT_EQ(alerts_for("/g.log"), 1);
  EXPECT_EQ(BusLog::Get().HasAlertContaining("数据格式解析失败"), false);
  // A new period: the next invalid line of /f.log is alerted again.
  std::this_thread::sleep_for(1500ms);
  in.Line("/f.log", event(10, "\xff"));
  ASSERT_TRUE(WaitFor([&] { return alerts_for("/f.log") == 2; }));
  EXPECT_EQ(alerts_for("/g.log"), 1);
  token_.Cancel();
}

// A parser plugin receives lines as they were read, so invalid UTF-8 is
// repaired before the station packs them (a plugin's protocol carries text).
TEST_F(RunnerTest, AParserPluginIsGivenValidUtf8) {
  // Answers each entry with its line: "<file>|qv|<line>" -> "<line>".
  class StripIndex : public plugin::Plugin {
   public:
    explicit StripIndex(std::vector<std::string>* seen) : seen_(seen) {}
    Result<Bytes> Run(std::string_view batch, const sync::CancelToken&) override {
      seen_->emplace_back(batch);
      std::string out;
      for (size_t from = 0; from <= batch.size();) {
        size_t end = batch.find("::", from);
        if (end == std::string_view::npos) end = batch.size();
        const std::string_view entry = batch.substr(from, end - from);
        if (from > 0) out += "::";
        out += entry.substr(entry.find("|qv|") + 4);
        from = end + 2;
      }
      return Bytes::Copy(out);
    }
    Status Start() override { return OkStatus(); }
    void Stop() override {}
    std::string_view GetSeparator() const override { return "::"; }
    std::string_view GetIndexSeparator() const override { return "|qv|"; }
    std::string_view GetBatchSeparator() const override { return "\x01"; }

   private:
    std::vector<std::string>* seen_;
  };
  std::vector<std::string> seen;  // read by the station's task only until the runner stops
  RegisterParserFactory([&seen](const configurations::DataSourceConfig&) -> std::unique_ptr<plugin::Plugin> {
    return std::make_unique<StripIndex>(&seen);
  });
  struct Unregister {
    ~Unregister() { RegisterParserFactory(nullptr); }
  } unregister;
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto ds = QvSource(rcv.url(), {{"app_id", "utf8p"}, {"batch", 1}});
  ds.parser = configurations::ParserConfig{};
  ds.batch = 1;
  std::string line = QvEvent("u", 1, 1);
  line.replace(line.find("\"pad\":\"x\""), 9, "\"pad\":\"a\xed\xa0\x80z\"");
  {
    auto r = Start(ds, in);
    in.Line("/p.log", line);
    ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 1; })) << rcv.Stats().dump();
    token_.Cancel();
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].find("\"pad\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""), std::string::npos) << seen[0];
  EXPECT_EQ(nlohmann::json::parse(rcv.Records("utf8p").at(0))["properties"]["pad"], "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

// A flood of rejected lines: the good lines between them are delivered, only
// the first few rejected ones are alerted (the rest wait for the minute's
// summary), and an alert quotes at most 512 bytes of its line.
TEST_F(RunnerTest, RejectedLinesAreAlertedAFewPerMinuteQuotingAtMost512Bytes) {
  eventbus::DefaultCenter().SetAlertLimit({5, std::chrono::minutes(1)});
  struct Restore {
    ~Restore() { eventbus::DefaultCenter().SetAlertLimit({1000000, std::chrono::minutes(1)}); }
  } restore;
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto r = Start(QvSource(rcv.url(), {{"app_id", "flood"}, {"batch", 10}}), in);
  const std::string xs(510, 'x');
  in.Line("/f.log", "{" + xs + "中中");  // 518 bytes with its newline; byte 512 is inside the first 中
  for (int i = 0; i < 2000; ++i) {
    in.Line("/f.log", "{bad " + std::to_string(i));
    if (i % 100 == 0) in.Line("/f.log", QvEvent("u", i));
  }
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 20; })) << rcv.Stats().dump();
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/f.log") == in.Position("/f.log"); }, 5000ms));
  std::this_thread::sleep_for(100ms);  // alerts of the last lines reach the bus

  std::vector<std::string> rejected;
  for (const auto& a : BusLog::Get().Alerts())
    if (a.starts_with("数据格式解析失败")) rejected.push_back(a);
  ASSERT_EQ(rejected.size(), 5u);
  EXPECT_EQ(rejected[0], "数据格式解析失败，原始数据[{" + xs + "…(518 bytes)]");
  EXPECT_EQ(rejected[1], "数据格式解析失败，原始数据[{bad 0\n]");
  token_.Cancel();
}

// A failure escaping one delivery (here the bookkeeping after the first
// delivered batch throws) ends that batch only: the sender goes on, and the
// ranges of the batch are never handed back, so its lines are read again
// after a restart rather than counted as delivered.
TEST_F(RunnerTest, SenderGoesOnAfterAFailureEscapesItsSend) {
  std::atomic<int> delivered{0};
  auto settings = [](std::function<void(std::string_view, int64_t)> hook) {
    output::http::Settings hs;
    hs.retry_interval = 20ms;
    hs.on_delivered = std::move(hook);
    return hs;
  };
  output::RegisterBuiltins(settings([&](std::string_view, int64_t) {
    if (delivered++ == 0) throw std::runtime_error("bookkeeping failed");
  }));
  struct Restore {
    decltype(settings)& s;
    ~Restore() { output::RegisterBuiltins(s(nullptr)); }
  } restore{settings};

  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto r = Start(QvSource(rcv.url(), {{"batch", 5}}), in);
  for (int i = 0; i < 5; ++i) in.Line("/f.log", QvEvent("u", i));  // one user: one sender
  ASSERT_TRUE(WaitFor([&] { return BusLog::Get().HasAlertContaining("bookkeeping failed"); }));
  for (int i = 5; i < 50; ++i) in.Line("/f.log", QvEvent("u", i));
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == 50; })) << rcv.Stats().dump();
  ASSERT_TRUE(WaitFor([&] {
    for (size_t i = 0; i < r->Senders(); ++i)
      if (r->Pending(i) != 0) return false;
    return true;
  }));
  EXPECT_EQ(in.Latest("/f.log"), 0) << "the dropped batch's ranges were handed back";
  token_.Cancel();
}

TEST_F(RunnerTest, ReaderErrorsAreLoggedButTheEndOfFile) {
  testing::LogCapture log;
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto r = Start(QvSource(rcv.url()), in);
  in.Fail(Error{"EOF", ErrorKind::kEndOfFile});
  in.Fail(Error{"read 7: Input/output error"});
  in.Fail(Error{"read 8: No such file or directory", ErrorKind::kNotFound});
  ASSERT_TRUE(WaitFor([&] { return log.Count("reader - error: read 8") > 0; })) << log.Text();
  EXPECT_EQ(log.Count("reader - error: read 7"), 1u);
  EXPECT_EQ(log.Count("reader - error: EOF"), 0u);
  token_.Cancel();
}

// Lines pile up against a receiver that refuses everything until the task
// that takes them waits for room in a full send queue; the source's errors
// are still taken and logged meanwhile (the source would wait for that).
TEST_F(RunnerTest, ReaderErrorsAreLoggedWhileAFullSendQueueHoldsTheLinesUp) {
  testing::LogCapture log;
  InProcessReceiver rcv(dir_ / "data");
  rcv.SetFault({{"kind", "status"}, {"status", 500}, {"share", 1.0}});
  FedInput in(dir_ / "meta", 3, 4);
  auto r = Start(QvSource(rcv.url(), {{"batch", 5}, {"capacity", 1000}}), in);

  std::atomic<int> fed{0};
  const int n = 6000;  // one user, one sender: its queue holds 1000
  std::thread feeder([&] {
    for (int i = 0; i < n; ++i) {
      in.Line("/f.log", QvEvent("u", i));
      fed++;
    }
  });
  ASSERT_TRUE(WaitFor(
      [&] {
        const int before = fed.load();
        std::this_thread::sleep_for(300ms);
        return fed.load() == before;
      },
      30000ms));
  ASSERT_LT(fed.load(), n);
  EXPECT_GE(r->Pending(0) + r->Pending(1) + r->Pending(2), 1000);

  std::thread failer([&] { in.Fail(Error{"read 9: Input/output error"}); });
  EXPECT_TRUE(WaitFor([&] { return log.Count("reader - error: read 9") == 1; }, 10000ms)) << log.Text();

  rcv.SetFault({{"kind", "none"}});
  failer.join();
  feeder.join();
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == n; })) << rcv.Stats().dump();
  std::set<int> seen;
  for (const auto& rec : rcv.Records("app1")) seen.insert(SeqOf(rec));
  EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << "a line was lost or sent twice around the wake";
  token_.Cancel();
}

TEST_F(RunnerTest, FailingReceiverHoldsRangesBackAndSlowsReadingButLosesNothing) {
  InProcessReceiver rcv(dir_ / "data");
  rcv.SetFault({{"kind", "status"}, {"status", 500}, {"share", 1.0}});
  FedInput in(dir_ / "meta", 3, 4);
  auto ds = QvSource(rcv.url(), {{"batch", 5}, {"capacity", 1000}});
  auto r = Start(ds, in);

  // Feed from another thread: with every request refused the pipeline fills
  // up and the feeder must end up waiting.
  std::atomic<int> fed{0};
  const int n = 20000;  // well above what the queues and batches can hold
  std::thread feeder([&] {
    for (int i = 0; i < n; ++i) {
      in.Line("/f.log", QvEvent("u" + std::to_string(i % 7), i));
      fed++;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return rcv.DataRequests() > 3; }));
  // The feeder comes to a halt (no progress for 300 ms) well before n; a slow
  // (sanitizer) build takes longer to fill the pipeline, hence the polling.
  int stalled_at = -1;
  EXPECT_TRUE(WaitFor(
      [&] {
        const int before = fed.load();
        std::this_thread::sleep_for(300ms);
        if (fed.load() != before) return false;
        stalled_at = before;
        return true;
      },
      30000ms))
      << "reading went on while nothing was delivered";
  EXPECT_LT(stalled_at, n);
  EXPECT_EQ(in.Latest("/f.log"), 0) << "ranges were committed without delivery";

  rcv.SetFault({{"kind", "none"}});
  feeder.join();
  ASSERT_TRUE(WaitFor([&] { return rcv.Accepted() == n; })) << rcv.Stats().dump();
  ASSERT_TRUE(WaitFor([&] { return in.Latest("/f.log") == in.Position("/f.log"); }));
  std::set<int> seen;
  for (const auto& rec : rcv.Records("app1")) seen.insert(SeqOf(rec));
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  token_.Cancel();
}

TEST_F(RunnerTest, CancelDuringRetriesEndsTheTasksAndKeepsTheRanges) {
  InProcessReceiver rcv(dir_ / "data");
  rcv.SetFault({{"kind", "garbage"}, {"share", 1.0}});
  FedInput in(dir_ / "meta", 3);
  auto ds = QvSource(rcv.url(), {{"batch", 1}});
  auto r = Start(ds, in);
  in.Line("/f.log", QvEvent("u", 1));
  ASSERT_TRUE(WaitFor([&] { return rcv.DataRequests() >= 2; }));
  const auto before = std::chrono::steady_clock::now();
  token_.Cancel();
  r->Join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(in.Latest("/f.log"), 0);
  EXPECT_EQ(rcv.Accepted(), 0);
}

TEST_F(RunnerTest, InvalidSenderIndexPicksARandomSender) {
  InProcessReceiver rcv(dir_ / "data");
  FedInput in(dir_ / "meta", 3);
  auto r = Start(QvSource(rcv.url()), in);
  const size_t n = r->Senders();
  EXPECT_EQ(r->checkAndReturnDataChanelIdx(1), 1);
  std::set<int64_t> picked;
  for (int i = 0; i < 200; ++i) {
    const int64_t idx = r->checkAndReturnDataChanelIdx(source::kNoSender);
    ASSERT_GE(idx, 0);
    ASSERT_LT(static_cast<size_t>(idx), n);
    picked.insert(idx);
  }
  EXPECT_EQ(picked.size(), n);
  EXPECT_LT(r->checkAndReturnDataChanelIdx(-1), static_cast<int64_t>(n));
  token_.Cancel();
}

TEST_F(RunnerTest, InitFailuresAreReturned) {
  FedInput in(dir_ / "meta", 3);
  struct Case {
    const char* name;
    std::function<void(configurations::DataSourceConfig&, Settings&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"unknown data type", [](auto& ds, auto&) { ds.data_type = "csv"; }, "APIOut fn [csv] not found"},  // senders are built before the middlewares
      {"input cannot be built",
       [](auto&, auto& s) {
         s.input = [](auto&&...) -> Result<InputPort> { return Error{"load offset meta is empty"}; };
       },
       "load offset meta is empty"},
      {"parser without a host", [](auto& ds, auto&) { ds.parser = configurations::ParserConfig{}; },
       "plugin [parser] start failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = QvSource("http://127.0.0.1:9");
    Settings s;
    s.input = in.Factory();
    c.change(ds, s);
    Runner r(s);
    auto st = r.Run(token_, ds, (dir_ / "meta").string());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find(c.want), std::string::npos) << st.error().message;
  }
}

}  // namespace
}  // namespace ferrow::runner
